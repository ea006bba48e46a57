// The pool's own pieces, shared by its sources: the slot table that holds a connection by its
// descriptor number, the deadlines of waiting connections, the shards with their workers, and
// Pool::Impl, whose members the sources divide by job (pool.cpp starts, feeds and stops it;
// workers.cpp runs the worker threads and their spares; slots.cpp carries a connection through
// its slot; timer.cpp keeps deadlines and watches for stuck workers).
//
// Connections wait between requests in epoll sets, edge-triggered, so that a connection's bytes
// wake one worker, which serves them and lets the connection wait again without a system call.
// Workers wait in epoll_wait themselves: the common road has one wake-up per request and no
// hand-off between threads.
//
// A connection lives in the slot of its descriptor number. Slots are never freed while the
// pool runs, and each carries a word of (generation, state) that every claim on it changes by
// compare-and-swap, so that a late event or timer entry for a connection that has gone meets
// another generation and does nothing.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/server/internal.h"

namespace platform::server::detail {

// A slot's state. `notified`: bytes arrived while a worker was serving the connection, so it
// must look again before it waits.
enum State : std::uint64_t { freeSlot = 0, parked = 1, busy = 2, notified = 3, expired = 4 };

inline std::uint64_t word(std::uint32_t generation, State state) {
  return (static_cast<std::uint64_t>(generation) << 3) | state;
}
inline std::uint32_t generationOf(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 3); }
inline State stateOf(std::uint64_t w) { return static_cast<State>(w & 7); }

// The epoll key of a connection: its descriptor and generation.
inline std::uint64_t key(int fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}
constexpr std::uint64_t stopKey = ~std::uint64_t{0};

struct Shard;

// What a parked connection waits for, as a drain sorts it: a request received in part, the
// first byte of a fresh connection's first request, the next request of an idle keep-alive
// connection, or the end of a closing one.
enum class Waits : std::uint8_t { request, fresh, idle, linger };

struct Slot {
  std::atomic<std::uint64_t> word{0};
  Conn conn;
  Shard* shard = nullptr;  // set before the connection first waits; the same for every use
  // Guarded by the shard's mutex.
  Deadline deadline;
  std::ptrdiff_t heapIndex = -1;
  Waits waits = Waits::fresh;  // as it stood when the connection last parked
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

inline std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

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

  // Set once by BeginDrain, before it looks at any shard; read by parking workers under their
  // shard's mutex, so that each connection is sorted either by the drain or by its worker.
  std::atomic<bool> draining{false};
  // The latest deadline of a fresh connection while draining, in Clock ticks; written before
  // `draining`.
  std::atomic<std::int64_t> freshUntil{0};

  Impl(const http::Handler& h, const Options& o) : handler(h), options(o) {}

  void startWorker(Shard& shard);
  // A spare for `shard`: one called back from the bench, else a new thread.
  void addSpare(Shard& shard);
  void spareIfNoneWaits(Shard& shard);
  // Takes `self` off the epoll set while the shard has workers enough; false once it is to end.
  bool restOnBench(Shard& shard, Shard::Worker& self);
  void work(Shard& shard, Shard::Worker& self);
  // What an idle worker does next: end, ask again after retireGap (another spare has just
  // ended), or wait for work once more (no other worker waits in its shard).
  enum class Idle { end, soon, wait };
  Idle retire(Shard& shard, Shard::Worker& self);
  // Counts `self` out of its shard, to be joined by the next startWorker; false while stopping.
  bool end(Shard& shard, Shard::Worker& self);
  // Whether a spare may end now: one at a time, retireGap apart, since each ending thread makes
  // the kernel flush every core's view of the process's memory.
  bool mayEnd();
  void take(std::uint64_t k);
  void serve(Slot& slot);
  // Lets the served connection wait (`parked`), or tells that bytes came meanwhile and it is to
  // be served again (`again`), or, while draining, that it is idle and to be closed (`close`).
  enum class Parking { parked, again, close };
  Parking park(Slot& slot);
  void watchSocket(Slot& slot);
  void close(Slot& slot);
  Deadline deadlineOf(const Conn& conn) const;
  // Whether the connection of `slot` carries a request in flight; caller holds its shard's
  // mutex.
  bool inFlight(const Slot& slot) const;
  // Runs `visit` on the slot of every open connection, each under its shard's mutex.
  template <class Visit>
  void forEachOpen(Visit visit);
  void poke();
  void watch();
  Deadline expireDue(Shard& shard);
  // Marks the parked `slot` expired and shuts its socket's reading side, so that the worker that
  // takes the event closes it; false when the slot is no longer as `current` says. Caller holds
  // the slot's shard mutex.
  bool expire(Slot& slot, std::uint64_t current);
  // Starts a spare in each shard whose every worker is stuck; false when no worker is busy.
  bool unstick();
  bool unstick(Shard& shard);
};

template <class Visit>
void Pool::Impl::forEachOpen(Visit visit) {
  // A descriptor's slot is in the shard of its number (see Add).
  const auto count = static_cast<int>(shards.size());
  for (int i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> lock(shards[static_cast<std::size_t>(i)]->mutex);
    for (int fd = i; fd < slots.Limit(); fd += count) {
      Slot& slot = slots.At(fd);
      if (stateOf(slot.word.load(std::memory_order_acquire)) != freeSlot) visit(slot, fd);
    }
  }
}

// Whether bytes (not just the end of the stream) wait unread on the socket `fd`.
bool HasArrived(int fd);

}  // namespace platform::server::detail
