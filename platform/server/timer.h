// The timer thread's state, and its act on a shard's parked connections: expiring those whose
// deadline has passed (its loop and its look for stuck workers are Pool::Impl::watch and
// unstick, as they need the pool's threads). Private to package server; Timer's flags are
// guarded by its mutex, its atomics read by any thread; Expire and ExpireDue take or need the
// shard's mutex, from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/server/limits.h"
#include "platform/server/shard.h"
#include "platform/server/slot.h"

namespace platform::server::detail {

struct Timer {
  std::mutex mutex;  // guards dirty, stop
  std::condition_variable wake;
  bool dirty = false;  // a shard's earliest deadline changed, or ticking began
  bool stop = false;
  // The timer looks for stuck workers every stuckCheck; workers set it, and tell the timer,
  // when they take an event while it is off.
  std::atomic<bool> ticking{false};
  // When the timer next looks; the largest value while it looks, so that every change then
  // makes it look again.
  std::atomic<std::int64_t> nextLook{std::numeric_limits<std::int64_t>::max()};
  std::thread thread;

  // Makes the timer look again at once.
  void Poke();
};

// Expires every parked connection of `shard` whose deadline has passed, and takes out of the
// heap every entry whose deadline has passed; returns the earliest deadline left. A connection
// whose whole next request has arrived is not expired: it waits only for a worker of the
// shard, all of them busy, and is looked at again `arrivedLook` later. While `draining`, so is
// an idle one on which any byte has arrived: the drain closes only the kept connections that
// sent nothing. Takes the shard's mutex.
Deadline ExpireDue(Shard& shard, bool draining, Clock::duration arrivedLook = requestArrivedLook);

// Whether the parked `slot` holds nothing of a request here and its socket holds a whole
// header block, found without reading it off. Caller holds the slot's shard mutex.
bool RequestArrived(const Slot& slot);

// Marks the parked `slot` expired and shuts its socket's reading side, so that the worker that
// takes the event closes it; false when the slot is no longer as `current` says. Caller holds
// the slot's shard mutex.
bool Expire(Slot& slot, std::uint64_t current);

}  // namespace platform::server::detail
