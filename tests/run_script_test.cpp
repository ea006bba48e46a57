// The run command, scripts/run.sh, for real: the script itself on the binaries of this build
// (TALVERO_RUN_BINARIES spares it the set-up and the build), in a checkout of its own, a scratch
// directory whose scripts/ and tools/ are this checkout's. It starts MariaDB, the demo user-data
// service and the service; a second run in the same checkout refuses at once and leaves the first
// as it was; a stop signal, to the script or as Ctrl-C to its whole group, ends the service's
// drain first and then the rest, and nothing is left running or listening.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/command.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tests::support::Client;
using tests::support::Process;
using tests::support::ScratchDir;

// Up to then, a run reaches the state a case waits for; the start installs a MariaDB data
// directory first.
constexpr auto startBound = 120s;
constexpr auto stopBound = 60s;

// A checkout to run in: this one's scripts and tools, a .local of its own.
class Checkout {
 public:
  Checkout() {
    for (const char* part : {"scripts", "tools"}) {
      fs::create_directory_symlink(fs::path(TALVERO_SOURCE_DIR) / part, dir_.Path() / part);
    }
  }
  // A run that a failed case left behind could leave its database running: stop it before its
  // files go.
  ~Checkout() {
    tests::support::RunCommand("/bin/bash",
                               {(dir_.Path() / "scripts" / "mariadb-sandbox.sh").string(), "stop",
                                (Local() / "mariadb").string()},
                               {}, stopBound);
  }
  Checkout(const Checkout&) = delete;
  Checkout& operator=(const Checkout&) = delete;

  std::string Script() const { return (dir_.Path() / "scripts" / "run.sh").string(); }
  fs::path Local() const { return dir_.Path() / ".local"; }

 private:
  ScratchDir dir_;
};

// The settings of a run on this build's binaries: ports the system picks (the database's held
// for it here), and none of a deployment, so that it brings up its local default.
std::vector<std::string> runSettings(const tests::support::HeldPort& databasePort) {
  return {"TALVERO_RUN_BINARIES=" + fs::path(TALVERO_API_BINARY).parent_path().string(),
          "TALVERO_HOST=", "TALVERO_PORT=0",
          "TALVERO_DB_PORT=" + std::to_string(databasePort.Port()), "TALVERO_USER_DATA_PORT=0"};
}

// The number the first match of `pattern` in `text` captures, or none.
std::optional<int> captured(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  return std::stoi(m.str(1));
}

std::optional<int> servicePort(const std::string& err) {
  return captured(err, R"(\d{2}:\d{2}:\d{2} listening on :(\d+)\n)");
}

std::optional<int> userDataPort(const std::string& err) {
  return captured(err, R"(demo user-data service on 127\.0\.0\.1:(\d+)\.)");
}

// Whether `pid` runs: a process that has exited counts as gone, reaped or not.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// `pid` and all its descendants.
void collectTree(pid_t pid, std::set<pid_t>& into) {
  into.insert(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) collectTree(child, into);
  }
}

// The pid of the MariaDB server that the run started, from its pid file.
std::optional<pid_t> databasePid(const Checkout& checkout) {
  std::ifstream file(checkout.Local() / "mariadb" / "pid");
  pid_t pid = 0;
  if (!(file >> pid)) return std::nullopt;
  return pid;
}

bool answers(int port) {
  auto response = tests::support::RoundTripOnce(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  return response && response->status == 200;
}

bool refused(int port) { return !Client(port).Connected(); }

TEST(RunScript, OneRunPerCheckoutAndAStopSignalStopsEverythingInOrder) {
  ASSERT_EQ(fs::path(TALVERO_API_BINARY).parent_path(),
            fs::path(TALVERO_USER_DATA_BINARY).parent_path());
  Checkout checkout;
  tests::support::HeldPort databasePort;
  const struct {
    std::string name;
    bool toGroup;  // Ctrl-C: SIGINT to the script's whole process group, as a terminal sends it
    int signal;
  } stops[] = {
      {"SIGTERM to the script", false, SIGTERM},
      {"Ctrl-C", true, SIGINT},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    // In a process group of its own, as a command that a terminal runs in the foreground.
    Process first;
    ASSERT_EQ(first.Start("/usr/bin/setsid", {"bash", checkout.Script()}, runSettings(databasePort))
                  .error(),
              "");
    ASSERT_TRUE(first.WaitForOutput(
        [](const std::string&, const std::string& err) { return servicePort(err).has_value(); },
        startBound))
        << first.Stderr();
    const std::string started = first.Stderr();
    const int port = *servicePort(started);
    const std::optional<int> userData = userDataPort(started);
    ASSERT_TRUE(userData) << started;
    ASSERT_TRUE(answers(port));
    const std::optional<pid_t> database = databasePid(checkout);
    ASSERT_TRUE(database && running(*database));
    std::set<pid_t> left{*database};
    collectTree(first.Pid(), left);
    // The script, the user-data service and the service at least.
    EXPECT_GE(left.size(), 4u);

    // A second run, of either road, refuses at once and touches nothing of the first.
    for (const std::string host : {"", "127.0.0.1"}) {
      SCOPED_TRACE("TALVERO_HOST=" + host);
      auto env = runSettings(databasePort);
      env.push_back("TALVERO_HOST=" + host);
      Process second;
      ASSERT_EQ(second.Start("/bin/bash", {checkout.Script()}, env).error(), "");
      ASSERT_TRUE(second.Wait(stopBound)) << second.Stderr();
      EXPECT_EQ(second.ExitCode(), 1);
      EXPECT_EQ(second.Stderr(), "scripts/run.sh: already running in this checkout, pid " +
                                     std::to_string(first.Pid()) + "\n");
      EXPECT_EQ(second.Stdout(), "");
      EXPECT_TRUE(answers(port));
      EXPECT_EQ(databasePid(checkout), database);
      EXPECT_TRUE(running(*database));
      EXPECT_TRUE(Client(databasePort.Port()).Connected());
    }

    ASSERT_EQ(::kill(stop.toGroup ? -first.Pid() : first.Pid(), stop.signal), 0);
    ASSERT_TRUE(first.Wait(stopBound)) << first.Stderr();
    EXPECT_EQ(first.ExitCode(), 0) << first.Stderr();
    const std::string err = first.Stderr();
    // The service was stopped gracefully, once, and not by a second signal.
    EXPECT_NE(err.find("shutdown: done; 0 requests cut\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("shutdown: stopping"), err.rfind("shutdown: stopping")) << err;
    EXPECT_EQ(tests::support::SanitizerReports(err), "");
    for (pid_t pid : left) EXPECT_FALSE(running(pid)) << "pid " << pid << " still runs";
    for (int closed : {port, *userData, databasePort.Port()}) {
      EXPECT_TRUE(refused(closed)) << "port " << closed << " still answers";
    }
  }
}

}  // namespace
