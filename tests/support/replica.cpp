/*
 * Runs one generation of a program after another on a port chosen once, in the constructor. Each
 * Start passes the same settings to a fresh Process and learns the admin port from its log; Stop
 * ends that process and judges its exit status and log. The object holding the port outlives the
 * generations, so a restart keeps the number.
 */
#include "support/replica.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "support/service.h"

namespace tests::support {

namespace {

using platform::result::Fail;

// A generation's start and drain, bounded: the database check at start-up may wait up to its
// own limit, and the drain up to the grace period the tests give it.
constexpr std::chrono::seconds startBound(60);
constexpr std::chrono::seconds stopBound(60);

}  // namespace

Replica::Replica(std::string program, Listening listening, std::vector<std::string> settings)
    : program_(std::move(program)),
      settings_(std::move(settings)),
      devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
  if (listening == Listening::heldSocket) {
    holder_ = std::make_unique<SocketHolder>();
    port_ = holder_->Port();
  } else {
    ownPort_ = std::make_unique<HeldPort>();
    port_ = ownPort_->Port();
    // Appended after the caller's settings because a later entry wins in Process::Start.
    settings_.push_back("TALVERO_PORT=" + std::to_string(port_));
  }
  settings_.push_back("TALVERO_ADMIN_ADDR=127.0.0.1:0");
}

Replica::~Replica() {
  if (running_) running_->Stop();
  if (devNull_ >= 0) ::close(devNull_);
}

platform::result::Status Replica::Start() {
  if (running_) return Fail("a generation runs already");
  running_ = std::make_unique<Process>();
  running_->SetStdout(devNull_);
  auto started = holder_ ? holder_->Start(*running_, program_, settings_)
                         : running_->Start(program_, {}, settings_);
  if (!started) {
    running_.reset();
    return started;
  }
  adminPort_ = tests::support::AdminPort(*running_);
  // The process stays in running_ here, so another Start is refused until Stop has ended it.
  if (adminPort_ < 0)
    return Fail("replica on port " + std::to_string(port_) + " not ready; its log:\n" +
                running_->Stderr());
  return {};
}

platform::result::Status Replica::Stop() {
  if (!running_) return Fail("no generation runs");
  // Emptied before any check, so that Start is possible again even when this Stop fails.
  std::unique_ptr<Process> ending = std::move(running_);
  ::kill(ending->Pid(), SIGTERM);
  const std::string which = "replica on port " + std::to_string(port_);
  if (!ending->Wait(stopBound)) {
    ending->Stop();
    return Fail(which + " did not end after SIGTERM; its log:\n" + ending->Stderr());
  }
  // Wait has reaped the process and joined its reader, so the log is complete. Death by signal 11
  // would show as status 139 (128 + 11).
  const std::string log = ending->Stderr();
  if (ending->ExitCode() != 0 ||
      log.find("shutdown: done; 0 requests cut\n") == std::string::npos) {
    return Fail(which + " ended with status " + std::to_string(ending->ExitCode()) +
                "; its log:\n" + log);
  }
  if (std::string reports = SanitizerReports(log); !reports.empty()) {
    return Fail(which + ": sanitizer report:\n" + reports);
  }
  return {};
}

platform::result::Status Replica::Restart() {
  if (auto stopped = Stop(); !stopped) return stopped;
  return Start();
}

}  // namespace tests::support
