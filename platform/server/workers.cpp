// The threads of a shard: the worker loop, which waits for events and serves them, and the
// spares started beside a worker that blocks or is stuck, which rest on the bench once not
// needed and end when idle.
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/log/log.h"
#include "platform/server/counters.h"
#include "platform/server/limits.h"
#include "platform/server/scheduler.h"
#include "platform/server/seam.h"
#include "platform/server/server.h"
#include "platform/server/shard.h"
#include "platform/server/timer.h"

namespace platform::server::detail {

namespace {

thread_local Pool::Impl* currentPool = nullptr;
thread_local Shard* currentShard = nullptr;
thread_local Shard::Worker* currentWorker = nullptr;

std::atomic<unsigned> refusals{0};  // thread starts still to fail (seam.h)

// Whether this thread start is one that a test asked to fail.
bool refused() {
  unsigned left = refusals.load(std::memory_order_relaxed);
  while (left > 0 && !refusals.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// Told once a second at most: under a limit of threads every blocked request would tell it,
// and a failing wait would be told at every try.
log::Limited cannotStart(log::Priority::warning);
log::Limited waitFailed(log::Priority::error);

}  // namespace

void RefuseThreadStarts(unsigned count) { refusals.store(count); }

void Pool::Impl::joinEnded(Shard& shard) {
  // Caller holds threadsMutex. An ended worker holds no lock it could wait for here.
  for (auto it = shard.workers.begin(); ended > 0 && it != shard.workers.end();) {
    auto next = std::next(it);
    if (it->done) {
      it->thread.join();
      shard.workers.erase(it);
      --threads;
      --ended;
    }
    it = next;
  }
}

bool Pool::Impl::startWorker(Shard& shard) {
  // Caller holds threadsMutex. Workers that have ended are joined here, off the hot road; at
  // the bound, those of every shard, whose room it is.
  joinEnded(shard);
  const std::size_t bound = options.maxWorkers;
  for (std::size_t i = 0; bound > 0 && threads >= bound && ended > 0 && i < shards.size(); ++i) {
    joinEnded(*shards[i]);
  }
  const std::int64_t now = nowTicks();
  const auto retry = std::chrono::duration_cast<Clock::duration>(refusedRetry).count();
  if ((bound > 0 && threads >= bound) || (refusedAt != 0 && now - refusedAt < retry)) {
    markStarved(shard, true);
    return false;
  }
  Shard::Worker& w = shard.workers.emplace_back();
  try {
    if (refused()) throw std::system_error(EAGAIN, std::generic_category());
    w.thread = std::thread([this, &shard, &w] { work(shard, w); });
  } catch (const std::system_error& e) {
    // The requests that wanted it wait in their connections; the timer tries again.
    shard.workers.pop_back();
    markStarved(shard, true);
    refusedAt = now;
    cannotStart.Print(std::string("http: cannot start a worker thread: ") + e.what());
    return false;
  }
  refusedAt = 0;
  shard.total.fetch_add(1, std::memory_order_relaxed);
  ++threads;
  markStarved(shard, false);
  return true;
}

void Pool::Impl::addSpare(Shard& shard) {
  // Caller holds threadsMutex.
  {
    std::lock_guard<std::mutex> lock(shard.benchMutex);
    if (shard.benched.load(std::memory_order_relaxed) > shard.calls + shard.dismissals) {
      ++shard.calls;
      shard.bench.notify_one();
      return;
    }
  }
  startWorker(shard);
}

void Pool::Impl::feed(Shard& shard) {
  // Caller holds threadsMutex.
  if (!shard.needsSpare()) {
    markStarved(shard, false);
    return;
  }
  addSpare(shard);
  const std::size_t bound = options.maxWorkers;
  if (shard.starved && bound > 0 && threads >= bound) dismissBenched(shard);
}

bool Pool::Impl::dismissBenched(const Shard& except) {
  // Caller holds threadsMutex. A spare on a bench is not needed there; its thread is, here.
  // One at a time: while one asked to end has not yet, its room is on the way.
  Shard* idle = nullptr;
  for (auto& other : shards) {
    std::lock_guard<std::mutex> lock(other->benchMutex);
    if (other->dismissals > 0) return false;
    if (idle == nullptr && other.get() != &except &&
        other->benched.load(std::memory_order_relaxed) > other->calls) {
      idle = other.get();
    }
  }
  if (idle == nullptr) return false;
  std::lock_guard<std::mutex> lock(idle->benchMutex);
  ++idle->dismissals;
  idle->bench.notify_one();
  return true;
}

bool Pool::Impl::restOnBench(Shard& shard, Shard::Worker& self) {
  std::unique_lock<std::mutex> lock(shard.benchMutex);
  if (shard.running() <= 1 + shard.stuck.load(std::memory_order_relaxed)) return true;
  shard.benched.fetch_add(1, std::memory_order_relaxed);
  auto wanted = [&shard] { return shard.calls > 0 || shard.dismissals > 0 || shard.benchStop; };
  bool woken = shard.bench.wait_for(lock, options.spareIdleTimeout, wanted);
  while (!woken && !mayEnd()) woken = shard.bench.wait_for(lock, retireGap, wanted);
  shard.benched.fetch_sub(1, std::memory_order_relaxed);
  if (shard.benchStop) return false;
  if (shard.calls > 0) {
    --shard.calls;
    return true;
  }
  // Not called back within the idle time, or asked to end for another shard's sake.
  if (shard.dismissals > 0) --shard.dismissals;
  lock.unlock();
  std::lock_guard<std::mutex> threads(threadsMutex);
  end(shard, self);
  return false;
}

void Pool::Impl::spareIfNoneWaits(Shard& shard) {
  // Under the pool's lock: a worker that another has just started counts in `total` only once
  // its starter lets go of it, so a look without the lock could miss it and start no spare.
  std::lock_guard<std::mutex> lock(threadsMutex);
  if (!stopping && shard.waiting.load(std::memory_order_acquire) == 0 && shard.running() < 2) {
    addSpare(shard);
  }
}

void Pool::Impl::markStarved(Shard& shard, bool starved) {
  // Caller holds threadsMutex.
  if (shard.starved == starved) return;
  shard.starved = starved;
  if (starved) {
    starvedShards.fetch_add(1, std::memory_order_relaxed);
  } else {
    starvedShards.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool Pool::Impl::keepsWaiting(const Shard& shard) {
  // While a shard lacks a thread, an idle one rests on the bench, where the timer can end it to
  // make room there (dismissBenched).
  if (starvedShards.load(std::memory_order_relaxed) > 0) return false;
  const auto lately = std::chrono::duration_cast<Clock::duration>(blockedLately).count();
  return nowTicks() - shard.lastBlocked.load(std::memory_order_relaxed) < lately;
}

bool Pool::Impl::mayEnd() {
  const std::int64_t now = nowTicks();
  std::int64_t last = lastEnd.load();
  const auto gap = std::chrono::duration_cast<Clock::duration>(retireGap).count();
  return now - last >= gap && lastEnd.compare_exchange_strong(last, now);
}

Pool::Impl::Idle Pool::Impl::retire(Shard& shard, Shard::Worker& self) {
  // Another worker must be waiting, so that the shard's next event is taken at once.
  if (shard.waiting.load(std::memory_order_acquire) == 0) return Idle::wait;
  if (!mayEnd()) return Idle::soon;
  std::lock_guard<std::mutex> lock(threadsMutex);
  return shard.waiting.load(std::memory_order_acquire) > 0 && end(shard, self) ? Idle::end
                                                                               : Idle::wait;
}

bool Pool::Impl::end(Shard& shard, Shard::Worker& self) {
  // Caller holds threadsMutex. A stopping pool joins every worker itself.
  if (stopping) return false;
  shard.total.fetch_sub(1, std::memory_order_relaxed);
  self.done = true;
  ++ended;
  return true;
}

void Pool::Impl::work(Shard& shard, Shard::Worker& self) {
  currentPool = this;
  currentShard = &shard;
  currentWorker = &self;
  self.tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  CountWorker(options, 1);
  struct Ended {
    const Options& options;
    ~Ended() { CountWorker(options, -1); }
  } ended{options};
  const auto spareIdle = std::clamp<std::int64_t>(options.spareIdleTimeout.count(), 1, 1 << 30);
  const int spareIdleMillis = static_cast<int>(spareIdle);
  // Idle workers that time out together end retireGap apart, not one a time-out apart.
  int timeout = spareIdleMillis;
  for (;;) {
    epoll_event event{};
    shard.waiting.fetch_add(1, std::memory_order_acq_rel);
    int n = ::epoll_wait(shard.epollFd, &event, 1, timeout);
    shard.waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (n < 0 && errno != EINTR) {
      waitFailed.Print("http: epoll_wait: " + std::system_category().message(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (n == 0) {
      const Idle next = retire(shard, self);
      if (next == Idle::end) return;
      timeout = next == Idle::soon ? static_cast<int>(retireGap.count()) : spareIdleMillis;
    }
    if (n <= 0) continue;
    timeout = spareIdleMillis;
    if (event.data.u64 == stopKey) return;
    // Busy first, then the look at the timer: it turns ticking off first, then looks for busy
    // workers, so one of the two sees the other.
    self.busySince.store(nowTicks());
    if (!timer.ticking.load() && !timer.ticking.exchange(true)) timer.Poke();
    take(event.data.u64);
    self.busySince.store(0, std::memory_order_relaxed);
    // A spare whose blocked or stuck worker has come back is not needed beside it, unless the
    // shard's requests block: then it waits for the next event with the others.
    if (shard.running() > 1 + shard.stuck.load(std::memory_order_relaxed) && !keepsWaiting(shard) &&
        !restOnBench(shard, self)) {
      return;
    }
  }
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
  shard->lastBlocked.store(detail::nowTicks(), std::memory_order_relaxed);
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
