// The bounded writer: a queue per descriptor and the thread that drains it (see fmt.h for the
// rules on a stuck stream).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fmt/fmt.h"

namespace platform::fmt {

namespace {

// How long the writer waits between looks at an empty queue before it sleeps until woken,
// and how many looks: a text waits at most about lingerStep before it is written.
constexpr std::chrono::microseconds lingerStep(100);
constexpr int lingerLooks = 200;
// A batch this big wakes the writer even while it lingers.
constexpr std::size_t wakeBatch = 1024;
// While someone waits, the writer tells of the texts written at least this often within a batch:
// rarely enough that producers waiting on a full queue are not woken at every text, often enough
// that they (and flushers) see the stream move well within any timeout.
constexpr std::chrono::milliseconds tellEvery(10);
constexpr std::size_t tellLook = 16;
// A longer timeout is kept as this one (about 30 years): a wait that long never ends in
// practice, and the clock's arithmetic stays in range.
constexpr double longestTimeoutSeconds = 1e9;

// Every writer of the process, newest first, for the exit and fork hooks.
std::atomic<Writer*> everyWriter{nullptr};

}  // namespace

void WriteAll(int fd, std::string_view text) {
  // A pipe or terminal may take less than asked; go on from where it stopped. A descriptor that
  // fails (its reader has gone) takes nothing more of this text.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The texts on their way to one descriptor, and the writer thread that takes them there in
// batches. Producers and the writer meet in one short critical section each; nobody holds the
// mutex while write(2) runs.
class Writer::Queue {
 public:
  explicit Queue(Writer& owner) : owner_(owner) {}
  // Starts the writer thread, if the first text has not yet.
  void Start();
  // Waits for room as fmt.h tells, then queues `text` behind every earlier text, or drops it.
  void Push(std::string text);
  void Flush();
  Backlog Queued();
  std::uint64_t Dropped();
  // From now on each Push returns only once its text is written: the process is exiting and may
  // end at any moment after that.
  void WriteThrough();
  void WakeAt(std::chrono::steady_clock::time_point when);

 private:
  bool startLocked();
  void writeNowLocked(const std::string& text);
  std::chrono::steady_clock::time_point deadline() const;
  bool hasRoom(std::size_t size) const;
  bool waitForRoom(std::unique_lock<std::mutex>& lock, std::size_t size);
  void waitWritten(std::unique_lock<std::mutex>& lock, std::uint64_t count);
  void markStuck();
  void noteAttention();
  void publish(std::size_t count, std::size_t bytes);
  void run();
  bool alarmDue() const;
  bool takeBatch();
  void finishBatch(std::size_t count, std::size_t bytes);
  void ring();

  Writer& owner_;
  std::mutex mutex_;
  std::condition_variable work_;      // the writer waits here for texts
  std::condition_variable progress_;  // producers wait here for room, flushers for their texts
  // Guarded by mutex_:
  std::vector<std::string> pending_;
  std::uint64_t queued_ = 0;         // texts ever queued
  std::uint64_t written_ = 0;        // texts ever written; queued_ - written_ are still held
  std::size_t bytes_ = 0;            // bytes still held, the writer's current batch included
  std::size_t waiters_ = 0;          // threads waiting on progress_
  std::uint64_t dropped_ = 0;        // texts ever dropped
  std::uint64_t unreported_ = 0;     // dropped since the last report
  std::uint64_t droppedAtTake_ = 0;  // dropped_ when the writer took its current batch
  bool stuck_ = false;               // a wait ran out, and the writer has finished no write since
  bool writerIdle_ = false;          // the writer waits on work_ and nobody has woken it yet
  bool started_ = false;
  bool writeThrough_ = false;
  // When the owner's alarm is to be called; max while none is asked for.
  std::chrono::steady_clock::time_point alarmAt_ = std::chrono::steady_clock::time_point::max();
  // Who needs to hear of texts written before the batch ends: nobody, someone waiting
  // (waiters_ > 0), or the stream marked stuck (stuck_). The writer reads it between writes
  // without the mutex; a cache line of its own keeps the producers' writes nearby from slowing
  // those reads.
  enum Attention { nobody, waiting, stuckMark };
  alignas(64) std::atomic<int> attention_{nobody};
  // The batch being written; only the writer thread touches it. A member rather than the
  // thread's local so that a forked child, which has no writer, can still reach its memory.
  std::vector<std::string> writing_;
};

// Caller holds mutex_. False when the system gives no thread now (the process is at its limit
// of tasks): the texts are then written by those who give them, and a later text tries again.
bool Writer::Queue::startLocked() {
  if (started_) return true;
  try {
    // Detached: the queue is never destroyed, so the writer may run until the process ends.
    std::thread(&Queue::run, this).detach();
  } catch (const std::system_error&) {
    return false;
  }
  started_ = true;
  return true;
}

// Caller holds mutex_, and no writer has started, so nothing is queued ahead of `text`: it is
// written at once on the caller's thread, in the order the mutex gives.
void Writer::Queue::writeNowLocked(const std::string& text) {
  WriteAll(owner_.fd_, text);
  ++queued_;
  ++written_;
}

void Writer::Queue::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  startLocked();
}

void Writer::Queue::Push(std::string text) {
  const std::size_t size = text.size();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!startLocked()) {
    writeNowLocked(text);
    return;
  }
  if (!waitForRoom(lock, size)) {
    ++dropped_;
    ++unreported_;
    return;
  }
  pending_.push_back(std::move(text));
  bytes_ += size;
  const std::uint64_t position = ++queued_;
  // Only the first text after the writer went to sleep pays for waking it, or one that makes
  // the waiting batch big while the writer lingers.
  const bool wake = std::exchange(writerIdle_, false) || pending_.size() == wakeBatch;
  const bool writeThrough = writeThrough_;
  lock.unlock();
  if (wake) work_.notify_one();
  if (!writeThrough) return;
  lock.lock();
  waitWritten(lock, position);
}

void Writer::Queue::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  waitWritten(lock, queued_);
}

Backlog Writer::Queue::Queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {static_cast<std::size_t>(queued_ - written_), bytes_};
}

std::uint64_t Writer::Queue::Dropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void Writer::Queue::WriteThrough() {
  std::lock_guard<std::mutex> lock(mutex_);
  writeThrough_ = true;
}

void Writer::Queue::WakeAt(std::chrono::steady_clock::time_point when) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    startLocked();
    if (when >= alarmAt_) return;
    alarmAt_ = when;
  }
  work_.notify_one();
}

std::chrono::steady_clock::time_point Writer::Queue::deadline() const {
  return std::chrono::steady_clock::now() +
         std::chrono::nanoseconds(owner_.timeout_.load(std::memory_order_relaxed));
}

// Caller holds mutex_. An empty queue takes any text, so a text beyond the byte bound still goes.
bool Writer::Queue::hasRoom(std::size_t size) const {
  const std::uint64_t held = queued_ - written_;
  return held == 0 || (held < MaxQueuedPrints && bytes_ + size <= MaxQueuedBytes);
}

// Caller holds mutex_. True once `size` fits; false when the text is to be dropped: the stream
// is marked stuck, or no room came within the timeout (which marks it).
bool Writer::Queue::waitForRoom(std::unique_lock<std::mutex>& lock, std::size_t size) {
  if (hasRoom(size)) return true;
  if (stuck_) return false;
  const auto until = deadline();
  ++waiters_;
  noteAttention();
  // A wait that runs out elsewhere marks the stream stuck; this one then gives up too.
  const bool room =
      progress_.wait_until(lock, until, [&] { return hasRoom(size) || stuck_; }) && hasRoom(size);
  --waiters_;
  if (!room) markStuck();
  noteAttention();
  return room;
}

// Caller holds mutex_. Waits while the writer moves on towards `count` written texts; gives up
// once it has written nothing for the timeout (which marks the stream stuck), or at once while
// the stream is marked stuck.
void Writer::Queue::waitWritten(std::unique_lock<std::mutex>& lock, std::uint64_t count) {
  if (written_ >= count) return;
  ++waiters_;
  noteAttention();
  while (written_ < count && !stuck_) {
    const std::uint64_t before = written_;
    if (!progress_.wait_until(lock, deadline(), [&] { return written_ != before || stuck_; })) {
      markStuck();
    }
  }
  --waiters_;
  noteAttention();
}

// Caller holds mutex_. Everyone waiting gives up along with the one whose wait ran out.
void Writer::Queue::markStuck() {
  if (stuck_) return;
  stuck_ = true;
  noteAttention();
  progress_.notify_all();
}

// Caller holds mutex_.
void Writer::Queue::noteAttention() {
  attention_.store(stuck_ ? stuckMark : waiters_ > 0 ? waiting : nobody, std::memory_order_relaxed);
}

// Caller holds mutex_. `count` more texts of the batch, with `bytes`, are written: they leave
// the bounds, and the stream is moving.
void Writer::Queue::publish(std::size_t count, std::size_t bytes) {
  if (count == 0) return;
  written_ += count;
  bytes_ -= bytes;
  stuck_ = false;
  noteAttention();
  if (waiters_ > 0) progress_.notify_all();
}

// The texts written are told once per batch, which keeps the mutex out of a steady stream of
// writes. While the stream is marked stuck, the first write that ends is told at once; while
// someone waits, the texts written are told every tellEvery within a batch (the clock is read
// every tellLook texts only: a text costs the writer little more than its write).
void Writer::Queue::run() {
  for (;;) {
    const bool rang = takeBatch();
    auto told = std::chrono::steady_clock::now();
    std::size_t count = 0, bytes = 0;
    for (const std::string& text : writing_) {
      WriteAll(owner_.fd_, text);
      ++count;
      bytes += text.size();
      const int attention = attention_.load(std::memory_order_relaxed);
      if (attention == nobody || (attention == waiting && count % tellLook != 0)) continue;
      const auto now = std::chrono::steady_clock::now();
      if (attention == waiting && now - told < tellEvery) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      publish(count, bytes);
      count = bytes = 0;
      told = now;
    }
    finishBatch(count, bytes);
    if (rang) ring();
  }
}

// Caller holds mutex_.
bool Writer::Queue::alarmDue() const {
  return alarmAt_ != std::chrono::steady_clock::time_point::max() &&
         alarmAt_ <= std::chrono::steady_clock::now();
}

// Swapping keeps both vectors' capacity, so a steady stream of texts allocates no vectors.
// True when the alarm is due, with or without texts taken.
bool Writer::Queue::takeBatch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // While texts keep coming the writer looks again every lingerStep rather than sleeping until
  // woken: a text then costs its thread no system call. After lingerLooks empty looks it sleeps.
  for (int looks = 0; pending_.empty() && looks < lingerLooks && !alarmDue(); ++looks) {
    work_.wait_for(lock, lingerStep);
  }
  while (pending_.empty() && !alarmDue()) {
    writerIdle_ = true;
    if (alarmAt_ == std::chrono::steady_clock::time_point::max()) {
      work_.wait(lock);
    } else {
      work_.wait_until(lock, alarmAt_);
    }
  }
  writerIdle_ = false;
  const bool rang = alarmDue();
  if (rang) alarmAt_ = std::chrono::steady_clock::time_point::max();
  droppedAtTake_ = dropped_;
  writing_.swap(pending_);
  return rang;
}

void Writer::Queue::ring() {
  const Alarm alarm = owner_.alarm_.load(std::memory_order_acquire);
  if (alarm == nullptr) return;
  for (std::string text = alarm(); !text.empty(); text = alarm()) WriteAll(owner_.fd_, text);
}

// The batch's texts count against the bounds until they are written, which keeps the memory
// held within the bounds while the writer is slow. The stream has drained once a batch went out
// with no drop while it was written, or with nothing queued behind it.
void Writer::Queue::finishBatch(std::size_t count, std::size_t bytes) {
  writing_.clear();
  std::uint64_t report = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publish(count, bytes);
    if (unreported_ > 0 && (pending_.empty() || dropped_ == droppedAtTake_)) {
      report = std::exchange(unreported_, 0);
    }
  }
  if (report == 0) return;
  if (DropReport tell = owner_.report_.load(std::memory_order_acquire)) {
    WriteAll(owner_.fd_, tell(report));
  }
}

Writer::Writer(int fd)
    : fd_(fd),
      timeout_(std::chrono::duration_cast<std::chrono::nanoseconds>(DefaultTimeout).count()) {
  next_ = everyWriter.load(std::memory_order_relaxed);
  while (!everyWriter.compare_exchange_weak(next_, this, std::memory_order_acq_rel)) {
  }
}

// Every writer goes to writing through first, so that a text one writer's flush gives to
// another (a drop report) is written as well.
void Writer::flushAtExit() {
  for (int pass = 0; pass < 2; ++pass) {
    for (Writer* w = everyWriter.load(std::memory_order_acquire); w != nullptr; w = w->next_) {
      Queue* queue = w->current_.load(std::memory_order_acquire);
      if (queue == nullptr) continue;
      if (pass == 0) {
        queue->WriteThrough();
      } else {
        queue->Flush();
      }
    }
  }
}

void Writer::forgetAfterFork() {
  for (Writer* w = everyWriter.load(std::memory_order_acquire); w != nullptr; w = w->next_) {
    w->inherited_ = w->current_.exchange(nullptr);
  }
}

Writer::Queue& Writer::queue() {
  if (Queue* queue = current_.load(std::memory_order_acquire)) return *queue;
  [[maybe_unused]] static const bool registered = [] {
    std::atexit(flushAtExit);
    ::pthread_atfork(nullptr, nullptr, forgetAfterFork);
    return true;
  }();
  auto fresh = std::make_unique<Queue>(*this);
  Queue* existing = nullptr;
  if (current_.compare_exchange_strong(existing, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  return *existing;
}

void Writer::Write(std::string text) {
  if (text.empty()) return;
  queue().Push(std::move(text));
}

void Writer::Start() { queue().Start(); }

void Writer::Flush() {
  if (Queue* queue = current_.load(std::memory_order_acquire)) queue->Flush();
}

Backlog Writer::Queued() {
  Queue* queue = current_.load(std::memory_order_acquire);
  return queue != nullptr ? queue->Queued() : Backlog{};
}

std::uint64_t Writer::Dropped() {
  Queue* queue = current_.load(std::memory_order_acquire);
  return queue != nullptr ? queue->Dropped() : 0;
}

void Writer::SetTimeout(std::chrono::duration<double> timeout) {
  double seconds = timeout.count();
  seconds = seconds > 0 ? std::min(seconds, longestTimeoutSeconds) : 0;  // NaN too becomes 0
  timeout_.store(static_cast<std::chrono::nanoseconds::rep>(seconds * 1e9),
                 std::memory_order_relaxed);
}

void Writer::SetDropReport(DropReport report) { report_.store(report, std::memory_order_release); }

void Writer::SetAlarm(Alarm alarm) { alarm_.store(alarm, std::memory_order_release); }

void Writer::WakeAt(std::chrono::steady_clock::time_point when) { queue().WakeAt(when); }

}  // namespace platform::fmt
