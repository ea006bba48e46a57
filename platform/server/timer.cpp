// The timer thread: it closes waiting connections whose deadline has passed and, while requests
// are being served, looks for workers stuck in a long handler and starts spares beside them.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/server/pool.h"

namespace platform::server::detail {

namespace {

// A worker that has served one request for longer than this, and sleeps, counts as stuck in
// its handler (a wait it did not announce with a BlockingScope), and no longer as the one
// sharing its shard's core.
constexpr std::chrono::milliseconds stuckAfter(10);
// How often the timer looks for stuck workers while requests are being served, and for how many
// looks in a row that find no worker busy it goes on before it waits to be told again.
constexpr std::chrono::milliseconds stuckCheck(5);
constexpr int quietLooks = 20;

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

}  // namespace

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
    expire(*slot, current);
  }
  return std::nullopt;
}

bool Pool::Impl::expire(Slot& slot, std::uint64_t current) {
  std::uint64_t expect = current;
  if (!slot.word.compare_exchange_strong(expect, word(generationOf(current), expired),
                                         std::memory_order_acq_rel)) {
    return false;
  }
  // A readable socket: the worker that takes its event sees `expired` and closes it.
  ::shutdown(slot.conn.Fd(), SHUT_RD);
  return true;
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

}  // namespace platform::server::detail
