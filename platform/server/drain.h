// The stop's state, which answers read to end their connection and parking workers read to sort
// the connections the drain did not, and the rule by which the drain counts the requests in
// flight. Private to package server; the state is atomics, each written once (by
// Pool::BeginLameDuck or Pool::BeginDrain) and read by any thread;
// RequestInFlight is called under the slot's shard mutex, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/server/limits.h"
#include "platform/server/slot.h"

namespace platform::server::detail {

struct DrainState {
  // Every answer from now on ends its connection (Conn::Stopping): set by the lame duck, and by
  // BeginDrain before `draining`.
  std::atomic<bool> stopping{false};
  // Set once by BeginDrain, before it looks at any shard; read by parking workers under their
  // shard's mutex, so that each connection is sorted either by the drain or by its worker.
  std::atomic<bool> draining{false};
  // The latest deadline of a fresh connection while draining, in Clock ticks; written before
  // `draining`.
  std::atomic<std::int64_t> freshUntil{0};

  // freshUntil as a time.
  Clock::time_point FreshUntil() const {
    return Clock::time_point{Clock::duration(freshUntil.load())};
  }
};

// Whether the connection of `slot` carries a request in flight: one being served (a closing
// connection's end is none), received in part, or arrived and not taken by a worker yet. Caller
// holds the slot's shard mutex.
bool RequestInFlight(const Slot& slot);

}  // namespace platform::server::detail
