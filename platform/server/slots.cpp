// One connection through its slot: claimed by the worker that takes its event, served, and
// parked again with its next deadline, or closed and its slot given the next generation.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/log/log.h"
#include "platform/server/conn.h"
#include "platform/server/counters.h"
#include "platform/server/deadlines.h"
#include "platform/server/drain.h"
#include "platform/server/limits.h"
#include "platform/server/scheduler.h"
#include "platform/server/shard.h"
#include "platform/server/slot.h"
#include "platform/server/timer.h"

namespace platform::server::detail {

namespace {

// Told once a second at most: a set out of room would refuse every connection that comes.
log::Limited watchFailed(log::Priority::error);

}  // namespace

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
    if (state != busy) CountIdle(options, -1);
    if (state == parked) serve(slot);
    if (state == expired) close(slot);
    return;
  }
}

void Pool::Impl::serve(Slot& slot) {
  Conn& conn = slot.conn;
  for (;;) {
    // Counted busy only while served, so that it never shows as busy and waiting at once.
    CountBusy(options, 1);
    Next next = conn.phase == Phase::linger ? LingerArrived(conn)
                                            : ServeArrived(conn, handler, options, handling);
    if (next == Next::linger && conn.phase != Phase::linger) {
      conn.CloseWrite();
      next = LingerArrived(conn);
    }
    CountBusy(options, -1);
    if (next == Next::close) {
      close(slot);
      return;
    }
    if (conn.phase == Phase::idle && conn.in.capacity() > 4096) std::string().swap(conn.in);
    if (park(slot) == Parking::parked) return;
  }
}

namespace {

Waits waitsOf(const Conn& conn) {
  switch (conn.phase) {
    case Phase::header:
      return conn.in.empty() ? Waits::fresh : Waits::request;
    case Phase::idle:
      return Waits::idle;
    case Phase::linger:
      return Waits::linger;
  }
  return Waits::request;
}

}  // namespace

Pool::Impl::Parking Pool::Impl::park(Slot& slot) {
  Shard& shard = *slot.shard;
  const std::uint32_t generation = generationOf(slot.word.load(std::memory_order_relaxed));
  Deadline deadline = DeadlineOf(slot.conn, options);
  const Waits waits = waitsOf(slot.conn);
  bool earliest = false;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    // While draining, idle connections wait no longer than drainIdleAfter from their last answer
    // and fresh ones no longer than FreshGrace; the drain sorted those parked before it began,
    // under this same mutex.
    if (drain.draining.load() && waits == Waits::idle) {
      if (HasArrived(slot.conn.Fd())) {
        slot.word.store(word(generation, busy), std::memory_order_relaxed);
        return Parking::again;
      }
      deadline = DrainIdleDeadline(deadline, slot.conn.since, Clock::now(), options.drainIdleAfter);
    }
    if (drain.draining.load() && waits == Waits::fresh) {
      const Clock::time_point until = drain.FreshUntil();
      if (!deadline || *deadline > until) deadline = until;
    }
    // Counted as waiting before it is let go, so that the worker that takes it next always
    // counts down a wait already counted.
    CountIdle(options, 1);
    std::uint64_t expect = word(generation, busy);
    if (!slot.word.compare_exchange_strong(expect, word(generation, parked),
                                           std::memory_order_acq_rel)) {
      // Bytes came while it was served: what they are is for this worker to find out.
      slot.word.store(word(generation, busy), std::memory_order_relaxed);
      CountIdle(options, -1);
      return Parking::again;
    }
    slot.waits = waits;
    if (waits == Waits::idle) slot.idleSince = slot.conn.since;
    earliest = shard.heap.Set(&slot, deadline);
  }
  if (earliest && deadline->time_since_epoch().count() < timer.nextLook.load()) timer.Poke();
  return Parking::parked;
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
  watchFailed.Print("http: epoll_ctl: " + std::system_category().message(errno));
  CountIdle(options, -1);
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
    slot.waits = Waits::fresh;
    slot.word.store(word(generation + 1, freeSlot), std::memory_order_release);
    ::close(fd);
  }
  std::lock_guard<std::mutex> lock(openMutex);
  if (--open == 0) allClosed.notify_all();
}

}  // namespace platform::server::detail
