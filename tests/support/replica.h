// One replica of talvero-api for rollout tests: the real binary, either on a port of its own
// (held for it between its runs, so that a restart finds it free) or on a socket that a
// SocketHolder keeps across restarts, restarted one generation after another on the same
// port. Each generation's readiness is the line its admin listener logs once the service's
// port is open. Made, used and destroyed by one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/result/result.h"
#include "support/holder.h"
#include "support/ports.h"
#include "support/process.h"

namespace tests::support {

// Where a replica listens.
enum class Listening {
  ownPort,     // it binds TALVERO_PORT itself: while it restarts, connecting is refused
  heldSocket,  // it is handed the socket of a SocketHolder: while it restarts, connections queue
};

class Replica {
 public:
  // A replica of the binary `program` with the settings `settings` ("NAME=value"; the port
  // and the admin address are its own). Throws std::runtime_error when no port can be had.
  Replica(std::string program, Listening listening, std::vector<std::string> settings);
  // Stops the generation that runs, if any.
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  int Port() const { return port_; }
  // The admin listener's port of the generation that runs.
  int AdminPort() const { return adminPort_; }
  // Starts a generation and waits until it is ready; fails with its log when it is not.
  platform::result::Status Start();
  // Sends SIGTERM and waits for the generation to end; fails unless it exits with status 0
  // after a drain that cut nothing, with no sanitizer report.
  platform::result::Status Stop();
  // Stop, then Start.
  platform::result::Status Restart();

 private:
  std::string program_;
  std::vector<std::string> settings_;
  std::unique_ptr<HeldPort> ownPort_;     // with Listening::ownPort
  std::unique_ptr<SocketHolder> holder_;  // with Listening::heldSocket
  int port_ = 0;
  int adminPort_ = -1;
  int devNull_ = -1;  // the standard output of every generation: its prints are not read
  std::unique_ptr<Process> running_;
};

}  // namespace tests::support
