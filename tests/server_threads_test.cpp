// The server's thread model, seen from outside: a handler that blocks holds up no other
// connection; connections that wait (idle between requests, or still sending their header)
// hold no thread each; both deadlines cut such connections without a word; Shutdown ends
// every kind of connection; and a request that reaches the server in pieces, across several
// wake-ups, is answered once.
#include "platform/server/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/gate.h"
#include "support/server.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::server::Options;
using tests::support::Client;
using tests::support::Gate;
using tests::support::RunningServer;
using Clock = std::chrono::steady_clock;

// The process's thread count as the kernel reports it; -1 when it cannot be read.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Threads the server may run while its connections only wait, however many connections there
// are: a thread per connection is far above this once there are thousands.
int serverThreadBound() { return 2 * cores() + 16; }

// The time left until `deadline`, never negative.
Client::Timeout left(Clock::time_point deadline) {
  return std::max(Client::Timeout(0),
                  std::chrono::duration_cast<Client::Timeout>(deadline - Clock::now()));
}

// Raises the soft descriptor limit to the hard one while it lives: both ends of every test
// connection are open in this one process.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t needed) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    restore_ = true;
    rlimit raised = saved_;
    raised.rlim_cur =
        saved_.rlim_max == RLIM_INFINITY ? std::max(saved_.rlim_cur, needed) : saved_.rlim_max;
    if (raised.rlim_cur != saved_.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
    rlimit now{};
    enough_ = ::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur >= needed;
    soft_ = now.rlim_cur;
  }
  ~DescriptorLimit() {
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool Enough() const { return enough_; }
  rlim_t Soft() const { return soft_; }

 private:
  rlimit saved_{};
  bool restore_ = false;
  bool enough_ = false;
  rlim_t soft_ = 0;
};

// RunningServer::Stop (Shutdown and the end of Serve), run on a helper thread so that a hang
// fails the test instead of stalling the suite.
class Stopping {
 public:
  explicit Stopping(RunningServer& server)
      : thread_([this, &server] {
          std::string served = server.Stop();
          std::lock_guard<std::mutex> lock(mutex_);
          served_ = std::move(served);
          done_ = true;
          changed_.notify_all();
        }) {}
  ~Stopping() { Finish(); }
  Stopping(const Stopping&) = delete;
  Stopping& operator=(const Stopping&) = delete;

  // Whether Shutdown has returned and Serve has ended.
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  // Waits for both and joins the helper; returns what Serve returned. A thread stuck in
  // Shutdown can be neither joined nor left running, so a hang past `bound` ends the process
  // with the failure.
  std::string Finish(std::chrono::milliseconds bound = 20s) {
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, bound, [&] { return done_; })) {
        ADD_FAILURE() << "Shutdown did not return within " << bound.count() << " ms";
        std::fflush(nullptr);
        std::abort();
      }
      lock.unlock();
      thread_.join();
    }
    return served_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::string served_;
  std::thread thread_;
};

class ServerThreadsTest : public ::testing::Test {
 protected:
  static Options deadlines(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
    Options o;
    o.readHeaderTimeout = header;
    o.idleTimeout = idle;
    return o;
  }

  void Start(Options options) {
    baselineThreads_ = threadCount();
    peakThreads_ = baselineThreads_;
    ASSERT_GT(baselineThreads_, 0) << "no thread count in /proc/self/status";
    server_ = std::make_unique<RunningServer>(
        [this](ResponseWriter& w, Request& r) { handle(w, r); }, options);
    ASSERT_TRUE(server_->Ready()) << server_->Failure();
  }

  // A path under /block waits at the gate; any other is answered with itself at once.
  void handle(ResponseWriter& w, Request& r) {
    ++calls_;
    if (r.path.rfind("/block", 0) == 0) {
      w.Write((gate_.Pass() ? "released " : "gate timed out ") + r.path);
      return;
    }
    w.Write(r.path);
  }

  void TearDown() override {
    gate_.Open();  // a handler still waiting would hold Shutdown up
    Stop();
  }

  void Stop() {
    if (!server_) return;
    EXPECT_EQ(Stopping(*server_).Finish(), "");
    server_.reset();
  }

  int Port() const { return server_->Port(); }

  // Takes the thread count into the peak that ExpectThreadsBounded checks. A server that
  // accepts behind the test or cuts connections as the test opens more is at its peak
  // somewhere along the way, not only at the end.
  void SampleThreads() { peakThreads_ = std::max(peakThreads_, threadCount()); }

  // Expects the peak thread count since Start to stay within the count before the server
  // started, the serving thread, and the server's bound.
  void ExpectThreadsBounded(std::string_view what) {
    SampleThreads();
    EXPECT_LE(peakThreads_, baselineThreads_ + 1 + serverThreadBound())
        << "threads at the peak while " << what << "; " << baselineThreads_
        << " before the server started";
  }

  // Opens `n` connections; none when one of them fails.
  std::vector<std::unique_ptr<Client>> Connect(int n) {
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (i % 64 == 0) SampleThreads();
      auto& c = clients.emplace_back(std::make_unique<Client>(Port()));
      if (!c->Connected()) {
        ADD_FAILURE() << "connection " << i << ": " << c->Error();
        return {};
      }
    }
    return clients;
  }

  // Expects every client's connection to be closed by the server within one shared `bound`,
  // with nothing written to it (beyond answers already read).
  static void ExpectAllClosedSilently(const std::vector<std::unique_ptr<Client>>& clients,
                                      std::chrono::milliseconds bound) {
    Clock::time_point deadline = Clock::now() + bound;
    int open = 0;
    int spoken = 0;
    std::string sample;
    for (const auto& c : clients) {
      if (!c->WaitClosed(left(deadline))) ++open;
      if (!c->Pending().empty()) {
        ++spoken;
        sample = c->Pending();
      }
    }
    EXPECT_EQ(open, 0) << "of " << clients.size() << " connections still open after "
                       << bound.count() << " ms";
    EXPECT_EQ(spoken, 0) << "connections were written to before the close, e.g. "
                         << testing::PrintToString(sample.substr(0, 200));
  }

  std::unique_ptr<RunningServer> server_;
  int baselineThreads_ = 0;
  int peakThreads_ = 0;
  Gate gate_;
  std::atomic<int> calls_{0};
};

TEST_F(ServerThreadsTest, BlockedHandlersStallNoOtherConnection) {
  Options options = deadlines(10s, 10s);
  options.spareIdleTimeout = 1s;
  Start(options);
  Client kept(Port());
  auto before = kept.RoundTrip("GET /kept-1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(before) << kept.Error();
  EXPECT_EQ(before->body, "/kept-1");

  // More blocked handlers than cores: a pool sized by the cores alone is used up.
  const int blocked = 2 * cores() + 4;
  auto clients = Connect(blocked);
  ASSERT_EQ(clients.size(), static_cast<std::size_t>(blocked));
  for (int i = 0; i < blocked; ++i) {
    ASSERT_TRUE(
        clients[i]->Send("GET /block/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"))
        << clients[i]->Error();
  }
  ASSERT_TRUE(gate_.WaitInside(blocked))
      << gate_.Inside() << " of " << blocked << " blocking handlers run at the same time";

  Client fresh(Port());
  auto answer = fresh.RoundTrip("GET /free HTTP/1.1\r\nHost: x\r\n\r\n", false, 10s);
  ASSERT_TRUE(answer) << "a new connection waits for blocked handlers: " << fresh.Error();
  EXPECT_EQ(answer->body, "/free");
  auto next = kept.RoundTrip("GET /kept-2 HTTP/1.1\r\nHost: x\r\n\r\n", false, 10s);
  ASSERT_TRUE(next) << "an idle connection waits for blocked handlers: " << kept.Error();
  EXPECT_EQ(next->body, "/kept-2");
  EXPECT_EQ(gate_.Passed(), 0) << "both were answered while every blocked handler still waited";

  gate_.Open();
  for (int i = 0; i < blocked; ++i) {
    auto r = clients[i]->Read();
    ASSERT_TRUE(r) << "blocked request " << i << ": " << clients[i]->Error();
    EXPECT_EQ(r->body, "released /block/" + std::to_string(i));
  }
  EXPECT_EQ(calls_.load(), blocked + 3);

  // The spares started for the blocked handlers end once idle, all of them soon after the idle
  // time, not one an idle time apart: back to about a worker a core.
  const int settled = baselineThreads_ + cores() + 4;
  const auto until = Clock::now() + options.spareIdleTimeout * 6;
  while (threadCount() > settled && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_LE(threadCount(), settled) << "spare workers stay after the burst";
}

TEST_F(ServerThreadsTest, TricklingHeadersHoldNoThreadsAndAreCutSilently) {
  constexpr int count = 2000;
  DescriptorLimit limit(2 * count + 128);
  if (!limit.Enough()) {
    GTEST_SKIP() << "needs " << 2 * count + 128 << " descriptors; the hard limit allows "
                 << limit.Soft();
  }
  Start(deadlines(1s, 60s));
  auto trickling = Connect(count);
  ASSERT_EQ(trickling.size(), static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < trickling.size(); ++i) {
    if (i % 64 == 0) SampleThreads();
    ASSERT_TRUE(trickling[i]->Send("GET / HTTP/1.1\r\nHo")) << trickling[i]->Error();
  }
  // One byte more on each: the server wakes for it and must keep the header read so far. A
  // send fails only on a connection already cut, which the close check below accounts for.
  for (std::size_t i = 0; i < trickling.size(); ++i) {
    if (i % 64 == 0) SampleThreads();
    trickling[i]->Send("s");
  }

  // Connections are accepted in the order they were made, so once this one is answered the
  // server has taken in every trickling one.
  Client fresh(Port());
  auto r = fresh.RoundTrip("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n", false, 10s);
  ExpectThreadsBounded(std::to_string(count) + " connections sent part of a header");
  ASSERT_TRUE(r) << "while headers trickle in: " << fresh.Error();
  EXPECT_EQ(r->body, "/fresh");

  // A header sent in pieces is kept until it is whole. A connection opened now has its own
  // header time, which none of the work above has used up.
  Client probe(Port());
  ASSERT_TRUE(probe.Send("GET / HTTP/1.1\r\nHo")) << probe.Error();
  ASSERT_TRUE(probe.Send("s")) << probe.Error();
  auto finished = probe.RoundTrip("t: x\r\nConnection: close\r\n\r\n", false, 10s);
  ASSERT_TRUE(finished) << probe.Error();
  EXPECT_EQ(finished->body, "/");

  // The idle deadline is far off: only the header deadline can end them within the bound.
  ExpectAllClosedSilently(trickling, 20s);
  EXPECT_EQ(calls_.load(), 2) << "no unfinished header reaches the handler";
}

TEST_F(ServerThreadsTest, IdleConnectionsHoldNoThreadsAndAreCutSilently) {
  constexpr int count = 500;
  DescriptorLimit limit(2 * count + 128);
  if (!limit.Enough()) {
    GTEST_SKIP() << "needs " << 2 * count + 128 << " descriptors; the hard limit allows "
                 << limit.Soft();
  }
  Start(deadlines(60s, 1s));
  auto idle = Connect(count);
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string path = "/first/" + std::to_string(i);
    if (i % 64 == 0) SampleThreads();
    auto r = idle[i]->RoundTrip("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << path << ": " << idle[i]->Error();
    EXPECT_EQ(r->body, path);
  }
  ExpectThreadsBounded(std::to_string(count) + " keep-alive connections went idle");

  // The last one parked has most of its idle time left: its next request is served.
  auto again = idle.back()->RoundTrip("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(again) << idle.back()->Error();
  EXPECT_EQ(again->body, "/again");

  // The header deadline is far off: only the idle deadline can end them within the bound.
  ExpectAllClosedSilently(idle, 20s);
  EXPECT_EQ(calls_.load(), count + 1);
}

TEST_F(ServerThreadsTest, ShutdownEndsParkedAndBusyConnections) {
  Start(deadlines(60s, 60s));
  constexpr int each = 20;
  auto idle = Connect(each);
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(each));
  for (const auto& c : idle) {
    auto r = c->RoundTrip("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << c->Error();
    EXPECT_EQ(r->body, "/idle");
  }
  auto halfway = Connect(each);
  ASSERT_EQ(halfway.size(), static_cast<std::size_t>(each));
  for (const auto& c : halfway) ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHo")) << c->Error();
  Client busy(Port());
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n")) << busy.Error();
  ASSERT_TRUE(gate_.WaitInside(1));

  // Shutdown closes every connection at once, the busy one too, but returns only once no
  // handler runs any more: it joins the threads that serve.
  Stopping stopping(*server_);
  ExpectAllClosedSilently(idle, 10s);
  ExpectAllClosedSilently(halfway, 10s);
  EXPECT_TRUE(busy.WaitClosed()) << "the busy connection stays open through Shutdown";
  EXPECT_EQ(busy.Pending(), "");
  EXPECT_FALSE(stopping.Done()) << "Shutdown returned while a handler was still running";
  EXPECT_EQ(gate_.Passed(), 0);

  gate_.Open();
  EXPECT_EQ(stopping.Finish(), "");
  EXPECT_EQ(gate_.Passed(), 1) << "the handler had ended when Shutdown returned";
  server_.reset();
}

TEST_F(ServerThreadsTest, RequestsSplitAcrossWakeUpsAreAnsweredOnceInOrder) {
  Start(deadlines(10s, 10s));
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> paths;  // the answers expected, in order
  };
  const std::string host = " HTTP/1.1\r\nHost: x\r\n\r\n";
  // More requests in one write than one read of the server takes (16 KiB), 32 bytes each so
  // that a read can end just after a whole request: the rest must not wait in the socket
  // unnoticed.
  Case burst{"a burst larger than a read", {""}, {}};
  for (int i = 0; i < 600; ++i) {
    char path[8];
    std::snprintf(path, sizeof path, "/q%04d", i);
    burst.paths.push_back(path);
    burst.writes[0] += "GET " + burst.paths.back() + host;
  }
  const Case cases[] = {
      burst,
      {"three requests in one write",
       {"GET /p1" + host + "GET /p2" + host + "GET /p3" + host},
       {"/p1", "/p2", "/p3"}},
      {"one request in four writes",
       {"GET /split HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"},
       {"/split"}},
      {"a request and the start of the next",
       {"GET /a" + host + "GET /b HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
       {"/a", "/b"}},
      {"the end of one request with the whole next one",
       {"GET /c HTTP/1.1\r\nHost: x\r\n", "\r\nGET /d" + host},
       {"/c", "/d"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    calls_ = 0;
    Client c(Port());
    auto first = c.RoundTrip("GET /first" + host);
    ASSERT_TRUE(first) << c.Error();
    EXPECT_EQ(first->body, "/first");
    // The connection is now idle. The pauses are no readiness wait: they let the server find
    // each piece on a wake-up of its own, with the rest of the header still to come.
    for (std::size_t i = 0; i < k.writes.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(c.Send(k.writes[i])) << c.Error();
    }
    for (const std::string& path : k.paths) {
      auto r = c.Read();
      ASSERT_TRUE(r) << path << ": " << c.Error();
      EXPECT_EQ(r->body, path);
    }
    auto last = c.RoundTrip("GET /last" + host);
    ASSERT_TRUE(last) << c.Error();
    EXPECT_EQ(last->body, "/last") << "an answer too many came first";
    EXPECT_EQ(c.Pending(), "");
    EXPECT_EQ(calls_.load(), static_cast<int>(k.paths.size()) + 2);
  }
}

}  // namespace
