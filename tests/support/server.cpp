/*
 * Runs a server on its own thread and carries the error text of Serve back to the thread that
 * stops it.
 */
#include "support/server.h"

#include <gtest/gtest.h>

#include <utility>

namespace tests::support {

RunningServer::RunningServer(platform::http::Handler handler, platform::server::Options options,
                             std::string_view address)
    : server_(std::move(handler), options), failure_(server_.Listen(address).error()) {
  if (failure_.empty()) serving_ = std::thread([this] { served_ = server_.Serve().error(); });
}

RunningServer::~RunningServer() {
  if (std::string served = Stop(); !served.empty()) ADD_FAILURE() << "Serve ended: " << served;
}

std::string RunningServer::Stop() {
  if (serving_.joinable()) {
    server_.Shutdown();
    // Joining makes the write to served_ visible before it is read below.
    serving_.join();
  }
  return served_;
}

}  // namespace tests::support
