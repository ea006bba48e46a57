/// \file
/// The admin listener: health, readiness and the metrics on an address of their own
/// (TALVERO_ADMIN_ADDR), apart from the application's route table, for whoever runs the service
/// (an orchestrator, a load balancer, a Prometheus server). Listen and Start run once, on the
/// main thread at start-up; Handle and MarkShuttingDown are safe from any thread.
#pragma once

#include <string>

#include "platform/env/env.h"
#include "platform/http/http.h"

namespace core::admin {

/// The admin listener's address setting; unset, there is no admin listener.
inline constexpr platform::env::Setting<platform::env::ListenAddress> Address{
    "TALVERO_ADMIN_ADDR",
    "address (host:port) of the health, readiness and metrics listener; port 0 takes a free "
    "one, an empty host every address",
    "", "off"};

/// Opens the admin listener on `address`, the value of Address as main read it; for "" does
/// nothing. An address that cannot be listened on ends the process with status 1 and a line
/// naming the setting. Call before the service's own port opens, so that such a failure comes
/// first.
void Listen(const std::string& address);

/// Serves the listener that Listen opened, from threads of its own, and logs "admin: serving
/// /healthz, /readyz and /metrics on <host>:<port>". Call once the service's own port is open
/// and the database check has run, so that readiness is never told before the service can be
/// reached. Does nothing when the listener is off.
void Start();

/// From now on readiness answers 503 "shutting down". Safe from any thread, and from a signal
/// handler.
void MarkShuttingDown();

/// Answers one request of the admin listener: GET or HEAD of /healthz (200 "ok"), /readyz (200
/// "ok", or 503 with the reason) and /metrics (the Prometheus text); 405 for another method on
/// those paths, 404 for any other path.
void Handle(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace core::admin
