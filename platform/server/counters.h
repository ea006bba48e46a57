// What the server records into the process's metrics (platform/metrics): requests by method,
// status and duration, requests in flight and those shed, connections waiting or being
// served, and worker threads. Each call records into the calling thread's own cells, without a
// lock, and does nothing for a server whose Options say it is not counted.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/server/limits.h"
#include "platform/server/server.h"

namespace platform::server::detail {

// One request from its whole header to its answer: in flight while the object lives, and
// counted by method, status and duration once Answered.
class RequestCount {
 public:
  RequestCount(const Options& options, std::string_view method);
  ~RequestCount();
  RequestCount(const RequestCount&) = delete;
  RequestCount& operator=(const RequestCount&) = delete;

  // The answer, with `status`, has been sent.
  void Answered(int status);

 private:
  bool counted_;
  Clock::time_point start_;
  std::size_t method_ = 0;
};

// A connection starts (+1) or stops (-1) waiting for bytes in the pool's sets.
void CountIdle(const Options& options, int delta);
// A worker starts (+1) or stops (-1) serving a connection.
void CountBusy(const Options& options, int delta);
// A worker thread starts (+1) or ends (-1).
void CountWorker(const Options& options, int delta);
// A request is answered at once past Options::maxInFlight, never handled.
void CountShed(const Options& options);

}  // namespace platform::server::detail
