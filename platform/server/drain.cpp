// The graceful stop of the pool: the lame duck makes every answer end its connection; the drain
// sorts every open connection once, giving idle ones and fresh ones a last short wait, and its
// workers sort the rest as they park them (slots.cpp); then it waits for the connections to
// close, and cuts those still open when the grace period ends.
#include "platform/server/drain.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/server/conn.h"
#include "platform/server/deadlines.h"
#include "platform/server/limits.h"
#include "platform/server/pool.h"
#include "platform/server/scheduler.h"
#include "platform/server/server.h"
#include "platform/server/shard.h"
#include "platform/server/slot.h"
#include "platform/server/timer.h"

namespace platform::server::detail {

bool RequestInFlight(const Slot& slot) {
  const State state = stateOf(slot.word.load(std::memory_order_acquire));
  switch (state) {
    case busy:
    case notified:
      // Served now; a closing connection's end is no request.
      return slot.waits != Waits::linger;
    case parked:
      // Bytes that no worker has taken yet are a request too.
      return slot.waits == Waits::request ||
             (slot.waits != Waits::linger && HasArrived(slot.conn.Fd()));
    case freeSlot:
    case expired:
      break;
  }
  return false;
}

void Pool::BeginLameDuck() { impl_->drain.stopping.store(true); }

std::size_t Pool::BeginDrain() {
  Impl& p = *impl_;
  const Clock::time_point now = Clock::now();
  p.drain.stopping.store(true);
  p.drain.freshUntil.store(
      std::chrono::duration_cast<Clock::duration>(now.time_since_epoch() + FreshGrace).count());
  p.drain.draining.store(true);
  std::size_t count = 0;
  bool earlier = false;
  p.forEachOpen([&](Slot& slot, int fd) {
    const std::uint64_t current = slot.word.load(std::memory_order_acquire);
    if (stateOf(current) == parked && slot.waits == Waits::idle && !HasArrived(fd)) {
      // Idle long enough already: closed now; else the timer closes it when its time is up,
      // unless its next request arrives first.
      const Deadline until =
          DrainIdleDeadline(slot.deadline, slot.idleSince, now, p.options.drainIdleAfter);
      if (*until <= now && Expire(slot, current)) {
        slot.shard->heap.Remove(&slot);
        return;
      }
      earlier = slot.shard->heap.Set(&slot, until) || earlier;
    }
    if (stateOf(current) == parked && slot.waits == Waits::fresh) {
      const Clock::time_point until = p.drain.FreshUntil();
      if (!slot.deadline || *slot.deadline > until)
        earlier = slot.shard->heap.Set(&slot, until) || earlier;
    }
    if (RequestInFlight(slot)) ++count;
  });
  if (earlier) p.timer.Poke();
  return count;
}

std::size_t Pool::FinishDrain(Clock::time_point deadline) {
  Impl& p = *impl_;
  {
    std::unique_lock<std::mutex> lock(p.openMutex);
    if (p.allClosed.wait_until(lock, deadline, [&p] { return p.open == 0; })) return 0;
  }
  // Shut both ways, as Stop does: the client sees the end at once, a waiting connection's
  // worker closes it, a busy one's fails its next read or write.
  std::size_t cut = 0;
  p.forEachOpen([&](Slot& slot, int fd) {
    if (RequestInFlight(slot)) ++cut;
    ::shutdown(fd, SHUT_RDWR);
  });
  return cut;
}

std::size_t Pool::InFlight() {
  Impl& p = *impl_;
  std::size_t count = 0;
  p.forEachOpen([&](Slot& slot, int) {
    if (RequestInFlight(slot)) ++count;
  });
  return count;
}

}  // namespace platform::server::detail
