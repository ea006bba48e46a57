/// \file
/// The process's start and orderly stop around its one server: the listener (a socket handed
/// over at start, else the configured port) and the signals. SIGTERM, SIGINT and SIGHUP are
/// taken by a thread of their own with sigwait, never by a signal handler, so that nothing runs
/// in a signal's context. The first stop signal (SIGTERM, SIGINT) while the server serves begins
/// the shutdown: the hooks run; for TALVERO_SHUTDOWN_DELAY, when set, the server goes on serving
/// with every answer ending its connection (server::Server::BeginLameDuck); then it stops
/// accepting and drains within the grace period (TALVERO_SHUTDOWN_TIMEOUT, from the drain's
/// start), the end hooks run, and the process exits with status 0 when every request in flight
/// was answered, 1 when some were cut. A second stop signal meanwhile ends the process at once
/// with status 1. A stop signal before the listener opened ends the process as the signal
/// would; from the moment it listens (before Serve is reached), a stop signal drains. SIGHUP is
/// logged and ignored: there is nothing to reload. One per process: Start, Listen, OnShutdownEnd
/// and Serve are called from main's thread, OnShutdownBegin from any.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/env/env.h"
#include "platform/result/result.h"
#include "platform/server/server.h"

namespace platform::lifecycle {

/// The grace period when TALVERO_SHUTDOWN_TIMEOUT is not set.
inline constexpr std::chrono::seconds DefaultGrace(30);

/// The grace period's setting.
inline constexpr env::Setting<env::Seconds> ShutdownTimeout{
    "TALVERO_SHUTDOWN_TIMEOUT",
    "seconds the shutdown after SIGTERM or SIGINT waits for the requests in flight before it "
    "cuts them",
    DefaultGrace};

/// The lame duck's setting: how long the shutdown answers with "Connection: close" before the
/// drain, so that a load balancer that has seen readiness turn 503 sends nothing more first.
inline constexpr env::Setting<env::SecondsOrZero> ShutdownDelay{
    "TALVERO_SHUTDOWN_DELAY",
    "seconds the shutdown after SIGTERM or SIGINT goes on serving, with readiness 503 and every "
    "answer closing its connection, before the drain",
    std::chrono::seconds(0)};

/// Ends the start of the process: writes `line` and a line feed on standard error as they
/// stand, not as a log line (the log may not have started), and exits with status 1. For a
/// setting that does not parse, whose line names the setting, never its value.
[[noreturn]] void Refuse(std::string_view line);

/// The value of a start-up step that can fail (reading a setting), or, when it failed, the end
/// of the start with the failure's message as its line (Refuse).
template <class T>
T Checked(result::Result<T> step) {
  if (!step) Refuse(step.error());
  return std::move(step).value();
}

/// As Checked, for a step with no value (a package's check of its own settings).
inline void Checked(const result::Status& step) {
  if (!step) Refuse(step.error());
}

/// Reads and checks ShutdownTimeout and ShutdownDelay (the start ends with the line of one that
/// does not parse, see Refuse) and the socket handed over at start, if any (see
/// server::ActivatedSocket; fatal when it is not one listening TCP socket), blocks the signals it
/// takes and starts the thread that waits for them. Called first in main, before any other thread
/// starts: threads take the blocked signals from the thread that starts them, and the environment
/// changes. SIGINT is left alone when the process started with it ignored, as a background job
/// does.
void Start();

/// Adds `hook` to what runs when the shutdown begins, before the delay and the listener's close,
/// in the order added; on the signal thread, so it must be quick and must not wait for requests. A
/// hook added once the shutdown has begun runs at once, on the calling thread.
void OnShutdownBegin(std::function<void()> hook);

/// Adds `hook` to what runs once the drain is over, whether or not it cut requests, before the
/// last line is logged and the process exits: on main's thread, in the order added, while a
/// further stop signal is ignored. For what serves beside the server until its drain ends (the
/// admin listener), to be stopped and joined there. Call before Serve.
void OnShutdownEnd(std::function<void()> hook);

/// Opens the listener of `server`: the socket handed over at start when there is one (`port`
/// is then not used; the log tells the socket's address), else every address on `port` (0 takes
/// a free port, which the log tells as "listening on :<port>"). A failure is fatal.
void Listen(server::Server& server, int port);

/// Serves on `server` until the shutdown, then ends the process as told above. A failure of
/// serving itself is fatal.
[[noreturn]] void Serve(server::Server& server);

}  // namespace platform::lifecycle
