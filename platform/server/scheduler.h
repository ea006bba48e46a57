// The pool's inside, Pool::Impl: the slots, the shards, the timer, the open count and the drain,
// and the calls that move a connection and a worker from state to state. Private to package
// server; each member says what guards it, and docs/server.md tells which thread may touch what.
//
// The sources divide it by job: pool.cpp starts, feeds and stops it; workers.cpp runs the worker
// threads and their spares; slots.cpp carries a connection through its slot; timer.cpp runs the
// timer thread; drain.cpp the graceful stop.
//
// Connections wait between requests in epoll sets, edge-triggered, so that a connection's bytes
// wake one worker, which serves them and lets the connection wait again without a system call.
// Workers wait in epoll_wait themselves: the common road has one wake-up per request and no
// hand-off between threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/http.h"
#include "platform/server/drain.h"
#include "platform/server/pool.h"
#include "platform/server/server.h"
#include "platform/server/shard.h"
#include "platform/server/slot.h"
#include "platform/server/timer.h"

namespace platform::server::detail {

struct Pool::Impl {
  const http::Handler& handler;
  const Options& options;
  int stopFd = -1;  // written once by Stop; every shard's epoll set holds it
  SlotTable slots;
  std::vector<std::unique_ptr<Shard>> shards;  // made by Start, the same from then on

  // Guards every shard's workers and starved, stopping, threads, ended, refusedAt.
  std::mutex threadsMutex;
  bool stopping = false;
  // Worker threads started and not joined, every shard's: what Options::maxWorkers bounds, so
  // that one that has ended counts until it is gone. `ended` of them wait to be joined.
  std::size_t threads = 0;
  std::size_t ended = 0;
  std::int64_t refusedAt = 0;              // when the system last refused a worker thread
  std::atomic<std::int64_t> lastEnd{0};    // when a spare last ended
  std::atomic<unsigned> starvedShards{0};  // shards marked starved, read without the lock

  Timer timer;  // the timer thread and what wakes it (timer.h)

  std::mutex openMutex;  // guards open, closing
  std::condition_variable allClosed;
  std::size_t open = 0;
  bool closing = false;

  DrainState drain;  // set once, by Pool::BeginDrain (drain.h)

  // Requests being handled, counted only while Options::maxInFlight bounds them; on a cache
  // line of its own, as every worker changes it.
  alignas(64) std::atomic<std::size_t> handling{0};

  Impl(const http::Handler& h, const Options& o) : handler(h), options(o) {}

  // The threads (workers.cpp).
  // Starts a worker for `shard`; false, with the shard marked starved, at Options::maxWorkers
  // or when the system gives no thread.
  bool startWorker(Shard& shard);
  void joinEnded(Shard& shard);
  // A spare for `shard`: one called back from the bench, else a new thread.
  void addSpare(Shard& shard);
  void spareIfNoneWaits(Shard& shard);
  // Whether a worker done serving waits for the next event rather than resting on the bench:
  // while the shard's workers have blocked lately (blockedLately).
  bool keepsWaiting(const Shard& shard);
  // Sets `shard.starved`, keeping the count of starved shards. Caller holds threadsMutex.
  void markStarved(Shard& shard, bool starved);
  // Looks again at a starved shard: the spare it still needs, once there is room for it, or
  // room made by ending a spare benched in another shard; the mark goes once none is needed.
  void feed(Shard& shard);
  bool dismissBenched(const Shard& except);
  // Takes `self` off the epoll set while the shard has workers enough; false once it is to end.
  bool restOnBench(Shard& shard, Shard::Worker& self);
  void work(Shard& shard, Shard::Worker& self);
  // What an idle worker does next: end, ask again after retireGap (another spare has just
  // ended), or wait for work once more (no other worker waits in its shard).
  enum class Idle { end, soon, wait };
  Idle retire(Shard& shard, Shard::Worker& self);
  // Counts `self` out of its shard, to be joined by the next startWorker; false while stopping.
  bool end(Shard& shard, Shard::Worker& self);
  // Whether a spare may end now: one at a time, retireGap apart.
  bool mayEnd();

  // A connection through its slot (slots.cpp).
  void take(std::uint64_t k);
  void serve(Slot& slot);
  // Lets the served connection wait (`parked`), or tells that bytes came meanwhile and it is to
  // be served again (`again`).
  enum class Parking { parked, again };
  Parking park(Slot& slot);
  void watchSocket(Slot& slot);
  void close(Slot& slot);

  // The timer thread (timer.cpp).
  void watch();
  // Starts a spare in each shard whose every worker is stuck; false when no worker is busy.
  bool unstick();
  bool unstick(Shard& shard);

  // Runs `visit` on the slot of every open connection, each under its shard's mutex.
  template <class Visit>
  void forEachOpen(Visit visit);
};

template <class Visit>
void Pool::Impl::forEachOpen(Visit visit) {
  // A descriptor's slot is in the shard of its number (see Add).
  const auto count = static_cast<int>(shards.size());
  for (int i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> lock(shards[static_cast<std::size_t>(i)]->mutex);
    for (int fd = i; fd < slots.Limit(); fd += count) {
      Slot* slot = slots.Find(fd);
      if (slot != nullptr && stateOf(slot->word.load(std::memory_order_acquire)) != freeSlot) {
        visit(*slot, fd);
      }
    }
  }
}

}  // namespace platform::server::detail
