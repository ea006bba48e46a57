#include "platform/fmt/fmt.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform::fmt {

namespace {

// How long the writer waits between looks at an empty queue before it sleeps until woken,
// and how many looks: a print waits at most about lingerStep before it is written.
constexpr std::chrono::microseconds lingerStep(100);
constexpr int lingerLooks = 200;
// A batch this big wakes the writer even while it lingers.
constexpr std::size_t wakeBatch = 1024;

void writeAll(std::string_view text) {
  // A pipe or terminal may take less than asked; go on from where it stopped.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The prints on their way to standard output, and the writer thread that takes them there in
// batches. Producers and the writer meet in one short critical section each; nobody holds the
// mutex while write(2) runs.
class Queue {
 public:
  // Waits for room, then queues `text` behind every earlier print.
  void Push(std::string text);
  void Flush();
  Backlog Queued();
  // From now on each Push returns only once its text is written: the process is exiting and may
  // end at any moment after that.
  void WriteThrough();

 private:
  bool hasRoom(std::size_t size) const;
  void waitForRoom(std::unique_lock<std::mutex>& lock, std::size_t size);
  void waitWritten(std::unique_lock<std::mutex>& lock, std::uint64_t count);
  void run();
  void takeBatch();
  void finishBatch();

  std::mutex mutex_;
  std::condition_variable work_;      // the writer waits here for prints
  std::condition_variable progress_;  // producers wait here for room, flushers for their prints
  // Guarded by mutex_:
  std::vector<std::string> pending_;
  std::uint64_t queued_ = 0;   // prints ever queued
  std::uint64_t written_ = 0;  // prints ever written; queued_ - written_ are still held
  std::size_t bytes_ = 0;      // bytes still held, the writer's current batch included
  std::size_t waiters_ = 0;    // threads waiting on progress_
  bool writerIdle_ = false;    // the writer waits on work_ and nobody has woken it yet
  bool started_ = false;
  bool writeThrough_ = false;
  // The batch being written; only the writer thread touches it. A member rather than the
  // thread's local so that a forked child, which has no writer, can still reach its memory.
  std::vector<std::string> writing_;
};

void Queue::Push(std::string text) {
  const std::size_t size = text.size();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) {
    // Detached: the queue is never destroyed, so the writer may run until the process ends.
    std::thread(&Queue::run, this).detach();
    started_ = true;
  }
  waitForRoom(lock, size);
  pending_.push_back(std::move(text));
  bytes_ += size;
  const std::uint64_t position = ++queued_;
  // Only the first print after the writer went to sleep pays for waking it, or one that makes
  // the waiting batch big while the writer lingers.
  const bool wake = std::exchange(writerIdle_, false) || pending_.size() == wakeBatch;
  const bool writeThrough = writeThrough_;
  lock.unlock();
  if (wake) work_.notify_one();
  if (!writeThrough) return;
  lock.lock();
  waitWritten(lock, position);
}

void Queue::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  waitWritten(lock, queued_);
}

Backlog Queue::Queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {static_cast<std::size_t>(queued_ - written_), bytes_};
}

void Queue::WriteThrough() {
  std::unique_lock<std::mutex> lock(mutex_);
  writeThrough_ = true;
  waitWritten(lock, queued_);
}

// Caller holds mutex_. An empty queue takes any text, so a text beyond the byte bound still goes.
bool Queue::hasRoom(std::size_t size) const {
  const std::uint64_t held = queued_ - written_;
  return held == 0 || (held < MaxQueuedPrints && bytes_ + size <= MaxQueuedBytes);
}

// The one place a producer waits; a deadline and a count of dropped prints would go here.
void Queue::waitForRoom(std::unique_lock<std::mutex>& lock, std::size_t size) {
  if (hasRoom(size)) return;
  ++waiters_;
  progress_.wait(lock, [&] { return hasRoom(size); });
  --waiters_;
}

void Queue::waitWritten(std::unique_lock<std::mutex>& lock, std::uint64_t count) {
  if (written_ >= count) return;
  ++waiters_;
  progress_.wait(lock, [&] { return written_ >= count; });
  --waiters_;
}

void Queue::run() {
  for (;;) {
    takeBatch();
    for (const std::string& text : writing_) writeAll(text);
    finishBatch();
  }
}

// Swapping keeps both vectors' capacity, so a steady stream of prints allocates no vectors.
void Queue::takeBatch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // While prints keep coming the writer looks again every lingerStep rather than sleeping until
  // woken: a print then costs its thread no system call. After lingerLooks empty looks it sleeps.
  for (int looks = 0; pending_.empty() && looks < lingerLooks; ++looks) {
    work_.wait_for(lock, lingerStep);
  }
  while (pending_.empty()) {
    writerIdle_ = true;
    work_.wait(lock);
  }
  writerIdle_ = false;
  writing_.swap(pending_);
}

// The batch's prints count against the bounds until they are written, which keeps the memory
// held within the bounds while the writer is slow.
void Queue::finishBatch() {
  std::size_t bytes = 0;
  for (const std::string& text : writing_) bytes += text.size();
  const std::size_t count = writing_.size();
  writing_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  written_ += count;
  bytes_ -= bytes;
  if (waiters_ > 0) progress_.notify_all();
}

// The process's queue, made at the first Print. Never destroyed: prints made while the process
// exits (by static destructors, or by threads still serving) still need it.
std::atomic<Queue*> current{nullptr};
// A forked child leaves its parent's queue here, unused: its mutex may be held and its
// condition variables waited on by threads that do not exist in the child.
Queue* inherited = nullptr;

void flushAtExit() {
  if (Queue* queue = current.load(std::memory_order_acquire)) queue->WriteThrough();
}

void forgetAfterFork() { inherited = current.exchange(nullptr); }

bool registerProcessHooks() {
  std::atexit(flushAtExit);
  ::pthread_atfork(nullptr, nullptr, forgetAfterFork);
  return true;
}

Queue& install() {
  [[maybe_unused]] static const bool registered = registerProcessHooks();
  auto fresh = std::make_unique<Queue>();
  Queue* existing = nullptr;
  if (current.compare_exchange_strong(existing, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  return *existing;
}

Queue& queue() {
  Queue* queue = current.load(std::memory_order_acquire);
  return queue != nullptr ? *queue : install();
}

}  // namespace

void Print(std::string_view text) {
  if (text.empty()) return;
  queue().Push(std::string(text));
}

void Flush() {
  if (Queue* queue = current.load(std::memory_order_acquire)) queue->Flush();
}

Backlog Queued() {
  Queue* queue = current.load(std::memory_order_acquire);
  return queue != nullptr ? queue->Queued() : Backlog{};
}

}  // namespace platform::fmt
