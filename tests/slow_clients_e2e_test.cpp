// slowhttptest against the real talvero-api binary: 2,000 connections that send their header a
// line a second (slowloris) or read their answers a few bytes a second (slow read). With short
// deadlines the service cuts them: its open descriptors, counted in /proc, climb into the
// hundreds and fall back while the tool still runs. Legitimate requests made meanwhile are all
// answered exactly.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Answer;
using tests::support::AuthLine;
using tests::support::Client;
using tests::support::DescriptorCount;
using tests::support::Eventually;
using tests::support::Get;
using tests::support::Process;
using tests::support::Service;
using tests::support::ThreadCount;
using tests::support::User;
using tests::support::UserDataService;
using tests::support::WithoutDate;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

constexpr int connections = 2000;
// How long the service's descriptors may take to rise, and then to fall back.
constexpr std::chrono::seconds riseOrFall(60);
// The length of the tool's run: longer than the rise and the fall together, so that the tool
// still runs when they are over; the test stops it.
constexpr std::chrono::seconds toolRun = 4 * riseOrFall;
const User eva{"41", "eva@example.com", "Eva Lopes", "eva", "tok-eva", "url-eva", "", "pt"};
const std::string evaToken = "slow-token-eva";

// Requests made one after another on connections of their own, with and without a lookup,
// until stopped; each must get the exact answer.
class Legitimate {
 public:
  explicit Legitimate(int port)
      : thread_([this, port] {
          for (int i = 0; !stop_; ++i) {
            Client client(port);
            // Answered, however slowly a busy sanitizer build on two cores gets to it.
            auto response =
                client.RoundTrip(Get("/legit", i % 2 ? AuthLine(evaToken) : ""), false, 60s);
            if (response && WithoutDate(*response) == Answer) {
              ++exact_;
            } else if (++wrong_ == 1) {
              std::lock_guard<std::mutex> lock(mutex_);
              firstWrong_ = response ? response->raw : client.Error();
            }
            std::this_thread::sleep_for(20ms);  // a steady trickle, not a load of its own
          }
        }) {}
  ~Legitimate() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Exact() const { return exact_; }
  int Wrong() const { return wrong_; }
  std::string FirstWrong() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstWrong_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> exact_{0}, wrong_{0};
  mutable std::mutex mutex_;
  std::string firstWrong_;  // guarded by mutex_
  std::thread thread_;
};

// The tool's output without its colours.
std::string plain(const std::string& text) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, colour, "");
}

// The service with short deadlines and a user-data service that knows Eva, checked with one
// lookup before the test goes on.
class SlowClients : public ::testing::Test {
 protected:
  // `headerSeconds` for a request's header, 2 s for an idle connection and for each piece of an
  // answer.
  void start(int headerSeconds) {
    userData_.SetUser(evaToken, eva);
    auto settings = database->Server().ServiceSettings();
    settings.insert(settings.end(), {"TALVERO_USER_DATA_URL=" + userData_.Endpoint(),
                                     "TALVERO_READ_HEADER_TIMEOUT=" + std::to_string(headerSeconds),
                                     "TALVERO_IDLE_TIMEOUT=2"});
    api_ = std::make_unique<Service>(TALVERO_API_BINARY, settings);
    ASSERT_TRUE(api_->Ready()) << api_->Failure();
    pid_ = api_->Program().Pid();
    // The check's connection is ended from both sides before any baseline is read. The answer
    // kept it open, so the service's end of stream comes only from closing its descriptor
    // (platform/server/slots.cpp close()): once the client sees it, no baseline counts it.
    Client first(api_->Port());
    auto answer = first.RoundTrip(Get("/first", AuthLine(evaToken)));
    ASSERT_TRUE(answer) << first.Error();
    ASSERT_EQ(WithoutDate(*answer), Answer);
    first.CloseWrite();
    ASSERT_TRUE(first.WaitClosed()) << first.Error();
  }

  // Waits until the service holds `rise` descriptors or more, and then until it is back to
  // `idle` (give or take the lookups under way); the most it held meanwhile.
  long expectRiseAndFall(long idle, long rise) {
    long peak = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          peak = std::max(peak, DescriptorCount(pid_));
          return peak >= rise;
        },
        riseOrFall))
        << "open descriptors at most " << peak;
    EXPECT_TRUE(Eventually(
        [&] {
          const long open = DescriptorCount(pid_);
          peak = std::max(peak, open);
          return open <= idle + 4;
        },
        riseOrFall))
        << DescriptorCount(pid_) << " descriptors open, " << idle << " before";
    return peak;
  }

  UserDataService userData_;
  std::unique_ptr<Service> api_;
  pid_t pid_ = -1;
};

// The soft limit of this process's descriptors raised to its hard limit, which its children
// inherit: the tool holds one for each of its connections.
void raiseFileLimit() {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_cur, rlim_t{connections + 64});
}

TEST_F(SlowClients, AreCutByTheDeadlinesWhileOtherRequestsAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  ASSERT_NO_FATAL_FAILURE(raiseFileLimit());

  Service& api = *api_;
  const pid_t pid = pid_;
  const std::string url = "http://127.0.0.1:" + std::to_string(api.Port()) + "/";

  struct Mode {
    std::string name;
    std::vector<std::string> args;
    std::string ending;  // how the tool's report ends when it stops by itself
  } modes[] = {
      // A header line each second: the header deadline cuts each connection 2 s after its start.
      {"slowloris", {"-H", "-i", "1"}, "No open connections left"},
      // Three requests pipelined, their answers read 4 bytes a second through a window of at
      // most 16 bytes: the answers wait in the service's socket buffer, and once the connection
      // has been idle for 2 s it is closed. The tool, still reading, sees nothing of that.
      {"slow read", {"-X", "-k", "3", "-n", "1", "-w", "1", "-y", "16", "-z", "4"}, ""},
  };
  const long threads = ThreadCount(pid);
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const long idle = DescriptorCount(pid);
    std::vector<std::string> args = mode.args;
    args.insert(args.end(), {"-c", std::to_string(connections), "-r", "1000", "-l",
                             std::to_string(toolRun.count()), "-u", url, "-v", "1"});
    Process tool;
    const auto started = tool.Start("/usr/bin/slowhttptest", args);
    ASSERT_TRUE(started) << started.error();
    Legitimate legitimate(api.Port());

    // Back to what the service held before, while the tool still holds its own ends.
    const long peak = expectRiseAndFall(idle, connections / 4);
    const bool toolStillRan = tool.Running();
    legitimate.Stop();
    if (mode.ending.empty()) {
      EXPECT_TRUE(toolStillRan) << plain(tool.Stdout());
    } else {
      EXPECT_TRUE(tool.Wait(30s));
      EXPECT_NE(plain(tool.Stdout()).find(mode.ending), std::string::npos) << plain(tool.Stdout());
    }
    tool.Stop();
    EXPECT_EQ(legitimate.Wrong(), 0) << legitimate.FirstWrong();
    EXPECT_GT(legitimate.Exact(), 0);
    std::cout << mode.name << ": " << peak << " descriptors open at the peak, " << idle
              << " before and after; " << legitimate.Exact() << " legitimate answers\n";
  }
  // No thread stayed behind for the slow connections: only spares, which end when idle.
  EXPECT_TRUE(Eventually([&] { return ThreadCount(pid) <= threads; }, 60s))
      << ThreadCount(pid) << " threads, " << threads << " before";
  EXPECT_TRUE(api.Program().Running());
  EXPECT_EQ(api.Stderr(), "");
}

// Clients that ask for answers far larger than the socket buffers between them and the service
// and then read nothing: each write that cannot go on waits at most the write deadline (the
// idle one), and then the connection is dropped, so that no worker stays held by them.
TEST_F(SlowClients, ReadersThatStopAreCutByTheWriteDeadline) {
  // The header deadline does not matter here; a long one keeps it from cutting a legitimate
  // request that a busy service (a sanitizer build on two cores) is slow to read.
  ASSERT_NO_FATAL_FAILURE(start(30));
  Service& api = *api_;
  const pid_t pid = pid_;
  const long idle = DescriptorCount(pid);
  const long threads = ThreadCount(pid);

  // Three redirects whose address and body each repeat a 900 KiB path: about 5.5 MB of answers,
  // more than the socket buffers on both sides hold.
  std::string requests;
  for (int i = 0; i < 3; ++i) requests += Get("//" + std::string(900 << 10, 'r'));
  constexpr int readers = 10;
  std::vector<std::unique_ptr<Client>> stopped;
  for (int i = 0; i < readers; ++i) {
    stopped.push_back(std::make_unique<Client>(api.Port()));
    ASSERT_GT(stopped.back()->SendAvailable(requests), 0u) << stopped.back()->Error();
  }
  Legitimate legitimate(api.Port());
  // Back to what the service held before, while the readers still hold their ends unread.
  expectRiseAndFall(idle, idle + readers);
  legitimate.Stop();
  EXPECT_EQ(legitimate.Wrong(), 0) << legitimate.FirstWrong();
  EXPECT_GT(legitimate.Exact(), 0);
  EXPECT_TRUE(Eventually([&] { return ThreadCount(pid) <= threads; }, 60s))
      << ThreadCount(pid) << " threads, " << threads << " before";
  stopped.clear();
  EXPECT_EQ(api.Stderr(), "");
}

}  // namespace
