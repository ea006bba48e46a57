// One accepted connection: its socket, the bytes received and not used yet, what it waits for
// between wake-ups, and the serving of the requests that have arrived on it. Private to package
// server; a Conn belongs to the one thread that holds its slot busy (between requests, to no
// thread), so it is not safe from many threads; HasArrived may be called from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/server/limits.h"
#include "platform/server/server.h"

namespace platform::server::detail {

enum class ReadStatus { data, eof, timeout, failed };

// What a connection waits for between wake-ups: the rest of a request header (its time runs
// from the first byte, or from the accept), the first byte of the next request, or the peer's
// end of stream after our own (the close linger).
enum class Phase { header, idle, linger };

// How far the bytes held have been checked for the end of the header block, so that a header
// arriving in pieces is scanned once.
struct HeaderScan {
  std::size_t lineStart = 0;
  std::size_t searched = 0;
  std::size_t stray = 0;  // CR/LF skipped after a POST body
};

// One accepted TCP connection (a non-blocking socket) and the bytes received but not yet used.
// A Conn is served by one thread at a time; between requests it waits in the pool's set
// without a thread.
class Conn {
 public:
  // Starts serving the connected, non-blocking socket `fd`, whose peer has `writeTimeout` to
  // take each piece written to it; `stopping` tells, for the life of the connection, whether
  // the server is stopping (its lame duck or its drain).
  void Open(int fd, std::string remoteAddr, Clock::time_point accepted,
            std::chrono::milliseconds writeTimeout, const std::atomic<bool>& stopping);
  // Forgets the connection and frees its buffers; the owner closes the descriptor.
  void Reset();

  // Appends to `in` what arrives, waiting until `deadline` at most.
  ReadStatus ReadSome(Deadline deadline);
  // Appends what has arrived already; `timeout` when nothing has.
  ReadStatus ReadNow() { return ReadSome(Clock::time_point{}); }
  // Sends all of `data`; false once the peer is gone, or has not taken it within the write
  // time-out.
  bool WriteAll(std::string_view data);
  // Sends FIN and starts the close linger: what the peer still sends is read and dropped for a
  // while, so that the close does not reset the connection before the peer has read our last
  // bytes.
  void CloseWrite();
  // Drops what the lingering peer has sent; false once its stream has ended.
  bool DiscardArrived();

  int Fd() const { return fd_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool WriteFailed() const { return writeFailed_; }
  // Whether the last read took everything the socket held.
  bool Drained() const { return drained_; }
  // Whether the server is stopping: every answer then ends its connection.
  bool Stopping() const { return stopping_ != nullptr && stopping_->load(); }

  std::string in;               // received and not consumed yet
  HeaderScan scan;              // progress through `in` towards the end of the header
  Phase phase = Phase::header;  // what the connection waits for
  Clock::time_point since;      // when the current phase began
  bool afterPost = false;       // the last request was a POST

 private:
  int fd_ = -1;
  std::string remoteAddr_;
  std::chrono::milliseconds writeTimeout_{0};
  bool writeFailed_ = false;
  bool drained_ = false;
  const std::atomic<bool>* stopping_ = nullptr;
};

// Whether bytes (not just the end of the stream) wait unread on the socket `fd`.
bool HasArrived(int fd);

// What a connection needs once its thread has served what arrived.
enum class Next { wait, linger, close };

// The requests a pool's handler is running, counted only while Options::maxInFlight bounds
// them, so that an unbounded server pays nothing for it.
using Handling = std::atomic<std::size_t>;

// Serves the requests whose header has arrived on `conn`, one after another, each past
// options.maxInFlight of `handling` answered at once instead. Returns `wait` when the
// connection is to wait for more bytes (in `conn.phase`), `linger` when it is to be closed
// after the linger, `close` when it is to be closed at once.
Next ServeArrived(Conn& conn, const http::Handler& handler, const Options& options,
                  Handling& handling);

// A lingering connection got bytes or its end: `close` once the peer's stream has ended.
Next LingerArrived(Conn& conn);

}  // namespace platform::server::detail
