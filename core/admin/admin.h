/// \file
/// The admin listener: health, readiness and the metrics on an address of their own
/// (TALVERO_ADMIN_ADDR), apart from the application's route table, for whoever runs the service
/// (an orchestrator, a load balancer, a Prometheus server). A Listener belongs to main's thread,
/// which opens, starts and stops it; Handle and MarkShuttingDown are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/env.h"
#include "platform/http/http.h"
#include "platform/result/result.h"
#include "platform/server/server.h"

namespace core::admin {

/// The admin listener's address setting; unset, there is no admin listener.
inline constexpr platform::env::Setting<platform::env::ListenAddress> Address{
    "TALVERO_ADMIN_ADDR",
    "address (host:port) of the health, readiness and metrics listener; port 0 takes a free "
    "one, an empty host every address",
    "", "off"};

/// The admin listener's server and the thread that serves it. It is off until Listen finds the
/// setting; Stop, or the destructor, closes it and joins every thread it runs.
class Listener {
 public:
  /// A listener that is off until Listen.
  Listener() = default;
  /// As Stop.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Opens the listener on `address`, the value of Address as main read it; for "" does
  /// nothing. An address that cannot be listened on is a failure whose line names the setting
  /// ("TALVERO_ADMIN_ADDR: listen tcp ..."), and the listener stays off. Call before the
  /// service's own port opens, so that such a failure comes first.
  platform::result::Status Listen(const std::string& address);

  /// Serves the listener that Listen opened, from a thread of its own, and logs "admin: serving
  /// /healthz, /readyz and /metrics on <host>:<port>". Call once the service's own port is open
  /// and the database check has run, so that readiness is never told before the service can be
  /// reached. Does nothing when the listener is off.
  void Start();

  /// Start, tied to the process's stop (platform/lifecycle): readiness answers "shutting down"
  /// the moment a shutdown begins, so that a load balancer stops sending first, and the listener
  /// answers all through the drain and is stopped once the drain is over. Call as Start, from
  /// main's thread once lifecycle's Listen has opened the service's port.
  void StartWithShutdown();

  /// Closes the listener and its connections and joins its threads: once it returns, the port
  /// refuses connections. Call once the service's drain is over, so that readiness answers
  /// "shutting down" all through it. Does nothing when the listener is off or stopped already.
  void Stop();

  /// The port the listener is bound to; 0 while it is off.
  int Port() const;

 private:
  std::unique_ptr<platform::server::Server> server_;
  std::string address_;  // as set
  std::thread serving_;
};

/// One readiness check of /readyz: whether the service may take traffic now.
struct ReadinessCheck {
  /// How a failure's line starts: "<name>: <reason>", or "<name>" alone for a failure whose
  /// message is empty.
  std::string name;
  /// Passes while the service may take traffic, else fails with the reason. It runs on the
  /// admin listener's thread at every /readyz, so it bounds its own wait (a database ping under
  /// the pool's time-outs) and is safe from any thread.
  std::function<platform::result::Status()> check;
};

/// The database check at start-up as a readiness check, "database unreachable": passes once
/// core::database's check has passed, else fails with its Error. The one check by default.
ReadinessCheck DatabaseCheck();

/// Makes `checks` what /readyz runs, in order, replacing the default (DatabaseCheck): the first
/// that fails answers 503 with its line; with none failing (or none set), 200 "ok". Call
/// before Start.
void SetReadinessChecks(std::vector<ReadinessCheck> checks);

/// Adds `check` after those /readyz runs already. Call before Start.
void AddReadinessCheck(ReadinessCheck check);

/// From now on readiness answers 503 "shutting down". Safe from any thread, and from a signal
/// handler.
void MarkShuttingDown();

/// Answers one request of the admin listener: GET or HEAD of /healthz (200 "ok"), /readyz (200
/// "ok", or 503 with "shutting down" or the line of the first readiness check that fails) and
/// /metrics (the Prometheus text); 405 for another method on those paths, 404 for any other path.
void Handle(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace core::admin
