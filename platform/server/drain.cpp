// The graceful stop of the pool: the drain sorts every open connection once, closing the idle
// ones and giving fresh ones a last short wait, and its workers sort the rest as they park them
// (slots.cpp); then it waits for the connections to close, and cuts those still open when the
// grace period ends.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/server/pool.h"

namespace platform::server::detail {

bool HasArrived(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

bool Pool::Impl::inFlight(const Slot& slot) const {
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

std::size_t Pool::BeginDrain() {
  Impl& p = *impl_;
  p.freshUntil.store(
      std::chrono::duration_cast<Clock::duration>(Clock::now().time_since_epoch() + FreshGrace)
          .count());
  p.draining.store(true);
  std::size_t count = 0;
  bool earlier = false;
  p.forEachOpen([&](Slot& slot, int fd) {
    const std::uint64_t current = slot.word.load(std::memory_order_acquire);
    if (stateOf(current) == parked && slot.waits == Waits::idle && !HasArrived(fd) &&
        p.expire(slot, current)) {
      slot.shard->heap.remove(&slot);
      return;
    }
    if (stateOf(current) == parked && slot.waits == Waits::fresh) {
      const Clock::time_point until{Clock::duration(p.freshUntil.load())};
      if (!slot.deadline || *slot.deadline > until)
        earlier = slot.shard->heap.Set(&slot, until) || earlier;
    }
    if (p.inFlight(slot)) ++count;
  });
  if (earlier) p.poke();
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
    if (p.inFlight(slot)) ++cut;
    ::shutdown(fd, SHUT_RDWR);
  });
  return cut;
}

std::size_t Pool::InFlight() {
  Impl& p = *impl_;
  std::size_t count = 0;
  p.forEachOpen([&](Slot& slot, int) {
    if (p.inFlight(slot)) ++count;
  });
  return count;
}

}  // namespace platform::server::detail
