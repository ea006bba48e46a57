#include "core/admin/admin.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/database/database.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/text/text.h"
#include "platform/version/version.h"

namespace core::admin {

namespace {

namespace http = platform::http;

std::atomic<bool> shuttingDown{false};

// What /readyz runs: set by main's thread before the listener serves, read by its thread.
struct Checks {
  std::mutex mutex;
  std::vector<ReadinessCheck> list{DatabaseCheck()};
};

Checks& checks() {
  static Checks* const c = new Checks;
  return *c;
}

// The line of the first check that fails, "" when none does. The list is copied so that no
// check runs under the lock.
std::string firstFailure() {
  std::vector<ReadinessCheck> list;
  {
    std::lock_guard<std::mutex> lock(checks().mutex);
    list = checks().list;
  }
  for (const ReadinessCheck& c : list) {
    const platform::result::Status passed = c.check();
    if (passed) continue;
    return passed.error().empty() ? c.name : c.name + ": " + passed.error();
  }
  return "";
}

const platform::metrics::SetGauge buildInfo(
    "talvero_build_info", "The release number and the source revision of this build; always 1.",
    {{"version", std::string(platform::version::Number())},
     {"revision", std::string(platform::version::Revision())}},
    1);

// The process's own state on the same page, as every exporter gives it.
[[maybe_unused]] const bool processFamilies = (platform::metrics::AddProcessFamilies(), true);

// A one-line plain-text answer.
void answer(http::ResponseWriter& w, int status, std::string_view line) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(std::string(line) + "\n");
}

// Why the service should get no traffic now, "" when it should. A shutdown comes first: it is
// what changed last.
std::string notReady() {
  if (shuttingDown.load()) return "shutting down";
  return firstFailure();
}

void serveMetrics(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", std::string(platform::metrics::ContentType));
  w.Header().Set("Cache-Control", "no-store");
  w.Write(platform::metrics::Text());
}

// The address as the log line shows it, with the port the listener took.
std::string shown(const std::string& address, int port) {
  auto split = platform::text::SplitHostPort(address);
  std::string host = split ? split->host : "";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace

Listener::~Listener() { Stop(); }

platform::result::Status Listener::Listen(const std::string& address) {
  address_ = address;
  if (address_.empty()) return {};
  platform::server::Options options;
  options.readHeaderTimeout = std::chrono::seconds(10);
  options.idleTimeout = std::chrono::minutes(1);
  options.writeTimeout = std::chrono::minutes(1);
  options.counted = false;
  options.standingWorkers = 1;
  // Its few quick requests need no more, and the service's room for threads counts on it.
  options.maxWorkers = 2;
  server_ = std::make_unique<platform::server::Server>(Handle, options);
  if (auto listened = server_->Listen(address_); !listened) {
    server_.reset();
    return platform::result::Fail(platform::env::Variable(Address.name) + ": " + listened.error());
  }
  return {};
}

void Listener::Start() {
  if (!server_ || serving_.joinable()) return;
  platform::log::Print("admin: serving /healthz, /readyz and /metrics on " +
                       shown(address_, server_->Port()));
  try {
    serving_ = std::thread([server = server_.get()] {
      if (auto served = server->Serve(); !served)
        platform::log::Print(platform::log::Priority::error, "admin: " + served.error());
    });
  } catch (const std::system_error& e) {
    // At the process's limit of tasks before it serves: health checks would find no one.
    platform::log::Fatal(std::string("admin: cannot start its thread: ") + e.what());
  }
}

void Listener::Stop() {
  if (!server_) return;
  server_->Shutdown();
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

void Listener::StartWithShutdown() {
  platform::lifecycle::OnShutdownBegin(MarkShuttingDown);
  platform::lifecycle::OnShutdownEnd([this] { Stop(); });
  Start();
}

int Listener::Port() const { return server_ ? server_->Port() : 0; }

ReadinessCheck DatabaseCheck() {
  return {"database unreachable", []() -> platform::result::Status {
            if (core::database::IsConnected) return {};
            return platform::result::Fail(core::database::Error);
          }};
}

void SetReadinessChecks(std::vector<ReadinessCheck> list) {
  std::lock_guard<std::mutex> lock(checks().mutex);
  checks().list = std::move(list);
}

void AddReadinessCheck(ReadinessCheck check) {
  std::lock_guard<std::mutex> lock(checks().mutex);
  checks().list.push_back(std::move(check));
}

void MarkShuttingDown() { shuttingDown.store(true); }

void Handle(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.path;
  if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
    http::Error(w, "404 page not found", 404);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    http::Error(w, "method not allowed", 405);
    return;
  }
  if (path == "/healthz") {
    answer(w, 200, "ok");
  } else if (path == "/readyz") {
    const std::string reason = notReady();
    answer(w, reason.empty() ? 200 : 503, reason.empty() ? "ok" : reason);
  } else {
    serveMetrics(w);
  }
}

}  // namespace core::admin
