/// \file
/// The process's start and orderly stop around its one server: the listener (a socket handed
/// over at start, else the configured port) and the stop signals. SIGTERM and SIGINT are taken
/// by a thread of their own with sigwait, never by a signal handler, so that nothing runs in a
/// signal's context. The first stop signal while the server serves begins the shutdown: the
/// hooks run, the server stops accepting and drains within the grace period
/// (TALVERO_SHUTDOWN_TIMEOUT), the end hooks run, and the process exits with status 0 when every
/// request in flight was answered, 1 when some were cut. A second stop signal meanwhile ends the
/// process at once with status 1. A stop signal before the listener opened ends the process as the
/// signal would; from the moment it listens (before Serve is reached), a stop signal drains. One
/// per process: Start, Listen, OnShutdownEnd and Serve are called from main's thread,
/// OnShutdownBegin from any.
#pragma once

#include <chrono>
#include <functional>

#include "platform/server/server.h"

namespace platform::lifecycle {

/// The grace period when TALVERO_SHUTDOWN_TIMEOUT is not set.
inline constexpr std::chrono::seconds DefaultGrace(30);

/// Reads and checks TALVERO_SHUTDOWN_TIMEOUT (fatal when it does not parse) and the socket
/// handed over at start, if any (see server::ActivatedSocket; fatal when it is not one listening
/// TCP socket), blocks the stop signals and starts the thread that waits for them. Called first
/// in main, before any other thread starts: threads take the blocked signals from the thread
/// that starts them, and the environment changes. SIGINT is left alone when the process started
/// with it ignored, as a background job does.
void Start();

/// Adds `hook` to what runs when the shutdown begins, before the listener closes, in the order
/// added; on the signal thread, so it must be quick and must not wait for requests. A hook added
/// once the shutdown has begun runs at once, on the calling thread.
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
