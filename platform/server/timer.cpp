// The timer thread: it closes waiting connections whose deadline has passed and, while requests
// are being served, looks for workers stuck in a long handler and starts spares beside them.
#include "platform/server/timer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/server/conn.h"
#include "platform/server/limits.h"
#include "platform/server/scheduler.h"
#include "platform/server/shard.h"
#include "platform/server/slot.h"

namespace platform::server::detail {

namespace {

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

void Timer::Poke() {
  std::lock_guard<std::mutex> lock(mutex);
  dirty = true;
  wake.notify_one();
}

Deadline ExpireDue(Shard& shard, bool draining, Clock::duration arrivedLook) {
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto now = Clock::now();
  while (Slot* slot = shard.heap.Earliest()) {
    if (*slot->deadline > now) return slot->deadline;
    shard.heap.Remove(slot);
    std::uint64_t current = slot->word.load(std::memory_order_acquire);
    if (stateOf(current) != parked) continue;  // busy again: it sets a new deadline when it waits
    if (RequestArrived(*slot) ||
        (draining && slot->waits == Waits::idle && HasArrived(slot->conn.Fd()))) {
      shard.heap.Set(slot, now + arrivedLook);
      continue;
    }
    Expire(*slot, current);
  }
  return std::nullopt;
}

bool RequestArrived(const Slot& slot) {
  // Bytes held here (a header begun) belong to whoever serves the connection next.
  if (slot.waits != Waits::fresh && slot.waits != Waits::idle) return false;
  thread_local std::string look(arrivedLookBytes, '\0');
  const ssize_t n = ::recv(slot.conn.Fd(), look.data(), look.size(), MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(look.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") !=
                      std::string_view::npos;
}

bool Expire(Slot& slot, std::uint64_t current) {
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
  // A shard whose spare could not start is looked at again at each look until it needs none.
  for (auto& shard : shards) {
    if (shard->starved) feed(*shard);
    busy = busy || shard->starved;
  }
  return busy;
}

void Pool::Impl::watch() {
  std::unique_lock<std::mutex> lock(timer.mutex);
  int quiet = 0;
  while (!timer.stop) {
    timer.dirty = false;
    timer.nextLook.store(std::numeric_limits<std::int64_t>::max());
    // Workers poke the timer under its mutex: it is not held while the timer looks.
    lock.unlock();
    Deadline wake;
    for (auto& shard : shards) {
      Deadline earliest = ExpireDue(*shard, drain.draining.load());
      if (earliest && (!wake || *earliest < *wake)) wake = earliest;
    }
    if (timer.ticking.load()) {
      quiet = unstick() ? 0 : quiet + 1;
      if (quiet >= quietLooks) {
        quiet = 0;
        timer.ticking.store(false);
        if (unstick()) timer.ticking.store(true);  // a worker that took an event meanwhile
      }
    }
    if (timer.ticking.load() && (!wake || *wake > Clock::now() + stuckCheck)) {
      wake = Clock::now() + stuckCheck;
    }
    lock.lock();
    if (timer.dirty || timer.stop) continue;
    if (wake) {
      timer.nextLook.store(wake->time_since_epoch().count());
      timer.wake.wait_until(lock, *wake, [this] { return timer.dirty || timer.stop; });
    } else {
      timer.wake.wait(lock, [this] { return timer.dirty || timer.stop; });
    }
  }
}

}  // namespace platform::server::detail
