// What the server records into the metrics: each answer by method and status with its
// duration, the requests in flight, connections waiting and being served, and worker threads;
// a server that is not counted moves none of it.
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/server/server.h"
#include "support/client.h"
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
using tests::support::Delta;
using tests::support::Eventually;
using tests::support::ParseSamples;
using tests::support::RunningServer;
using tests::support::Sample;
using tests::support::Samples;

Samples read() { return ParseSamples(platform::metrics::Text()); }

double now(const std::string& series) { return Sample(read(), series); }

const std::string inFlight = "talvero_http_requests_in_flight";
const std::string idle = "talvero_http_connections{state=\"idle\"}";
const std::string busy = "talvero_http_connections{state=\"busy\"}";
const std::string threads = "talvero_http_serving_threads";
const std::string requestCount = "talvero_http_request_duration_seconds_count";

std::string requests(const std::string& method, int code) {
  return "talvero_http_requests_total{method=\"" + method + "\",code=\"" + std::to_string(code) +
         "\"}";
}

// Answers "/<status>" with that status.
void answerWithPath(ResponseWriter& w, Request& r) { w.WriteHeader(std::stoi(r.path.substr(1))); }

// A handler that holds its request until the test lets it go, waiting as an outbound call does.
class Gate {
 public:
  void Handle(ResponseWriter& w) {
    platform::server::BlockingScope waiting;
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    w.Write("done");
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// What Options::answered was told, in order; written on the serving threads.
struct Told {
  std::string method, path;
  int status;
  std::uint64_t bodyBytes;
};
std::mutex toldMutex;
std::vector<Told> told;

void tell(const platform::server::Answered& a) {
  EXPECT_GE(a.duration.count(), 0);
  std::lock_guard lock(toldMutex);
  told.push_back({std::string(a.method), std::string(a.path), a.status, a.bodyBytes});
}

// Answers "/throw" by failing, "/<digits>" with that status and any other path with its own
// text as the body.
void answerOrFail(ResponseWriter& w, Request& r) {
  if (r.path == "/throw") throw std::runtime_error("handler failed");
  if (r.path.size() > 1 && std::isdigit(static_cast<unsigned char>(r.path[1]))) {
    w.WriteHeader(std::stoi(r.path.substr(1)));
  }
  w.Write(r.path);
}

// Each request is told once it is over: its method, its decoded path without the query, the
// status and the body bytes sent; a handler that fails is told with status 0 and no bytes.
TEST(ServerAnswered, EachRequestIsToldOnceOverWithItsStatusAndBodyBytes) {
  tests::support::LogCapture logs;  // the failed handler's line
  {
    std::lock_guard lock(toldMutex);
    told.clear();
  }
  Options options;
  options.answered = tell;
  RunningServer server(answerOrFail, options);
  ASSERT_TRUE(server.Ready()) << server.Failure();
  const struct {
    std::string request;
    Told expected;
  } cases[] = {
      {"GET /hello?q=secret HTTP/1.1\r\nHost: x\r\n\r\n", {"GET", "/hello", 200, 6}},
      {"HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", {"HEAD", "/hello", 200, 0}},
      {"GET /a%0Ab HTTP/1.1\r\nHost: x\r\n\r\n", {"GET", "/a\nb", 200, 4}},
      {"POST /201 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", {"POST", "/201", 201, 4}},
      {"GET /204 HTTP/1.1\r\nHost: x\r\n\r\n", {"GET", "/204", 204, 0}},
      {"GET /x HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", {"GET", "/x", 417, 0}},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", {"GET", "/throw", 0, 0}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Client client(server.Port());
    ASSERT_TRUE(client.Send(c.request)) << client.Error();
    // None comes for the failed handler: the server closes the connection.
    (void)client.Read(c.expected.method == "HEAD");
    ASSERT_TRUE(Eventually(
        [&] {
          std::lock_guard lock(toldMutex);
          return told.size() > i;
        },
        10s))
        << c.request;
    std::lock_guard lock(toldMutex);
    ASSERT_EQ(told.size(), i + 1) << c.request;
    EXPECT_EQ(told[i].method, c.expected.method) << c.request;
    EXPECT_EQ(told[i].path, c.expected.path) << c.request;
    EXPECT_EQ(told[i].status, c.expected.status) << c.request;
    EXPECT_EQ(told[i].bodyBytes, c.expected.bodyBytes) << c.request;
  }
}

TEST(ServerMetrics, EachAnswerIsCountedByMethodAndStatus) {
  RunningServer server(answerWithPath);
  ASSERT_TRUE(server.Ready()) << server.Failure();
  struct Case {
    std::string request;
    std::string method;
    int code;
  };
  const std::vector<Case> cases = {
      {"GET /200 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 200},
      {"GET /404 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 404},
      {"POST /201 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "POST", 201},
      {"HEAD /200 HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD", 200},
      {"DELETE /599 HTTP/1.1\r\nHost: x\r\n\r\n", "DELETE", 599},
      {"PATCH /999 HTTP/1.1\r\nHost: x\r\n\r\n", "PATCH", 999},
      // Methods outside the known list share one value, so that made-up ones add no series.
      {"get /200 HTTP/1.1\r\nHost: x\r\n\r\n", "other", 200},
      {"BREW /418 HTTP/1.1\r\nHost: x\r\n\r\n", "other", 418},
      // An answer the server gives itself counts too.
      {"GET /200 HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", "GET", 417},
  };
  for (const Case& c : cases) {
    const Samples before = read();
    Client client(server.Port());
    auto response = client.RoundTrip(c.request, c.method == "HEAD");
    ASSERT_TRUE(response) << c.request << client.Error();
    ASSERT_EQ(response->status, c.code) << c.request;
    // The answer is counted once it has been sent, which is just before the client reads it,
    // and leaves the in-flight gauge a moment after, when its request is put away.
    ASSERT_TRUE(Eventually(
        [&] {
          const Samples now = read();
          return Delta(before, now, requestCount) == 1 && Sample(now, inFlight) == 0;
        },
        10s))
        << c.request;
    const Samples after = read();
    EXPECT_EQ(Delta(before, after, requests(c.method, c.code)), 1) << c.request;
    EXPECT_EQ(Delta(before, after, "talvero_http_request_duration_seconds_bucket{le=\"+Inf\"}"), 1);
    EXPECT_GT(Delta(before, after, "talvero_http_request_duration_seconds_sum"), 0);
    EXPECT_EQ(Sample(after, inFlight), 0) << c.request;
  }
}

TEST(ServerMetrics, AHeldRequestIsInFlightOnABusyConnectionWithASpareThread) {
  Gate gate;
  Options options;
  options.standingWorkers = 2;
  options.spareIdleTimeout = 50ms;
  const double threadsBefore = now(threads);
  RunningServer server([&gate](ResponseWriter& w, Request&) { gate.Handle(w); }, options);
  ASSERT_TRUE(server.Ready()) << server.Failure();
  EXPECT_TRUE(Eventually([&] { return now(threads) == threadsBefore + 2; }, 10s)) << now(threads);

  Client client(server.Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.WaitHeld();
  Samples held = read();
  EXPECT_EQ(Sample(held, inFlight), 1);
  EXPECT_EQ(Sample(held, busy), 1);
  EXPECT_EQ(Sample(held, idle), 0);
  // The held worker is in a BlockingScope: a spare takes its place, and counts itself once it
  // runs.
  EXPECT_TRUE(Eventually([&] { return now(threads) == threadsBefore + 3; }, 10s)) << now(threads);

  gate.Open();
  auto response = client.Read();
  ASSERT_TRUE(response) << client.Error();
  EXPECT_EQ(response->body, "done");
  // The connection stays, waiting for its next request; the spare ends once idle.
  EXPECT_TRUE(Eventually(
      [&] {
        const Samples s = read();
        return Sample(s, inFlight) == 0 && Sample(s, busy) == 0 && Sample(s, idle) == 1 &&
               Sample(s, threads) == threadsBefore + 2;
      },
      10s))
      << platform::metrics::Text();
  client.CloseWrite();
  ASSERT_TRUE(client.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return now(idle) == 0; }, 10s)) << now(idle);
  server.Stop();
  EXPECT_EQ(now(threads), threadsBefore);
}

TEST(ServerMetrics, ConnectionsWaitingForAHeaderAreIdle) {
  RunningServer server(answerWithPath);
  ASSERT_TRUE(server.Ready()) << server.Failure();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(clients.back()->Send("GET /200 HTTP/1.1\r\n"));  // the header is not over
  }
  EXPECT_TRUE(Eventually([&] { return now(idle) == 3 && now(busy) == 0; }, 10s))
      << platform::metrics::Text();
  server.Stop();
  EXPECT_EQ(now(idle), 0);
  EXPECT_EQ(now(busy), 0);
}

TEST(ServerMetrics, AServerThatIsNotCountedMovesNothing) {
  const std::string before = platform::metrics::Text();
  {
    Options options;
    options.counted = false;
    RunningServer server(answerWithPath, options);
    ASSERT_TRUE(server.Ready()) << server.Failure();
    Client client(server.Port());
    for (const char* path : {"/200", "/404"}) {
      auto response = client.RoundTrip(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(response) << client.Error();
    }
    EXPECT_EQ(platform::metrics::Text(), before);
  }
  EXPECT_EQ(platform::metrics::Text(), before);
}

}  // namespace
