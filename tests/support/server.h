// A platform::server::Server running for a test: it listens on a free loopback port (port 0)
// and serves on a thread of its own from construction until Stop, which the destructor calls.
// Connections are accepted from the moment the constructor returns, as the listener is open by
// then. Made and destroyed by one thread; Stop may also run on another while the owner waits.
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "platform/http/http.h"
#include "platform/server/server.h"

namespace tests::support {

class RunningServer {
 public:
  // Listens on `address` and starts serving with `handler`. See Ready.
  explicit RunningServer(platform::http::Handler handler, platform::server::Options options = {},
                         std::string_view address = "127.0.0.1:0");
  // Stops the server; a Serve that ended with an error fails the running test.
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // True once it listens; otherwise Failure holds the listen error.
  bool Ready() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  int Port() const { return server_.Port(); }
  // The server itself, for a test that drains it.
  platform::server::Server& Server() { return server_; }

  // Shuts the server down, which closes every connection, and joins the serving thread.
  // Returns the message of Serve's failure: "" after a clean shutdown. Safe to call again.
  std::string Stop();

 private:
  platform::server::Server server_;
  std::string failure_;
  std::string served_;  // the message of Serve's failure, "" when it succeeded
  std::thread serving_;
};

}  // namespace tests::support
