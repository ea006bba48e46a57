// The pool: the connections between requests and the threads that serve them, as the listener
// and the server's stop and drain see it. Private to package server; Pool owns every accepted
// connection and every worker and timer thread; Start is called once, before the rest, and Add,
// Stop, BeginDrain, FinishDrain and InFlight may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/http.h"
#include "platform/result/result.h"
#include "platform/server/limits.h"
#include "platform/server/server.h"

namespace platform::server::detail {

// A connection waits in an epoll set without a thread; when bytes arrive, a worker takes it,
// serves what arrived and puts it back. There is a set per core, each with one worker sharing
// that core; a worker that blocks (a BlockingScope) or stays stuck in a long handler gets a
// spare beside it, so a blocked handler never stalls another connection; spare workers end when
// idle. Deadlines of waiting connections are kept by one timer thread. Its inside is
// Pool::Impl (scheduler.h); docs/server.md tells how its states move.
class Pool {
 public:
  Pool(const http::Handler& handler, const Options& options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Creates the epoll sets and starts the standing workers and the timer.
  result::Status Start();
  // Takes the accepted, non-blocking socket `fd`; its first header's time runs from `accepted`.
  // A pool that is stopping closes it at once.
  void Add(int fd, std::string remoteAddr, Clock::time_point accepted);
  // Closes every connection (waking the busy ones), waits until they are all closed and joins
  // every thread.
  void Stop();
  // Makes every answer from now on end its connection, as Server::BeginLameDuck tells.
  void BeginLameDuck();
  // Begins the drain, as Server::BeginDrain tells: idle connections are closed once idle for
  // drainIdleAfter, fresh ones get FreshGrace, every answer from now on ends its connection.
  // Returns the requests in flight. Called once.
  std::size_t BeginDrain();
  // Waits until every connection has closed or `deadline` passes, then shuts down every socket
  // still open without waiting for its worker. Returns the requests in flight it cut.
  std::size_t FinishDrain(Clock::time_point deadline);
  // The requests in flight now.
  std::size_t InFlight();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::server::detail
