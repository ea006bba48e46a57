// A listening socket on 127.0.0.1 that the test holds for a service it starts and restarts on
// it: each start hands the socket over as descriptor 3 (LISTEN_FDS=1, LISTEN_PID the child's
// pid), so that connections which come while no service runs wait in the socket's queue
// instead of being refused, as with a socket unit per replica. Made, used and destroyed by one
// thread.
#pragma once

#include <string>
#include <vector>

#include "platform/result/result.h"
#include "support/process.h"

namespace tests::support {

class SocketHolder {
 public:
  // Binds a free port of 127.0.0.1 and listens on it. Throws std::runtime_error naming the
  // failed call.
  SocketHolder();
  // Closes the socket: connections still queued are reset.
  ~SocketHolder();
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;

  int Port() const { return port_; }
  // Starts `program` in `child` with the settings `env` ("NAME=value") and the socket handed
  // over; fails with what went wrong.
  platform::result::Status Start(Process& child, const std::string& program,
                                 const std::vector<std::string>& env);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tests::support
