// The signals' thread and the steps of the shutdown it begins: the first signal's hooks, the
// delay and the drain's start on that thread, the wait for the requests in flight on main's.
#include "platform/lifecycle/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/log/log.h"

namespace platform::lifecycle {

namespace {

// Where the process stands: a stop signal means something else in each.
enum class Phase { starting, serving, draining, done };

struct State {
  std::mutex mutex;  // guards everything below
  std::condition_variable began;
  Phase phase = Phase::starting;
  bool drainBegun = false;  // the shutdown's first step is over and its line logged
  server::Server* server = nullptr;
  std::vector<std::function<void()>> hooks;
  std::vector<std::function<void()>> endHooks;  // run once the drain is over
};

State& state() {
  static State* made = new State;  // never destroyed: the signal thread uses it to the end
  return *made;
}

// Written by Start, before any other thread runs.
sigset_t takenSignals;  // the stop signals and SIGHUP
std::chrono::seconds grace = DefaultGrace;
std::chrono::seconds delay{0};
std::optional<int> handedOver;  // the listening socket handed over at start

// "1 request", "3 requests".
std::string requests(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " request" : " requests");
}

// Writes what is queued for standard output and the log, then ends the process. No static
// destructors run: workers may still be serving a request that was cut.
[[noreturn]] void exitFlushed(int status) {
  platform::fmt::Flush();
  platform::log::Flush();
  std::_Exit(status);
}

// Ends the process as `signal` would have without this package.
[[noreturn]] void endBy(int signal) {
  platform::log::Flush();
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // a signal whose default is not to end the process: none of ours
}

void ignoreHangUp() { platform::log::Print("signal: SIGHUP ignored; there is nothing to reload"); }

// A stop signal while the shutdown runs: the requests still in flight are cut.
[[noreturn]] void endBySecondSignal(server::Server& server) {
  platform::log::Print("shutdown: done; " + requests(server.InFlight()) +
                       " cut by a second signal");
  exitFlushed(1);
}

// Waits for `delay` to pass, taking SIGHUP meanwhile; false when a stop signal came first.
bool waitOutDelay() {
  // Bounded so that the clock's sum cannot overflow; a century is as good as for ever.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::seconds>(delay, std::chrono::hours(24 * 365 * 100));
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
    const int signal = ::sigtimedwait(&takenSignals, nullptr, &wait);
    if (signal == SIGHUP) {
      ignoreHangUp();
    } else if (signal > 0) {
      return false;
    } else if (errno == EAGAIN) {
      return true;
    }
  }
}

// The first stop signal while serving: the hooks, the delay, then the server's first step of the
// drain.
void beginShutdown(State& s, std::unique_lock<std::mutex>& lock) {
  s.phase = Phase::draining;
  server::Server* server = s.server;
  const std::vector<std::function<void()>> hooks = s.hooks;
  lock.unlock();
  for (const auto& hook : hooks) hook();
  if (delay.count() > 0) {
    platform::log::Print("shutdown: answering with Connection: close for " +
                         std::to_string(delay.count()) + "s before stopping");
    server->BeginLameDuck();
    if (!waitOutDelay()) endBySecondSignal(*server);
  }
  const std::size_t inFlight = server->BeginDrain();
  platform::log::Print("shutdown: stopping; " + requests(inFlight) + " in flight");
  lock.lock();
  s.drainBegun = true;
  s.began.notify_all();
}

void takeSignals() {
  State& s = state();
  for (;;) {
    int signal = 0;
    if (::sigwait(&takenSignals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      ignoreHangUp();
      continue;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    switch (s.phase) {
      case Phase::starting:
        lock.unlock();
        endBy(signal);
      case Phase::serving:
        beginShutdown(s, lock);
        break;
      case Phase::draining: {
        server::Server* server = s.server;
        lock.unlock();
        endBySecondSignal(*server);
      }
      case Phase::done:
        break;  // the process is ending already
    }
  }
}

// From the moment its socket listens, the server is what a stop signal drains: connections may
// already wait for it, and whoever started the service may already have read that it listens.
void listening(server::Server& server) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.phase != Phase::starting) return;
  s.server = &server;
  s.phase = Phase::serving;
}

}  // namespace

void Refuse(std::string_view line) {
  platform::fmt::WriteAll(STDERR_FILENO, platform::log::Marked(platform::log::Priority::error,
                                                               std::string(line) + "\n"));
  // The exit hooks write what the output writers hold, if they have started.
  std::exit(1);
}

void Start() {
  grace = Checked(ShutdownTimeout.Read());
  delay = Checked(ShutdownDelay.Read());
  // Looked for while no other thread can read the environment it changes.
  auto handed = server::ActivatedSocket();
  if (!handed) platform::log::Fatal(handed.error());
  handedOver = *handed;
  sigemptyset(&takenSignals);
  sigaddset(&takenSignals, SIGTERM);
  // Taken so that it never ends the process, as its default would: nothing here reloads.
  sigaddset(&takenSignals, SIGHUP);
  struct sigaction interrupt {};
  if (::sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_IGN) {
    sigaddset(&takenSignals, SIGINT);
  }
  ::pthread_sigmask(SIG_BLOCK, &takenSignals, nullptr);
  try {
    std::thread(takeSignals).detach();
  } catch (const std::system_error& e) {
    // The process is at its limit of tasks before it serves: nothing could stop it cleanly.
    platform::log::Fatal(std::string("cannot start the signal thread: ") + e.what());
  }
}

void OnShutdownBegin(std::function<void()> hook) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.phase == Phase::starting || s.phase == Phase::serving) {
    s.hooks.push_back(std::move(hook));
    return;
  }
  lock.unlock();
  hook();  // the shutdown began before the hook was added: it is told at once
}

void OnShutdownEnd(std::function<void()> hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.endHooks.push_back(std::move(hook));
}

void Listen(server::Server& server, int port) {
  if (handedOver) {
    if (auto listened = server.ListenOn(*handedOver); !listened) {
      platform::log::Fatal(listened.error());
    }
    listening(server);
    platform::log::Print("listening on " + server.Address() + ", a socket handed over at start");
    return;
  }
  if (auto listened = server.Listen(":" + std::to_string(port)); !listened) {
    platform::log::Fatal(listened.error());
  }
  listening(server);
  // Port 0 lets the system pick a free one; this line tells it to whoever started the service.
  if (port == 0) platform::log::Print("listening on :" + std::to_string(server.Port()));
}

void Serve(server::Server& server) {
  State& s = state();
  listening(server);  // a server whose listener was opened elsewhere
  const result::Status served = server.Serve();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.phase == Phase::serving) {
    // Serving ended by itself: no shutdown began.
    s.phase = Phase::done;
    lock.unlock();
    platform::log::Fatal(served ? "http: Server closed" : served.error());
  }
  s.began.wait(lock, [&s] { return s.drainBegun; });
  lock.unlock();
  const std::size_t cut = server.Drain(grace);
  lock.lock();
  s.phase = Phase::done;
  const std::vector<std::function<void()>> endHooks = s.endHooks;
  lock.unlock();
  // The server itself is not destroyed: after a drain that cut, its handlers may still run.
  for (const auto& hook : endHooks) hook();
  if (cut == 0) {
    platform::log::Print("shutdown: done; 0 requests cut");
    exitFlushed(0);
  }
  platform::log::Print("shutdown: done; " + requests(cut) + " cut when the grace period of " +
                       std::to_string(grace.count()) + "s ended");
  exitFlushed(1);
}

}  // namespace platform::lifecycle
