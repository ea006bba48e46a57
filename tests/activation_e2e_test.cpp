// End to end on the real talvero-api binary started with a listening socket handed over at
// start (socket activation), through systemd-socket-activate, without systemd running: the
// service serves on that socket instead of its own port; a descriptor of another kind, or more
// than one, ends the start with status 1; and a restart under a steady load refuses no
// connection and fails no request, as the socket outlives each service process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/mariadb.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Answer;
using tests::support::AuthLine;
using tests::support::Client;
using tests::support::ClosedPort;
using tests::support::Closing;
using tests::support::Get;
using tests::support::HeldPort;
using tests::support::LogMessages;
using tests::support::Process;
using tests::support::User;
using tests::support::UserDataService;
using tests::support::WithoutDate;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

const User& ana = tests::support::Ana;
const std::string& anaToken = tests::support::AnaToken;

// The program's full path, found on PATH; "" when it is not there.
std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path == nullptr ? "/usr/bin:/bin" : path;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

const std::string activate = onPath("systemd-socket-activate");

// The arguments that make systemd-socket-activate listen on `where` and hand `settings` on
// (it hands on no other variable), the sanitizers' options included, before `command`.
std::vector<std::string> activation(const std::string& where, std::vector<std::string> settings,
                                    const std::vector<std::string>& command) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> args{"-l", where};
  for (const std::string& setting : settings) args.insert(args.end(), {"-E", setting});
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

const std::string request = Get("/", AuthLine(anaToken) + "Connection: close\r\n");

// One request on a connection of its own to 127.0.0.1:`port`: "" when it got its exact
// answer, else what went wrong. The wait is long: a request that comes while the service
// restarts waits for the next one in the socket's queue.
std::string exchange(int port) {
  Client client(port);
  if (!client.Connected()) return client.Error();
  if (!client.Send(request)) return client.Error();
  auto answer = client.Read(false, 120s);
  if (!answer) return "no answer: " + client.Error();
  std::string got = WithoutDate(*answer);
  return got == Closing(Answer) ? "" : "another answer: " + got;
}

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(activate, "") << "systemd-socket-activate is not installed (scripts/setup.sh)";
    userData_.SetUser(anaToken, ana);
  }
  std::vector<std::string> settings() {
    auto out = database->Server().ServiceSettings();
    out.push_back("TALVERO_USER_DATA_URL=" + userData_.Endpoint());
    return out;
  }
  // Waits until systemd-socket-activate listens on `port`.
  void WaitListening(Process& wrapper, int port) {
    const std::string line = "Listening on 127.0.0.1:" + std::to_string(port) + " as 3.";
    ASSERT_TRUE(wrapper.WaitForStderr(line, 60s)) << wrapper.Stderr();
  }

  UserDataService userData_;
};

TEST_F(Activation, TheServiceServesOnTheSocketHandedOverAndNotOnItsPort) {
  HeldPort port;
  ClosedPort own;
  auto with = settings();
  with.push_back("TALVERO_PORT=" + std::to_string(own.Port()));
  Process api;
  const std::string where = "127.0.0.1:" + std::to_string(port.Port());
  ASSERT_EQ(api.Start(activate, activation(where, with, {TALVERO_API_BINARY})).error(), "");
  WaitListening(api, port.Port());

  // The first connection starts the service, which then answers it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(port.Port()), "") << "request " << i;
  const std::string told = "listening on " + where + ", a socket handed over at start";
  // The log line goes out through the logger's own thread, apart from the answers.
  ASSERT_TRUE(api.WaitForStderr(told + "\n", 60s)) << api.Stderr();
  const auto log = LogMessages(api.Stderr());
  EXPECT_NE(std::find(log.begin(), log.end(), told), log.end()) << api.Stderr();
  Client direct(own.Port());
  EXPECT_FALSE(direct.Connected()) << "the service opened TALVERO_PORT too";

  ASSERT_EQ(::kill(api.Pid(), SIGTERM), 0);
  ASSERT_TRUE(api.Wait(60s));
  EXPECT_EQ(api.ExitCode(), 0) << api.Stderr();
  EXPECT_EQ(tests::support::SanitizerReports(api.Stderr()), "");
}

TEST_F(Activation, ADescriptorOfAnotherKindOrMoreThanOneEndsTheStart) {
  // A TCP peer, for a descriptor that is connected rather than listening.
  const int peer = tests::support::BindFreePort();
  ASSERT_EQ(::listen(peer, 4), 0);
  const std::string peerPort = std::to_string(tests::support::LocalPort(peer));
  const std::string socketPath = (std::filesystem::temp_directory_path() /
                                  ("talvero-activation-" + std::to_string(::getpid())))
                                     .string();

  struct Case {
    const char* name;
    std::vector<std::string> command;  // the program and its arguments
    std::string line;                  // the log line that ends the start
    std::function<void()> start = {};  // what makes the program start, when it waits
  };
  // bash opens the descriptors, names them for the service, and becomes it.
  auto handing = [](const std::string& open, const std::string& count) {
    return std::vector<std::string>{
        "/bin/bash", "-c",
        open + " && export LISTEN_FDS=" + count + " LISTEN_PID=$$ && exec \"$0\"",
        TALVERO_API_BINARY};
  };
  ClosedPort noDatabase;
  const std::vector<std::string> startUp = {"TALVERO_PORT=0", "TALVERO_HOST=127.0.0.1",
                                            "TALVERO_DB_PORT=" + std::to_string(noDatabase.Port())};
  auto activating = [&](const std::string& where) {
    auto args = activation(where, startUp, {TALVERO_API_BINARY});
    args.insert(args.begin(), activate);
    return args;
  };
  const std::string prefix = "socket activation: ";
  std::vector<Case> cases = {
      {"not a socket", handing("exec 3</dev/null", "1"), prefix + "descriptor 3 is not a socket"},
      {"datagram socket", handing("exec 3<>/dev/udp/127.0.0.1/9", "1"),
       prefix + "descriptor 3 is not a TCP socket"},
      {"connected TCP socket", handing("exec 3<>/dev/tcp/127.0.0.1/" + peerPort, "1"),
       prefix + "descriptor 3 is a TCP socket that does not listen"},
      {"two descriptors", handing("exec 3</dev/null 4</dev/null", "2"),
       prefix + "2 descriptors handed over; only one listening TCP socket is supported"},
      {"no count", handing("exec 3</dev/null", "three"),
       prefix + "LISTEN_FDS is not a number of descriptors"},
      {"listening Unix socket", activating(socketPath), prefix + "descriptor 3 is not a TCP socket",
       [&socketPath] {
         // systemd-socket-activate starts the program at the first connection.
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
         EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socketPath);
    Process api;
    ASSERT_EQ(
        api.Start(c.command.front(), {c.command.begin() + 1, c.command.end()}, startUp).error(),
        "");
    if (c.start) {
      ASSERT_TRUE(api.WaitForStderr("Listening on " + socketPath, 60s)) << api.Stderr();
      c.start();
    }
    ASSERT_TRUE(api.Wait(60s)) << api.Stderr();
    EXPECT_EQ(api.ExitCode(), 1);
    const auto log = LogMessages(api.Stderr());
    EXPECT_NE(std::find(log.begin(), log.end(), c.line), log.end()) << api.Stderr();
    EXPECT_EQ(api.Stderr().find("listening on"), std::string::npos) << "it listened";
  }
  std::filesystem::remove(socketPath);
  ::close(peer);
}

// Steady load from a few clients, each sending one request after another on connections of its
// own, bounded in count and time; every request must get its exact answer.
class Load {
 public:
  Load(int port, int clients, int maxPerClient, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port, maxPerClient, until] {
        for (int n = 0; n < maxPerClient && !stop_ && std::chrono::steady_clock::now() < until;
             ++n) {
          const auto start = std::chrono::steady_clock::now();
          std::string failure = exchange(port);
          const auto took = std::chrono::steady_clock::now() - start;
          std::lock_guard<std::mutex> lock(mutex_);
          ++sent_;
          longest_ = std::max(longest_, took);
          if (!failure.empty()) failures_.push_back(std::move(failure));
        }
      });
    }
  }
  ~Load() { Finish(); }

  int Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Stops the clients after the request each has under way and joins them.
  void Finish() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  std::chrono::steady_clock::duration Longest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int sent_ = 0;
  std::vector<std::string> failures_;
  std::chrono::steady_clock::duration longest_{};
  std::vector<std::thread> threads_;
};

// The pid of a generation's service, as the restart loop below tells it; 0 when it never came.
pid_t generationPid(Process& wrapper, int generation) {
  const std::regex told("generation " + std::to_string(generation) + ": pid (\\d+)\n");
  std::smatch m;
  std::string err;
  if (!wrapper.WaitForOutput(
          [&](const std::string&, const std::string& e) {
            err = e;
            return std::regex_search(err, m, told);
          },
          120s)) {
    return 0;
  }
  return static_cast<pid_t>(std::stol(m.str(1)));
}

TEST_F(Activation, ARestartUnderLoadRefusesNoConnectionAndFailsNoRequest) {
  constexpr int generations = 5;
  // Requests each generation answers, at least, before it is stopped.
  constexpr int perGeneration = 300;
  // The socket stays with the shell, which starts one service after another and hands each the
  // socket with its own pid.
  const std::string loop =
      "i=0; while [ \"$i\" -lt \"$2\" ]; do i=$((i + 1));"
      " sh -c 'export LISTEN_PID=$$; exec \"$0\"' \"$1\" & echo \"generation $i: pid $!\" >&2;"
      " wait $!; echo \"generation $i: exit $?\" >&2; done";
  HeldPort port;
  Process wrapper;
  const std::string where = "127.0.0.1:" + std::to_string(port.Port());
  ASSERT_EQ(wrapper
                .Start(activate, activation(where, settings(),
                                            {"/bin/sh", "-c", loop, "sh", TALVERO_API_BINARY,
                                             std::to_string(generations)}))
                .error(),
            "");
  WaitListening(wrapper, port.Port());

  // A service left running by a failed step is ended with the test.
  pid_t running = 0;
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } reaper{running};
  Load load(port.Port(), 4, 5000, 300s);
  for (int g = 1; g <= generations; ++g) {
    SCOPED_TRACE("generation " + std::to_string(g));
    running = generationPid(wrapper, g);
    ASSERT_NE(running, 0) << wrapper.Stderr();
    const int before = load.Sent();
    ASSERT_TRUE(
        tests::support::Eventually([&] { return load.Sent() >= before + perGeneration; }, 120s))
        << "the load stalled; " << load.Sent() << " requests sent";
    if (g == generations) load.Finish();
    ASSERT_EQ(::kill(running, SIGTERM), 0);
    ASSERT_TRUE(wrapper.WaitForStderr("generation " + std::to_string(g) + ": exit 0\n", 120s))
        << wrapper.Stderr();
  }
  running = 0;
  load.Finish();
  ASSERT_TRUE(wrapper.Wait(60s));
  EXPECT_EQ(wrapper.ExitCode(), 0);

  const auto failures = load.Failures();
  EXPECT_EQ(failures.size(), 0u) << "of " << load.Sent()
                                 << ", first: " << (failures.empty() ? "" : failures.front());
  const auto log = LogMessages(wrapper.Stderr());
  EXPECT_EQ(std::count(log.begin(), log.end(), "shutdown: done; 0 requests cut"), generations)
      << wrapper.Stderr();
  EXPECT_EQ(tests::support::SanitizerReports(wrapper.Stderr()), "");
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(load.Longest());
  std::cout << "restart under load: " << load.Sent() << " requests sent, " << failures.size()
            << " failed, " << generations - 1 << " restarts, longest request " << longest.count()
            << " ms\n";
  RecordProperty("requests", load.Sent());
  RecordProperty("longest_ms", static_cast<int>(longest.count()));
}

}  // namespace
