// The pool: connections wait between requests in epoll sets, edge-triggered, so that a
// connection's bytes wake one worker, which serves them and lets the connection wait again
// without a system call. Workers wait in epoll_wait themselves: the common road has one
// wake-up per request and no hand-off between threads.
//
// A connection lives in the slot of its descriptor number. Slots are never freed while the
// pool runs, and each carries a word of (generation, state) that every claim on it changes by
// compare-and-swap, so that a late event or timer entry for a connection that has gone meets
// another generation and does nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/server/internal.h"

namespace platform::server::detail {

namespace {

// A slot's state. `notified`: bytes arrived while a worker was serving the connection, so it
// must look again before it waits.
enum State : std::uint64_t { freeSlot = 0, parked = 1, busy = 2, notified = 3, expired = 4 };

std::uint64_t word(std::uint32_t generation, State state) {
  return (static_cast<std::uint64_t>(generation) << 3) | state;
}
std::uint32_t generationOf(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 3); }
State stateOf(std::uint64_t w) { return static_cast<State>(w & 7); }

// The epoll key of a connection: its descriptor and generation.
std::uint64_t key(int fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}
constexpr std::uint64_t stopKey = ~std::uint64_t{0};

struct Shard;

struct Slot {
  std::atomic<std::uint64_t> word{0};
  Conn conn;
  Shard* shard = nullptr;  // set before the connection first waits; the same for every use
  // Guarded by the shard's mutex.
  Deadline deadline;
  std::ptrdiff_t heapIndex = -1;
};

// Slots by descriptor number, in chunks made as the numbers grow. Only the accepting thread
// makes chunks; a worker reaches a slot only through an event for a descriptor it was given.
class SlotTable {
 public:
  ~SlotTable() {
    for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
  }
  // The slot of `fd`, made when needed; nullptr past the largest supported descriptor.
  Slot* Make(int fd) {
    auto [c, i] = place(fd);
    if (c >= chunks_.size()) return nullptr;
    Slot* chunk = chunks_[c].load(std::memory_order_acquire);
    if (chunk == nullptr) {
      chunk = new Slot[chunkSize];
      chunks_[c].store(chunk, std::memory_order_release);
      limit_.store(static_cast<int>((c + 1) * chunkSize), std::memory_order_release);
    }
    return &chunk[i];
  }
  Slot& At(int fd) const {
    auto [c, i] = place(fd);
    return chunks_[c].load(std::memory_order_acquire)[i];
  }
  // One past the largest descriptor that has a slot.
  int Limit() const { return limit_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t chunkSize = 1024;
  static std::pair<std::size_t, std::size_t> place(int fd) {
    auto n = static_cast<std::size_t>(fd);
    return {n / chunkSize, n % chunkSize};
  }
  std::array<std::atomic<Slot*>, 4096> chunks_{};  // four million descriptors
  std::atomic<int> limit_{0};
};

// The waiting connections' deadlines, earliest first: a binary heap whose slots know their
// place in it, so that a deadline moves or goes in logarithmic time.
class DeadlineHeap {
 public:
  // Sets `slot`'s deadline (none: takes it out); true when it became the earliest.
  bool Set(Slot* slot, Deadline deadline) {
    slot->deadline = deadline;
    if (!deadline) {
      remove(slot);
      return false;
    }
    if (slot->heapIndex < 0) {
      slot->heapIndex = static_cast<std::ptrdiff_t>(heap_.size());
      heap_.push_back(slot);
    }
    fix(static_cast<std::size_t>(slot->heapIndex));
    return heap_.front() == slot;
  }
  Slot* Earliest() const { return heap_.empty() ? nullptr : heap_.front(); }
  void remove(Slot* slot) {
    if (slot->heapIndex < 0) return;
    auto at = static_cast<std::size_t>(slot->heapIndex);
    slot->heapIndex = -1;
    Slot* last = heap_.back();
    heap_.pop_back();
    if (last == slot) return;
    heap_[at] = last;
    last->heapIndex = static_cast<std::ptrdiff_t>(at);
    fix(at);
  }

 private:
  bool before(std::size_t a, std::size_t b) const {
    return *heap_[a]->deadline < *heap_[b]->deadline;
  }
  void swap(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->heapIndex = static_cast<std::ptrdiff_t>(a);
    heap_[b]->heapIndex = static_cast<std::ptrdiff_t>(b);
  }
  void fix(std::size_t at) {
    while (at > 0 && before(at, (at - 1) / 2)) {
      swap(at, (at - 1) / 2);
      at = (at - 1) / 2;
    }
    for (;;) {
      std::size_t least = at;
      for (std::size_t child : {2 * at + 1, 2 * at + 2}) {
        if (child < heap_.size() && before(child, least)) least = child;
      }
      if (least == at) return;
      swap(at, least);
      at = least;
    }
  }
  std::vector<Slot*> heap_;
};

// A worker that has served one request for longer than this, and sleeps, counts as stuck in
// its handler (a wait it did not announce with a BlockingScope), and no longer as the one
// sharing its shard's core.
constexpr std::chrono::milliseconds stuckAfter(10);
// How often the timer looks for stuck workers while requests are being served, and for how many
// looks in a row that find no worker busy it goes on before it waits to be told again.
constexpr std::chrono::milliseconds stuckCheck(5);
constexpr int quietLooks = 20;
// The least time between two spares ending.
constexpr std::chrono::milliseconds retireGap(20);

// The cores this process may run on.
unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// Whether the thread `tid` of this process sleeps in the kernel (a lock, a sleep, a read)
// rather than runs or waits for a core: a worker long busy but running is only slow, or its
// virtual core was taken by the host, and another worker would not help.
bool asleep(pid_t tid) {
  if (tid == 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "tid (name) S ...": the state follows the last ')', as the name may hold one.
  const char* end = std::strrchr(text, ')');
  return end != nullptr && end[1] == ' ' && end[2] != 'R';
}

// One epoll set per core, each with its own workers and deadlines: one set shared by every
// thread would have them all queue on the kernel's lock of that set at each arming and
// wake-up. A shard runs one worker at a time on its core; another joins only while one is
// blocked (in a BlockingScope) or stuck in a long handler.
struct Shard {
  struct Worker {
    std::thread thread;
    std::atomic<std::int64_t> busySince{0};  // 0 while waiting for an event
    std::atomic<pid_t> tid{0};               // the kernel's id of the thread, once it runs
    std::atomic<bool> inScope{false};        // inside a BlockingScope, counted in `blocked`
    bool done = false;                       // guarded by the pool's threadsMutex
  };

  int epollFd = -1;
  std::list<Worker> workers;  // guarded by the pool's threadsMutex
  std::atomic<unsigned> total{0};
  std::atomic<unsigned> waiting{0};
  std::atomic<unsigned> blocked{0};  // workers inside a BlockingScope
  std::atomic<unsigned> stuck{0};    // as the timer last counted them

  std::mutex mutex;  // guards the heap, its slots' deadlines and their parking
  DeadlineHeap heap;

  // Spares not needed any more wait here, off the epoll set, to be called back before a new
  // thread is made; one set waited on by many idle threads would hand each event to a cold one.
  std::mutex benchMutex;  // guards calls, benchStop and changes of benched
  std::condition_variable bench;
  std::atomic<unsigned> benched{0};
  unsigned calls = 0;  // benched spares asked back and not yet back
  bool benchStop = false;

  // Workers sharing the core: not in a BlockingScope, not on the bench.
  unsigned running() const {
    return total.load(std::memory_order_relaxed) - blocked.load(std::memory_order_relaxed) -
           benched.load(std::memory_order_relaxed);
  }
};

}  // namespace

struct Pool::Impl {
  const http::Handler& handler;
  const Options& options;
  int stopFd = -1;
  SlotTable slots;
  std::vector<std::unique_ptr<Shard>> shards;

  std::mutex threadsMutex;  // guards every shard's workers, stopping
  bool stopping = false;
  std::atomic<std::int64_t> lastEnd{0};  // when a spare last ended

  std::mutex timerMutex;  // guards dirty, timerStop
  std::condition_variable timerWake;
  bool dirty = false;  // a shard's earliest deadline changed, or ticking began
  bool timerStop = false;
  // The timer looks for stuck workers every stuckCheck; workers set it, and tell the timer,
  // when they take an event while it is off.
  std::atomic<bool> ticking{false};
  // When the timer next looks; the largest value while it looks, so that every change then
  // makes it look again.
  std::atomic<std::int64_t> nextLook{std::numeric_limits<std::int64_t>::max()};
  std::thread timer;

  std::mutex openMutex;  // guards open, closing
  std::condition_variable allClosed;
  std::size_t open = 0;
  bool closing = false;

  Impl(const http::Handler& h, const Options& o) : handler(h), options(o) {}

  void startWorker(Shard& shard);
  // A spare for `shard`: one called back from the bench, else a new thread.
  void addSpare(Shard& shard);
  void spareIfNoneWaits(Shard& shard);
  // Takes `self` off the epoll set while the shard has workers enough; false once it is to end.
  bool restOnBench(Shard& shard, Shard::Worker& self);
  void work(Shard& shard, Shard::Worker& self);
  bool retire(Shard& shard, Shard::Worker& self);
  // Counts `self` out of its shard, to be joined by the next startWorker; false while stopping.
  bool end(Shard& shard, Shard::Worker& self);
  // Whether a spare may end now: one at a time, retireGap apart, since each ending thread makes
  // the kernel flush every core's view of the process's memory.
  bool mayEnd();
  void take(std::uint64_t k);
  void serve(Slot& slot);
  // Lets the served connection wait; false when bytes came meanwhile and it is to be served
  // again.
  bool park(Slot& slot);
  void watchSocket(Slot& slot);
  void close(Slot& slot);
  Deadline deadlineOf(const Conn& conn) const;
  void poke();
  void watch();
  Deadline expireDue(Shard& shard);
  // Starts a spare in each shard whose every worker is stuck; false when no worker is busy.
  bool unstick();
  bool unstick(Shard& shard);
};

thread_local Pool::Impl* currentPool = nullptr;
thread_local Shard* currentShard = nullptr;
thread_local Shard::Worker* currentWorker = nullptr;

Deadline Pool::Impl::deadlineOf(const Conn& conn) const {
  auto limit = [&](std::chrono::milliseconds d) -> Deadline {
    if (d.count() <= 0) return std::nullopt;
    return conn.since + d;
  };
  switch (conn.phase) {
    case Phase::header:
      return limit(options.readHeaderTimeout);
    case Phase::idle:
      return limit(options.idleTimeout);
    case Phase::linger:
      return conn.since + closeLinger;
  }
  return std::nullopt;
}

void Pool::Impl::startWorker(Shard& shard) {
  // Caller holds threadsMutex. Workers that have ended are joined here, off the hot road.
  for (auto it = shard.workers.begin(); it != shard.workers.end();) {
    auto next = std::next(it);
    if (it->done) {
      it->thread.join();
      shard.workers.erase(it);
    }
    it = next;
  }
  Shard::Worker& w = shard.workers.emplace_back();
  try {
    w.thread = std::thread([this, &shard, &w] { work(shard, w); });
    shard.total.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::system_error& e) {
    shard.workers.pop_back();
    log::Print(std::string("http: cannot start a worker thread: ") + e.what());
  }
}

void Pool::Impl::addSpare(Shard& shard) {
  // Caller holds threadsMutex.
  {
    std::lock_guard<std::mutex> lock(shard.benchMutex);
    if (shard.benched.load(std::memory_order_relaxed) > shard.calls) {
      ++shard.calls;
      shard.bench.notify_one();
      return;
    }
  }
  startWorker(shard);
}

bool Pool::Impl::restOnBench(Shard& shard, Shard::Worker& self) {
  std::unique_lock<std::mutex> lock(shard.benchMutex);
  if (shard.running() <= 1 + shard.stuck.load(std::memory_order_relaxed)) return true;
  shard.benched.fetch_add(1, std::memory_order_relaxed);
  auto wanted = [&shard] { return shard.calls > 0 || shard.benchStop; };
  bool called = shard.bench.wait_for(lock, options.spareIdleTimeout, wanted);
  while (!called && !mayEnd()) called = shard.bench.wait_for(lock, retireGap, wanted);
  shard.benched.fetch_sub(1, std::memory_order_relaxed);
  if (shard.benchStop) return false;
  if (called) {
    --shard.calls;
    return true;
  }
  lock.unlock();
  std::lock_guard<std::mutex> threads(threadsMutex);
  end(shard, self);
  return false;
}

void Pool::Impl::spareIfNoneWaits(Shard& shard) {
  std::lock_guard<std::mutex> lock(threadsMutex);
  if (!stopping && shard.waiting.load(std::memory_order_acquire) == 0 && shard.running() < 2) {
    addSpare(shard);
  }
}

bool Pool::Impl::mayEnd() {
  const std::int64_t now = nowTicks();
  std::int64_t last = lastEnd.load();
  const auto gap = std::chrono::duration_cast<Clock::duration>(retireGap).count();
  return now - last >= gap && lastEnd.compare_exchange_strong(last, now);
}

bool Pool::Impl::retire(Shard& shard, Shard::Worker& self) {
  if (!mayEnd()) return false;
  std::lock_guard<std::mutex> lock(threadsMutex);
  // Another worker must be waiting, so that the shard's next event is taken at once.
  return shard.waiting.load(std::memory_order_acquire) > 0 && end(shard, self);
}

bool Pool::Impl::end(Shard& shard, Shard::Worker& self) {
  // Caller holds threadsMutex. A stopping pool joins every worker itself.
  if (stopping) return false;
  shard.total.fetch_sub(1, std::memory_order_relaxed);
  self.done = true;
  return true;
}

void Pool::Impl::work(Shard& shard, Shard::Worker& self) {
  currentPool = this;
  currentShard = &shard;
  currentWorker = &self;
  self.tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  const auto spareIdle = std::clamp<std::int64_t>(options.spareIdleTimeout.count(), 1, 1 << 30);
  const int spareIdleMillis = static_cast<int>(spareIdle);
  for (;;) {
    epoll_event event{};
    shard.waiting.fetch_add(1, std::memory_order_acq_rel);
    int n = ::epoll_wait(shard.epollFd, &event, 1, spareIdleMillis);
    shard.waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (n < 0 && errno != EINTR) {
      log::Print("http: epoll_wait: " + std::system_category().message(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (n <= 0) {
      if (n == 0 && retire(shard, self)) return;
      continue;
    }
    if (event.data.u64 == stopKey) return;
    // Busy first, then the look at the timer: it turns ticking off first, then looks for busy
    // workers, so one of the two sees the other.
    self.busySince.store(nowTicks());
    if (!ticking.load() && !ticking.exchange(true)) poke();
    take(event.data.u64);
    self.busySince.store(0, std::memory_order_relaxed);
    // A spare whose blocked or stuck worker has come back is not needed beside it.
    if (shard.running() > 1 + shard.stuck.load(std::memory_order_relaxed) &&
        !restOnBench(shard, self)) {
      return;
    }
  }
}

void Pool::Impl::take(std::uint64_t k) {
  int fd = static_cast<int>(k & 0xffffffffu);
  auto generation = static_cast<std::uint32_t>(k >> 32);
  Slot& slot = slots.At(fd);
  std::uint64_t current = slot.word.load(std::memory_order_acquire);
  for (;;) {
    if (generationOf(current) != generation) return;  // a late event for a connection gone
    State state = stateOf(current);
    if (state == freeSlot || state == notified) return;
    // Serving it, claiming it to close it, or telling its server to look again.
    State claim = state == busy ? notified : busy;
    if (!slot.word.compare_exchange_weak(current, word(generation, claim),
                                         std::memory_order_acq_rel)) {
      continue;
    }
    if (state == parked) serve(slot);
    if (state == expired) close(slot);
    return;
  }
}

void Pool::Impl::serve(Slot& slot) {
  Conn& conn = slot.conn;
  do {
    Next next =
        conn.phase == Phase::linger ? LingerArrived(conn) : ServeArrived(conn, handler, options);
    if (next == Next::linger && conn.phase != Phase::linger) {
      conn.CloseWrite();
      next = LingerArrived(conn);
    }
    if (next == Next::close) {
      close(slot);
      return;
    }
    if (conn.phase == Phase::idle && conn.in.capacity() > 4096) std::string().swap(conn.in);
  } while (!park(slot));
}

bool Pool::Impl::park(Slot& slot) {
  Shard& shard = *slot.shard;
  const std::uint32_t generation = generationOf(slot.word.load(std::memory_order_relaxed));
  const Deadline deadline = deadlineOf(slot.conn);
  bool earliest = false;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    std::uint64_t expect = word(generation, busy);
    if (!slot.word.compare_exchange_strong(expect, word(generation, parked),
                                           std::memory_order_acq_rel)) {
      // Bytes came while it was served: what they are is for this worker to find out.
      slot.word.store(word(generation, busy), std::memory_order_relaxed);
      return false;
    }
    earliest = shard.heap.Set(&slot, deadline);
  }
  if (earliest && deadline->time_since_epoch().count() < nextLook.load()) poke();
  return true;
}

void Pool::Impl::watchSocket(Slot& slot) {
  // Edge-triggered and armed for the connection's whole life: every arrival after a worker
  // last looked gives one event. A socket already readable gives one at once, so a connection
  // the timer expired before this still gets the event that closes it.
  const int fd = slot.conn.Fd();
  const std::uint32_t generation = generationOf(slot.word.load(std::memory_order_relaxed));
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key(fd, generation);
  if (::epoll_ctl(slot.shard->epollFd, EPOLL_CTL_ADD, fd, &event) == 0) return;
  log::Print("http: epoll_ctl: " + std::system_category().message(errno));
  {
    std::lock_guard<std::mutex> lock(slot.shard->mutex);
    slot.word.store(word(generation, busy), std::memory_order_relaxed);
  }
  close(slot);
}

void Pool::Impl::close(Slot& slot) {
  const int fd = slot.conn.Fd();
  const std::uint32_t generation = generationOf(slot.word.load(std::memory_order_relaxed));
  {
    // Under the shard's mutex, so that the timer and Stop, which shut sockets of the shard
    // down under it, never meet a descriptor number already given to another file. The timer
    // may still be reading the connection of one it expired until it lets go of the mutex.
    // The slot is reset before the descriptor goes, as the number may come back at once.
    std::lock_guard<std::mutex> lock(slot.shard->mutex);
    slot.conn.Reset();
    slot.word.store(word(generation + 1, freeSlot), std::memory_order_release);
    ::close(fd);
  }
  std::lock_guard<std::mutex> lock(openMutex);
  if (--open == 0) allClosed.notify_all();
}

void Pool::Impl::poke() {
  std::lock_guard<std::mutex> lock(timerMutex);
  dirty = true;
  timerWake.notify_one();
}

Deadline Pool::Impl::expireDue(Shard& shard) {
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto now = Clock::now();
  while (Slot* slot = shard.heap.Earliest()) {
    if (*slot->deadline > now) return slot->deadline;
    shard.heap.remove(slot);
    std::uint64_t current = slot->word.load(std::memory_order_acquire);
    if (stateOf(current) != parked) continue;  // busy again: it sets a new deadline when it waits
    std::uint64_t expect = current;
    if (slot->word.compare_exchange_strong(expect, word(generationOf(current), expired),
                                           std::memory_order_acq_rel)) {
      // A readable socket: the worker that takes its event sees `expired` and closes it.
      ::shutdown(slot->conn.Fd(), SHUT_RD);
    }
  }
  return std::nullopt;
}

bool Pool::Impl::unstick(Shard& shard) {
  // Caller holds threadsMutex.
  const std::int64_t stuckBefore =
      nowTicks() - std::chrono::duration_cast<Clock::duration>(stuckAfter).count();
  unsigned stuck = 0;
  bool busy = false;
  for (const Shard::Worker& w : shard.workers) {
    std::int64_t since = w.busySince.load();
    busy = busy || (!w.done && since != 0);
    // Workers that announced their wait are counted in `blocked` already.
    if (!w.done && since != 0 && since < stuckBefore && !w.inScope.load() && asleep(w.tid.load())) {
      ++stuck;
    }
  }
  shard.stuck.store(stuck, std::memory_order_relaxed);
  // Every worker of the shard stuck, none waiting: the connections behind them get a fresh one.
  if (stuck > 0 && shard.waiting.load(std::memory_order_acquire) == 0 && shard.running() <= stuck) {
    addSpare(shard);
  }
  return busy;
}

bool Pool::Impl::unstick() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  if (stopping) return false;
  bool busy = false;
  for (auto& shard : shards) busy = unstick(*shard) || busy;
  return busy;
}

void Pool::Impl::watch() {
  std::unique_lock<std::mutex> lock(timerMutex);
  int quiet = 0;
  while (!timerStop) {
    dirty = false;
    nextLook.store(std::numeric_limits<std::int64_t>::max());
    // Workers poke the timer under its mutex: it is not held while the timer looks.
    lock.unlock();
    Deadline wake;
    for (auto& shard : shards) {
      Deadline earliest = expireDue(*shard);
      if (earliest && (!wake || *earliest < *wake)) wake = earliest;
    }
    if (ticking.load()) {
      quiet = unstick() ? 0 : quiet + 1;
      if (quiet >= quietLooks) {
        quiet = 0;
        ticking.store(false);
        if (unstick()) ticking.store(true);  // a worker that took an event meanwhile
      }
    }
    if (ticking.load() && (!wake || *wake > Clock::now() + stuckCheck)) {
      wake = Clock::now() + stuckCheck;
    }
    lock.lock();
    if (dirty || timerStop) continue;
    if (wake) {
      nextLook.store(wake->time_since_epoch().count());
      timerWake.wait_until(lock, *wake, [this] { return dirty || timerStop; });
    } else {
      timerWake.wait(lock, [this] { return dirty || timerStop; });
    }
  }
}

Pool::Pool(const http::Handler& handler, const Options& options)
    : impl_(std::make_unique<Impl>(handler, options)) {}

Pool::~Pool() { Stop(); }

std::string Pool::Start() {
  Impl& p = *impl_;
  auto failed = [](std::string_view call) {
    return std::string(call) + ": " + std::system_category().message(errno);
  };
  p.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p.stopFd < 0) return failed("eventfd");
  const unsigned count = std::max(1u, usableCores());
  for (unsigned i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (shard->epollFd < 0) return failed("epoll_create1");
    p.shards.push_back(std::move(shard));
    // Level-triggered: once written, every worker sees it.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = stopKey;
    if (::epoll_ctl(p.shards.back()->epollFd, EPOLL_CTL_ADD, p.stopFd, &event) != 0) {
      return failed("epoll_ctl");
    }
  }
  std::lock_guard<std::mutex> lock(p.threadsMutex);
  for (auto& shard : p.shards) p.startWorker(*shard);
  p.timer = std::thread([&p] { p.watch(); });
  return {};
}

void Pool::Add(int fd, std::string remoteAddr, Clock::time_point accepted) {
  Impl& p = *impl_;
  Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(p.openMutex);
    if (!p.closing && !p.shards.empty()) slot = p.slots.Make(fd);
    if (slot == nullptr) {
      ::close(fd);
      return;
    }
    ++p.open;
    std::uint32_t generation = generationOf(slot->word.load(std::memory_order_acquire));
    slot->word.store(word(generation, busy), std::memory_order_relaxed);
  }
  // A descriptor keeps its shard, so that its slot stays in one shard's heap.
  slot->shard = p.shards[static_cast<std::size_t>(fd) % p.shards.size()].get();
  slot->conn.Open(fd, std::move(remoteAddr), accepted);
  p.park(*slot);
  p.watchSocket(*slot);
}

void Pool::Stop() {
  Impl& p = *impl_;
  {
    std::lock_guard<std::mutex> lock(p.openMutex);
    p.closing = true;
  }
  // Every open socket is shut both ways: waiting ones become readable and are closed by the
  // worker that takes them; busy ones fail their next read or write and close.
  for (std::size_t i = 0; i < p.shards.size(); ++i) {
    std::lock_guard<std::mutex> lock(p.shards[i]->mutex);
    for (int fd = static_cast<int>(i); fd < p.slots.Limit();
         fd += static_cast<int>(p.shards.size())) {
      if (stateOf(p.slots.At(fd).word.load(std::memory_order_acquire)) != freeSlot) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
  }
  {
    std::unique_lock<std::mutex> lock(p.openMutex);
    p.allClosed.wait(lock, [&p] { return p.open == 0; });
  }
  std::list<Shard::Worker> all;
  {
    std::lock_guard<std::mutex> lock(p.threadsMutex);
    p.stopping = true;
    for (auto& shard : p.shards) all.splice(all.end(), shard->workers);
  }
  if (p.stopFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(p.stopFd, &one, sizeof one);
  }
  for (auto& shard : p.shards) {
    std::lock_guard<std::mutex> lock(shard->benchMutex);
    shard->benchStop = true;
    shard->bench.notify_all();
  }
  for (Shard::Worker& w : all) w.thread.join();
  {
    std::lock_guard<std::mutex> lock(p.timerMutex);
    p.timerStop = true;
    p.timerWake.notify_one();
  }
  if (p.timer.joinable()) p.timer.join();
  for (auto& shard : p.shards) {
    if (shard->epollFd >= 0) ::close(shard->epollFd);
    shard->epollFd = -1;
  }
  if (p.stopFd >= 0) ::close(p.stopFd);
  p.stopFd = -1;
}

}  // namespace platform::server::detail

namespace platform::server {

BlockingScope::BlockingScope() : pool_(detail::currentShard) {
  auto* shard = static_cast<detail::Shard*>(pool_);
  // Scopes inside scopes count once.
  if (shard == nullptr || detail::currentWorker->inScope.exchange(true)) {
    pool_ = nullptr;
    return;
  }
  shard->blocked.fetch_add(1, std::memory_order_relaxed);
  if (shard->waiting.load(std::memory_order_acquire) == 0) {
    detail::currentPool->spareIfNoneWaits(*shard);
  }
}

BlockingScope::~BlockingScope() {
  if (pool_ != nullptr) {
    detail::currentWorker->inScope.store(false);
    static_cast<detail::Shard*>(pool_)->blocked.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace platform::server
