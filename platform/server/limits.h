// The server's clock and its fixed bounds of size and time, gathered so that every rule the
// sources keep reads in one place (the settings' own limits are in Options, FreshGrace is
// public). Private to package server; constants and a clock reading, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::server::detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // nullopt: wait as long as it takes

// The clock's reading as a plain number, for the atomics that hold a time.
inline std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// How much of an unread request body the server reads past to keep the connection; a bigger
// rest costs more than a new connection would (response.cpp).
constexpr std::size_t maxDrainBytes = 256 << 10;

// Largest chunk-size line, or trailer block, held while waiting for its end. Beast sets no bound
// of its own there (request.cpp).
constexpr std::size_t maxChunkMetaBytes = 64 << 10;

// How long a closing connection reads on after our FIN: long enough for the peer to read our
// last bytes before the close could reset the connection (deadlines.h).
constexpr std::chrono::milliseconds closeLinger(500);

// A worker that has served one request for longer than this, and sleeps, counts as stuck in
// its handler (a wait it did not announce with a BlockingScope), and no longer as the one
// sharing its shard's core (timer.cpp).
constexpr std::chrono::milliseconds stuckAfter(10);

// How often the timer looks for stuck workers while requests are being served, and for how many
// looks in a row that find no worker busy it goes on before it waits to be told again
// (timer.cpp).
constexpr std::chrono::milliseconds stuckCheck(5);
constexpr int quietLooks = 20;

// After the system refuses a worker thread, the least time before the pool asks for one again:
// threads come back only as others end, and each shard's look would otherwise ask at once
// (workers.cpp).
constexpr std::chrono::milliseconds refusedRetry(20);

// The least time between two spares ending, since each ending thread makes the kernel flush
// every core's view of the process's memory (workers.cpp).
constexpr std::chrono::milliseconds retireGap(20);

// A connection whose time is up while its whole next request has arrived and every worker of its
// shard is busy is not closed: it is looked at again this often until a worker takes it
// (timer.cpp). Its time limits a slow client, not a busy server.
constexpr std::chrono::milliseconds requestArrivedLook(1000);

// How many connections the drain takes from the listener's queue before it closes the listener
// (server.cpp): more than any queue holds, so that only a stream of new connections that never
// lets the queue empty meets the bound.
constexpr std::size_t maxQueuedAtDrain = 1 << 16;

// How long the drain waits, once new handshakes are refused on a listener the server bound itself
// (server.cpp), for one already under way to complete before it closes the listener: a client
// whose handshake is answered takes itself for connected and sends, and the close would reset
// it. One round trip of the network between the server and its clients is enough; this allows
// for a slow one.
constexpr std::chrono::milliseconds handshakeSettle(50);

// How much of a waiting connection's unread bytes that look searches for the header's end.
constexpr std::size_t arrivedLookBytes = 64 << 10;

// A shard whose workers blocked this recently keeps the workers that come back from serving in
// its epoll set rather than on the bench: its next request is likely to block too, and a worker
// already waiting takes the request after it with no hand-off between threads (workers.cpp).
constexpr std::chrono::milliseconds blockedLately(1000);

}  // namespace platform::server::detail
