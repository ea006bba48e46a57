// The server's bounds, seen from outside: past its cap on worker threads a request waits in its
// connection until a worker is free, and so it does when the system refuses a thread, which the
// log tells at most once a second; past the bound on requests in flight a request is answered
// 503 at once. A handler failure that the process's own limits caused is logged every time,
// without a stack trace.
#include "platform/server/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/server/seam.h"
#include "support/client.h"
#include "support/gate.h"
#include "support/logs.h"
#include "support/process.h"
#include "support/samples.h"
#include "support/server.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::server::Options;
using tests::support::Client;
using tests::support::Gate;
using tests::support::LogCapture;
using tests::support::LogMessage;
using tests::support::RunningServer;
using tests::support::Samples;
using tests::support::WithoutDate;

const std::string servingThreads = "talvero_http_serving_threads";
const std::string shed = "talvero_http_requests_shed_total";

Samples metrics() { return tests::support::ParseSamples(platform::metrics::Text()); }

double sample(const std::string& series) { return tests::support::Sample(metrics(), series); }

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// A path under /block waits at the gate as an outbound call waits; /refused fails as a handler
// does whose thread or descriptor the system refused; any other path is answered with itself.
class ServerBoundsTest : public ::testing::Test {
 protected:
  void Start(Options options) {
    server_ = std::make_unique<RunningServer>(
        [this](ResponseWriter& w, Request& r) { handle(w, r); }, options);
    ASSERT_TRUE(server_->Ready()) << server_->Failure();
  }
  void TearDown() override {
    platform::server::detail::RefuseThreadStarts(0);
    gate_->Open();  // a handler still waiting would hold the stop up
    if (server_) {
      EXPECT_EQ(server_->Stop(), "");
    }
  }
  int Port() const { return server_->Port(); }

  void handle(ResponseWriter& w, Request& r) {
    if (r.path.rfind("/block", 0) == 0) {
      platform::server::BlockingScope waiting;
      w.Write((gate_->Pass() ? "released " : "gate timed out ") + r.path);
      return;
    }
    if (r.path == "/refused") throw std::system_error(EAGAIN, std::generic_category());
    w.Write(r.path);
  }

  // Opens `n` connections and sends a blocking request on each, /block/0 to /block/<n-1>.
  static std::vector<std::unique_ptr<Client>> SendBlocking(int port, int n) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
      auto& c = clients.emplace_back(std::make_unique<Client>(port));
      EXPECT_TRUE(c->Send(get("/block/" + std::to_string(i)))) << i << ": " << c->Error();
    }
    return clients;
  }
  // Expects every one of them answered 200 with its own path once the gate is open.
  static void ExpectAllReleased(const std::vector<std::unique_ptr<Client>>& clients) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto r = clients[i]->Read();
      ASSERT_TRUE(r) << "request " << i << ": " << clients[i]->Error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "released /block/" + std::to_string(i));
    }
  }

  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<Gate> gate_ = std::make_unique<Gate>();
};

TEST_F(ServerBoundsTest, PastTheThreadCapRequestsWaitInTheirConnectionsAndNoneFails) {
  struct Case {
    const char* name;
    unsigned standing;
    std::size_t cap;
    int requests;
    int inside;  // handlers sure to be running at once at the cap
  };
  const Case cases[] = {
      // One epoll set: each blocked handler gets a spare until the cap, the rest wait.
      {"spares up to the cap", 1, 3, 7, 3},
      // Fewer threads allowed than epoll sets asked for: one set a thread, no spare at all.
      {"a cap below the standing workers", 4, 2, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_ = std::make_unique<Gate>();
    {
      Options options;
      options.standingWorkers = c.standing;
      options.maxWorkers = c.cap;
      // No spare ends while the case runs: every thread ever started is still there at its end.
      options.spareIdleTimeout = std::chrono::hours(1);
      Start(options);
    }
    // Once the standing workers run, every thread of the process has started but the spares.
    const std::size_t standing = std::min<std::size_t>(c.standing, c.cap);
    ASSERT_TRUE(tests::support::Eventually(
        [&] { return sample(servingThreads) == static_cast<double>(standing); }, 10s))
        << sample(servingThreads) << " serving threads once started";
    const long started = tests::support::ThreadCount(::getpid());
    auto clients = SendBlocking(Port(), c.requests);
    ASSERT_TRUE(gate_->WaitInside(c.inside)) << gate_->Inside() << " handlers inside";
    EXPECT_EQ(sample(servingThreads), static_cast<double>(c.cap));
    EXPECT_LE(gate_->Inside(), static_cast<int>(c.cap));
    for (const auto& client : clients) EXPECT_EQ(client->Pending(), "") << "answered early";

    gate_->Open();
    ExpectAllReleased(clients);
    EXPECT_EQ(gate_->Passed(), c.requests);
    // Every thread started along the way still runs: as many as the cap, never more, and the
    // process grew by the spares alone.
    EXPECT_EQ(sample(servingThreads), static_cast<double>(c.cap)) << "threads ever started";
    EXPECT_EQ(tests::support::ThreadCount(::getpid()),
              started + static_cast<long>(c.cap - standing));
    EXPECT_EQ(server_->Stop(), "");
    server_.reset();
  }
}

// The system refusing threads (the process at its limit of tasks): the request whose handler
// blocks goes on, another that came meanwhile waits in its connection, unanswered and not
// failed, while the server tries again; the log tells the refusal once, then how many more it
// held back. Once threads can be had, the waiting request is answered at once.
TEST_F(ServerBoundsTest, AThreadTheSystemRefusesIsWaitedForAndToldOnceASecond) {
  LogCapture logs;
  Options options;
  options.standingWorkers = 1;
  Start(options);
  platform::server::detail::RefuseThreadStarts(1000000);
  auto blocked = SendBlocking(Port(), 1);
  ASSERT_TRUE(gate_->WaitInside(1));
  Client waiting(Port());
  ASSERT_TRUE(waiting.Send(get("/waiting")));
  // A line of its own opens a second of the log (one still open from an earlier refusal may
  // hold the first try back); the tries meanwhile are held back and counted at its end.
  const std::string line = "http: cannot start a worker thread: Resource temporarily unavailable";
  const std::regex counted(line + R"( \([1-9]\d* more like it in the last second left out\)\n)");
  ASSERT_NE(logs.WaitFor("unavailable\n"), "") << "the refusal is not told";
  logs.Clear();
  const std::string count = logs.WaitFor("more like it in the last second left out");
  ASSERT_NE(count, "") << "no count of the lines held back";
  EXPECT_TRUE(std::regex_match(LogMessage(count).value_or(count), counted)) << count;
  EXPECT_EQ(waiting.Pending(), "") << "answered while no thread could be had";

  platform::server::detail::RefuseThreadStarts(0);
  auto answer = waiting.Read();
  ASSERT_TRUE(answer) << waiting.Error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "/waiting");
  EXPECT_EQ(gate_->Passed(), 0) << "answered beside the blocked handler, on a new spare";
  gate_->Open();
  ExpectAllReleased(blocked);
  // A fresh second may have begun before the refusals ended: its line, and maybe its count;
  // nothing else, and no stack trace.
  for (const std::string& whole : logs.Lines()) {
    const std::string told = LogMessage(whole).value_or(whole);
    EXPECT_TRUE(told == line + "\n" || std::regex_match(told, counted)) << told;
  }
}

// A handler failure whose cause is the process's own limits is the request's own line, every
// time, and carries no stack trace: it would tell nothing but repeat for every request.
TEST_F(ServerBoundsTest, AFailureFromTheProcessLimitsIsLoggedEachTimeWithoutAStackTrace) {
  LogCapture logs;
  Start({});
  constexpr int failures = 20;
  std::vector<int> ports;
  for (int i = 0; i < failures; ++i) {
    Client c(Port());
    ASSERT_TRUE(c.Send(get("/refused")));
    EXPECT_TRUE(c.WaitClosed()) << "the failed request's connection stays open";
    EXPECT_EQ(c.Pending(), "");
    ports.push_back(c.LocalPort());
  }
  auto after = tests::support::RoundTripOnce(Port(), get("/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/after");
  // Logged before the connection is closed: every line is in.
  std::vector<std::string> expected;
  for (int port : ports) {
    expected.push_back("http: panic serving 127.0.0.1:" + std::to_string(port) +
                       ": Resource temporarily unavailable\n");
  }
  // Only these: a line another test left to be told may come meanwhile.
  std::vector<std::string> told;
  for (const std::string& whole : logs.Lines()) {
    if (whole.find("http: panic serving") != std::string::npos) {
      told.push_back(LogMessage(whole).value_or(whole));
    }
  }
  EXPECT_EQ(told, expected);
}

// Past the bound on requests in flight a request is answered at once, never handled, and its
// connection ends; it is counted as shed and as an answer with 503. Under the bound nothing
// changes.
TEST_F(ServerBoundsTest, PastTheInFlightBoundARequestIsAnswered503AtOnce) {
  Options options;
  options.maxInFlight = 2;
  Start(options);
  const Samples before = metrics();
  auto held = SendBlocking(Port(), 2);
  ASSERT_TRUE(gate_->WaitInside(2));

  Client over(Port());
  auto refused = over.RoundTrip(get("/over"));
  ASSERT_TRUE(refused) << over.Error();
  EXPECT_EQ(WithoutDate(*refused),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nRetry-After: 1\r\nX-Content-Type-Options: nosniff\r\nDate: "
            "<date>\r\nContent-Length: 20\r\n\r\nService Unavailable\n");
  EXPECT_TRUE(over.WaitClosed()) << "the connection stays open after the 503";
  EXPECT_EQ(gate_->Inside(), 2) << "the handler ran for the request past the bound";

  gate_->Open();
  ExpectAllReleased(held);
  // Under the bound again: handled as ever, on a connection that stays open.
  Client under(Port());
  for (const char* path : {"/under-1", "/under-2"}) {
    auto r = under.RoundTrip(get(path));
    ASSERT_TRUE(r) << path << ": " << under.Error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, path);
  }
  // An answer is counted just after it is sent, before it leaves the requests in flight.
  ASSERT_TRUE(tests::support::Eventually(
      [] { return sample("talvero_http_requests_in_flight") == 0; }, 10s));
  const Samples after = metrics();
  EXPECT_EQ(tests::support::Delta(before, after, shed), 1);
  EXPECT_EQ(tests::support::Delta(before, after,
                                  "talvero_http_requests_total{method=\"GET\",code=\"503\"}"),
            1);
}

// The answer past the bound is the application's when it gives one: its status and body, with
// the server's own Retry-After and Connection fields.
TEST_F(ServerBoundsTest, TheAnswerPastTheInFlightBoundIsTheApplicationsWhenItGivesOne) {
  Options options;
  options.maxInFlight = 1;
  options.overloaded = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(503);
    w.Write(R"({"busy":true})");
  };
  Start(options);
  auto held = SendBlocking(Port(), 1);
  ASSERT_TRUE(gate_->WaitInside(1));
  auto refused = tests::support::RoundTripOnce(Port(), get("/over"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(WithoutDate(*refused),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: "
            "application/json\r\nRetry-After: 1\r\nDate: <date>\r\nContent-Length: "
            "13\r\n\r\n{\"busy\":true}");
  gate_->Open();
  ExpectAllReleased(held);
}

}  // namespace
