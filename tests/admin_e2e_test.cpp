// End to end on the real talvero-api binary with TALVERO_ADMIN_ADDR set: health and readiness
// with the database up and down, the metrics page checked by promtool and read back by a real
// Prometheus server, the counters moving by exactly the requests made, the main port's routes
// left as they were, and bad admin addresses ending the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/mariadb.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/samples.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AuthLine;
using tests::support::Client;
using tests::support::ClosedPort;
using tests::support::Delta;
using tests::support::Eventually;
using tests::support::FormPost;
using tests::support::Get;
using tests::support::HeldPort;
using tests::support::Process;
using tests::support::Reply;
using tests::support::Respond;
using tests::support::RoundTripOnce;
using tests::support::Sample;
using tests::support::Samples;
using tests::support::Scrape;
using tests::support::Service;
using tests::support::User;
using tests::support::UserDataService;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

const User& ana = tests::support::Ana;
const std::string& anaToken = tests::support::AnaToken;

std::vector<std::string> settings(const std::string& userData,
                                  const std::vector<std::string>& extra = {}) {
  auto out = database->Server().ServiceSettings();
  out.insert(out.end(), {"TALVERO_USER_DATA_URL=" + userData, "TALVERO_ADMIN_ADDR=127.0.0.1:0"});
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The service and its admin port.
struct Api {
  explicit Api(const std::vector<std::string>& env)
      : service(TALVERO_API_BINARY, env),
        admin(service.Ready() ? tests::support::AdminPort(service.Program()) : -1) {}
  Service service;
  int admin;
};

std::optional<tests::support::Response> get(int port, const std::string& target) {
  return RoundTripOnce(port, Get(target));
}

const std::string inFlight = "talvero_http_requests_in_flight";

// A scrape that shows no request in flight and, where `done` is given, passes it. A request is
// counted just after its answer has gone out and leaves the in-flight gauge only after that,
// and a scrape reads the gauge's falls before any count: so once a scrape shows none in flight,
// it holds every answer a client has read, and nothing of them can still land after it.
std::optional<Samples> quietScrape(int adminPort,
                                   const std::function<bool(const Samples&)>& done = {}) {
  std::optional<Samples> found;
  Eventually(
      [&] {
        Samples s = Scrape(adminPort);
        if (Sample(s, inFlight) != 0 || (done && !done(s))) return false;
        found = std::move(s);
        return true;
      },
      10s);
  return found;
}

std::string lookups(const std::string& outcome) {
  return "talvero_user_lookups_total{outcome=\"" + outcome + "\"}";
}

std::string answers(const std::string& kind) {
  return "talvero_http_answers_total{kind=\"" + kind + "\"}";
}

std::string failures(const std::string& cause) {
  return "talvero_user_lookup_failures_total{cause=\"" + cause + "\"}";
}

const std::vector<std::string> answerKinds = {"fixed",     "form_failed", "database_down",
                                              "unmatched", "overloaded",  "failed"};
const std::vector<std::string> failureCauses = {"unreachable", "rejected", "undecodable"};

// A request whose path holds a line feed, which no route takes.
const std::string unmatchedPath = "/a%0Ab";

// What moved from `before` to `after` in the answers by kind: each kind's delta, in the order
// of answerKinds.
std::vector<double> answerDeltas(const Samples& before, const Samples& after) {
  std::vector<double> out;
  for (const std::string& kind : answerKinds) out.push_back(Delta(before, after, answers(kind)));
  return out;
}

const std::string opened = "talvero_outbound_connections_opened_total";
const std::string reused = "talvero_outbound_connections_reused_total";

// A directory of its own under the system's temporary one, removed with the object.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvero-admin-XXXXXX");
    path = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// Lets the answers it holds go on when told to, or at the latest when it goes, so that a failed
// test never leaves the user-data service waiting.
class Hold {
 public:
  ~Hold() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  std::function<void()> Wait() const {
    return [waited = waited_] { waited.wait(); };
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> waited_ = release_.get_future().share();
  bool released_ = false;
};

// One service with its admin listener and one user-data service for the suite; each test
// counts only what moved while it ran.
class AdminListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    userData_ = std::make_unique<UserDataService>();
    userData_->SetUser(anaToken, ana);
    userData_->Set("token-broken", Respond(500, "not json"));
    // A JSON object whose field has the wrong kind: no user record.
    userData_->Set("token-garbage", Respond(200, R"({"id_user":17,"errors":[]})"));
    userData_->Set("token-named-404", Respond(404, R"({"errors":[{"type":"not_found"}]})"));
    started_ = std::chrono::system_clock::now();
    api_ = std::make_unique<Api>(settings(userData_->Endpoint()));
  }
  static void TearDownTestSuite() {
    api_.reset();
    userData_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(api_->service.Ready()) << api_->service.Failure();
    ASSERT_GT(api_->admin, 0) << api_->service.Program().Stderr();
  }

  static int port() { return api_->service.Port(); }
  static int admin() { return api_->admin; }

  static inline std::unique_ptr<UserDataService> userData_;
  static inline std::unique_ptr<Api> api_;
  static inline std::chrono::system_clock::time_point started_;  // just before the service
};

TEST_F(AdminListener, HealthAndReadinessAnswerOkWithTheDatabaseUp) {
  for (const char* target : {"/healthz", "/readyz", "/readyz?probe=1"}) {
    auto response = get(admin(), target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 200) << target;
    EXPECT_EQ(response->body, "ok\n") << target;
  }
  EXPECT_EQ(Sample(Scrape(admin()), "talvero_database_check_success"), 1);
}

TEST_F(AdminListener, AnyOtherPathIsNotFoundAndOtherMethodsAreRefused) {
  const struct {
    std::string request;
    int code;
  } cases[] = {
      {Get("/"), 404},
      {Get("/health"), 404},
      {Get("/metrics/"), 404},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"PUT /readyz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    auto response = RoundTripOnce(admin(), c.request);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, c.code) << c.request;
    EXPECT_EQ(response->Header("Allow"), c.code == 405 ? "GET, HEAD" : "") << c.request;
  }
  // HEAD is answered as GET is, without the body.
  auto head = RoundTripOnce(admin(), "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "3");
  EXPECT_EQ(head->body, "");
}

TEST_F(AdminListener, TheMainPortStillGivesEveryPathToTheApplication) {
  for (const char* target : {"/healthz", "/readyz", "/metrics"}) {
    auto response = get(port(), target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 200) << target;
    EXPECT_EQ(response->body, tests::support::AnswerBody) << target;
  }
}

TEST_F(AdminListener, TheCountersMoveByExactlyTheRequestsMade) {
  // The answers of the cases before this one may still be on their way into the counts.
  const std::optional<Samples> quiet = quietScrape(admin());
  ASSERT_TRUE(quiet) << "a request stayed in flight";
  const Samples before = *quiet;
  const struct {
    std::string request;
    int times;
  } made[] = {
      {Get("/", AuthLine(anaToken)), 3},          // found
      {Get("/a"), 2},                             // no "Auth"
      {Get("/b", AuthLine("token-unknown")), 2},  // the service finds no user
      {Get("/c", AuthLine("token-broken")), 1},   // the service answers no record
      {"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 1},  // no "Auth", a method of no list
  };
  for (const auto& m : made) {
    for (int i = 0; i < m.times; ++i) {
      auto response = RoundTripOnce(port(), m.request);
      ASSERT_TRUE(response) << m.request;
      ASSERT_EQ(response->status, 200) << m.request;
    }
  }
  // Each answer is counted just after it is sent.
  const std::optional<Samples> counted = quietScrape(admin(), [&](const Samples& now) {
    return Delta(before, now, "talvero_http_request_duration_seconds_count") == 9;
  });
  ASSERT_TRUE(counted) << "the nine answers were not counted";
  const Samples& after = *counted;
  const struct {
    std::string series;
    double delta;
  } expected[] = {
      {"talvero_http_requests_total{method=\"GET\",code=\"200\"}", 8},
      {"talvero_http_requests_total{method=\"other\",code=\"200\"}", 1},
      {"talvero_http_request_duration_seconds_bucket{le=\"+Inf\"}", 9},
      {lookups("ok"), 3},
      {lookups("no_auth"), 3},
      {lookups("failed"), 3},
      {"talvero_user_lookup_duration_seconds_count", 6},
      {"talvero_user_lookup_duration_seconds_bucket{le=\"+Inf\"}", 6},
  };
  for (const auto& e : expected) EXPECT_EQ(Delta(before, after, e.series), e.delta) << e.series;
  // Every lookup that asked the service sent one request, on a new connection or a kept one.
  EXPECT_EQ(Delta(before, after, opened) + Delta(before, after, reused), 6);
  // The admin listener's own requests are not counted.
  EXPECT_EQ(Delta(before, after, "talvero_http_requests_total{method=\"GET\",code=\"404\"}"), 0);
}

// Each kind of answer moves its own series by exactly the answers of that kind, whatever their
// status, and each failed lookup its cause's.
TEST_F(AdminListener, AnswersAreCountedByKindAndFailedLookupsByCause) {
  const std::optional<Samples> quiet = quietScrape(admin());
  ASSERT_TRUE(quiet) << "a request stayed in flight";
  const Samples before = *quiet;
  const struct {
    std::string request;
    int times;
  } made[] = {
      {Get("/", AuthLine(anaToken)), 3},                 // fixed, found
      {Get(unmatchedPath), 2},                           // unmatched, no lookup
      {Get("/?a=%zz"), 2},                               // form_failed, no "Auth"
      {Get("/r", AuthLine("token-unknown")), 2},         // fixed, rejected
      {Get("/n", AuthLine("token-named-404")), 1},       // fixed, rejected whatever the status
      {Get("/u", AuthLine("token-broken")), 1},          // fixed, undecodable
      {Get("/g", AuthLine("token-garbage")), 2},         // fixed, undecodable
      {FormPost("/p", "b=%zz", AuthLine(anaToken)), 1},  // form_failed, found
  };
  int total = 0;
  for (const auto& m : made) {
    for (int i = 0; i < m.times; ++i, ++total) {
      auto response = RoundTripOnce(port(), m.request);
      ASSERT_TRUE(response) << m.request;
      ASSERT_EQ(response->status, 200) << m.request;
    }
  }
  const std::optional<Samples> counted = quietScrape(admin(), [&](const Samples& now) {
    return Delta(before, now, "talvero_http_request_duration_seconds_count") == total;
  });
  ASSERT_TRUE(counted) << "the answers were not counted";
  EXPECT_EQ(answerDeltas(before, *counted), (std::vector<double>{9, 3, 0, 2, 0, 0}));
  const struct {
    std::string series;
    double delta;
  } expected[] = {
      {failures("unreachable"), 0}, {failures("rejected"), 3}, {failures("undecodable"), 3},
      {lookups("failed"), 6},       {lookups("ok"), 4},        {lookups("no_auth"), 2},
  };
  for (const auto& e : expected) EXPECT_EQ(Delta(before, *counted, e.series), e.delta) << e.series;
}

// The process's own series, read from /proc/self at the scrape, hold what the process is.
TEST_F(AdminListener, TheProcessSeriesHoldPlausibleValues) {
  const Samples s = Scrape(admin());
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The kernel counts the start in clock ticks (1/100 s), rounded down.
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double started = std::chrono::duration<double>(started_.time_since_epoch()).count();
  for (const char* series : {"process_open_fds", "process_max_fds", "process_threads",
                             "process_start_time_seconds", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_cpu_seconds_total"}) {
    EXPECT_EQ(s.count(series), 1u) << series;
  }
  EXPECT_GE(Sample(s, "process_open_fds"), 3);
  EXPECT_GE(Sample(s, "process_max_fds"), Sample(s, "process_open_fds"));
  EXPECT_GE(Sample(s, "process_threads"), 1);
  EXPECT_GE(Sample(s, "process_start_time_seconds"), started - tick);
  EXPECT_LE(Sample(s, "process_start_time_seconds"), now);
  EXPECT_GT(Sample(s, "process_resident_memory_bytes"), 0);
  EXPECT_GE(Sample(s, "process_virtual_memory_bytes"), Sample(s, "process_resident_memory_bytes"));
  EXPECT_GE(Sample(s, "process_cpu_seconds_total"), 0);
}

TEST_F(AdminListener, AHeldLookupIsInFlightOnABusyConnection) {
  Hold hold;
  const std::string body = tests::support::UserJson(ana);
  userData_->Set(
      "token-held",
      Reply{"HTTP/1.1 200 Scripted\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
            Reply::Then::Serve, hold.Wait(), body});
  Client client(port());
  ASSERT_TRUE(client.Send(Get("/", AuthLine("token-held"))));
  bool held = Eventually(
      [&] {
        const Samples s = Scrape(admin());
        return Sample(s, inFlight) == 1 &&
               Sample(s, "talvero_http_connections{state=\"busy\"}") == 1;
      },
      10s);
  hold.Release();
  EXPECT_TRUE(held) << "in flight on a busy connection while the lookup waits";
  auto response = client.Read();
  ASSERT_TRUE(response) << client.Error();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(Eventually(
      [&] {
        const Samples s = Scrape(admin());
        return Sample(s, inFlight) == 0 &&
               Sample(s, "talvero_http_connections{state=\"busy\"}") == 0 &&
               Sample(s, "talvero_http_connections{state=\"idle\"}") == 1;
      },
      10s));
}

TEST_F(AdminListener, TheMetricsPagePassesPromtoolsCheck) {
  ASSERT_TRUE(RoundTripOnce(port(), Get("/", AuthLine(anaToken))));
  auto page = get(admin(), "/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/metrics.txt";
  std::ofstream(file, std::ios::binary) << page->body;
  Process promtool;
  ASSERT_TRUE(promtool.Start("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", file}));
  ASSERT_TRUE(promtool.Wait(60s));
  EXPECT_EQ(promtool.ExitCode(), 0) << promtool.Stdout() << promtool.Stderr();
  EXPECT_EQ(promtool.Stdout() + promtool.Stderr(), "");
  // What it checked holds every family.
  for (const char* family : {"talvero_http_requests_total",
                             "talvero_http_request_duration_seconds",
                             "talvero_http_requests_in_flight",
                             "talvero_http_connections",
                             "talvero_http_serving_threads",
                             "talvero_user_lookups_total",
                             "talvero_user_lookup_duration_seconds",
                             "talvero_outbound_connections_opened_total",
                             "talvero_outbound_connections_reused_total",
                             "talvero_database_check_success",
                             "talvero_build_info",
                             "talvero_http_answers_total",
                             "talvero_user_lookup_failures_total",
                             "process_cpu_seconds_total",
                             "process_open_fds",
                             "process_max_fds",
                             "process_virtual_memory_bytes",
                             "process_resident_memory_bytes",
                             "process_start_time_seconds",
                             "process_threads"}) {
    EXPECT_NE(page->body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
}

TEST_F(AdminListener, APrometheusServerScrapesTheServiceAndReadsACounterBack) {
  const std::string binary = "/usr/bin/prometheus";
  if (::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << binary << " is not installed";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(RoundTripOnce(port(), Get("/", AuthLine(anaToken))));
  const double found = Sample(Scrape(admin()), lookups("ok"));
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::ofstream(dir.path + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: talvero\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << admin() << "']\n";
  HeldPort web;
  Process prometheus;
  ASSERT_TRUE(prometheus.Start(
      binary,
      {"--config.file=" + dir.path + "/prometheus.yml", "--storage.tsdb.path=" + dir.path + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(web.Port()), "--log.level=warn"}));
  // The value of the ok lookups, once a scrape has stored it.
  const std::string query =
      "/api/v1/query?query=talvero_user_lookups_total%7Boutcome%3D%22ok%22%7D";
  static const std::regex value(R"re("value":\[[0-9.]+,"([0-9.]+)"\])re");
  std::string last;
  const bool read = Eventually(
      [&] {
        auto answer = RoundTripOnce(web.Port(), Get(query));
        last = answer ? answer->body : "";
        std::smatch m;
        return std::regex_search(last, m, value) && std::stod(m.str(1)) == found;
      },
      60s, 200ms);
  EXPECT_TRUE(read) << "last answer: " << last << "\nprometheus: " << prometheus.Stderr();
  prometheus.Stop();
}

TEST(AdminReadiness, SaysTheDatabaseIsUnreachableWhenTheCheckFailed) {
  ClosedPort closed;
  Api api(
      settings("http://127.0.0.1:1/user", {"TALVERO_DB_PORT=" + std::to_string(closed.Port())}));
  ASSERT_TRUE(api.service.Ready()) << api.service.Failure();
  ASSERT_GT(api.admin, 0) << api.service.Program().Stderr();
  auto ready = get(api.admin, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  // The cause, in the client's own words.
  EXPECT_TRUE(ready->body.starts_with("database unreachable: Can't connect to server on "))
      << ready->body;
  auto health = get(api.admin, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(Sample(Scrape(api.admin), "talvero_database_check_success"), 0);
}

// With the database down every request gets the error list that says so, the path of no
// route's included, and each is counted as that kind alone.
TEST(AdminAnswers, TheDatabaseDownAnswersAreCountedAsTheirKind) {
  ClosedPort closed;
  Api api(
      settings("http://127.0.0.1:1/user", {"TALVERO_DB_PORT=" + std::to_string(closed.Port())}));
  ASSERT_TRUE(api.service.Ready()) << api.service.Failure();
  ASSERT_GT(api.admin, 0) << api.service.Program().Stderr();
  const Samples before = Scrape(api.admin);
  for (const std::string& target : {std::string("/"), std::string("/x?a=%zz"), unmatchedPath}) {
    auto response = get(api.service.Port(), target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(
        response->body,
        R"({"errors":[{"type":"internal_error","message":"Conexão com a base de dados falhou!"}]})")
        << target;
  }
  const std::optional<Samples> counted = quietScrape(api.admin, [&](const Samples& now) {
    return Delta(before, now, "talvero_http_request_duration_seconds_count") == 3;
  });
  ASSERT_TRUE(counted);
  EXPECT_EQ(answerDeltas(before, *counted), (std::vector<double>{0, 0, 3, 0, 0, 0}));
}

// From start-up every kind and every cause is on the page at 0; a call to a user-data service
// that cannot be reached is its failure's cause.
TEST(AdminAnswers, EverySeriesStartsAtZeroAndACallThatFailsIsUnreachable) {
  ClosedPort closed;
  Api api(settings("http://127.0.0.1:" + std::to_string(closed.Port()) + "/user"));
  ASSERT_TRUE(api.service.Ready()) << api.service.Failure();
  ASSERT_GT(api.admin, 0) << api.service.Program().Stderr();
  const Samples start = Scrape(api.admin);
  for (const std::string& kind : answerKinds) {
    ASSERT_EQ(start.count(answers(kind)), 1u) << kind;
    EXPECT_EQ(start.at(answers(kind)), 0) << kind;
  }
  for (const std::string& cause : failureCauses) {
    ASSERT_EQ(start.count(failures(cause)), 1u) << cause;
    EXPECT_EQ(start.at(failures(cause)), 0) << cause;
  }
  for (int i = 0; i < 2; ++i) {
    auto response = RoundTripOnce(api.service.Port(), Get("/", AuthLine(anaToken)));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, tests::support::AnswerBody);
  }
  const std::optional<Samples> counted = quietScrape(api.admin, [&](const Samples& now) {
    return Delta(start, now, "talvero_http_request_duration_seconds_count") == 2;
  });
  ASSERT_TRUE(counted);
  EXPECT_EQ(Delta(start, *counted, failures("unreachable")), 2);
  EXPECT_EQ(Delta(start, *counted, failures("rejected")), 0);
  EXPECT_EQ(Delta(start, *counted, failures("undecodable")), 0);
  EXPECT_EQ(Delta(start, *counted, lookups("failed")), 2);
  EXPECT_EQ(answerDeltas(start, *counted), (std::vector<double>{2, 0, 0, 0, 0, 0}));
}

// Past TALVERO_MAX_IN_FLIGHT the shed answers are counted as overloaded, as many as the shed
// counter holds; the held one, once let go, as the fixed answer.
TEST(AdminAnswers, ShedAnswersAreCountedAsOverloaded) {
  UserDataService userData;
  Hold hold;
  const std::string body = tests::support::UserJson(ana);
  userData.Set(
      "token-held",
      Reply{"HTTP/1.1 200 Scripted\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
            Reply::Then::Serve, hold.Wait(), body});
  Api api(settings(userData.Endpoint(), {"TALVERO_MAX_IN_FLIGHT=1"}));
  ASSERT_TRUE(api.service.Ready()) << api.service.Failure();
  ASSERT_GT(api.admin, 0) << api.service.Program().Stderr();
  const Samples before = Scrape(api.admin);
  Client held(api.service.Port());
  ASSERT_TRUE(held.Send(Get("/", AuthLine("token-held"))));
  ASSERT_TRUE(userData.Server().WaitForRequests(1, 10s)) << "the lookup never reached the peer";
  for (int i = 0; i < 2; ++i) {
    auto shed = get(api.service.Port(), "/");
    ASSERT_TRUE(shed);
    EXPECT_EQ(shed->status, 503);
  }
  hold.Release();
  auto response = held.Read();
  ASSERT_TRUE(response) << held.Error();
  EXPECT_EQ(response->status, 200);
  const std::optional<Samples> counted = quietScrape(api.admin, [&](const Samples& now) {
    return Delta(before, now, "talvero_http_request_duration_seconds_count") == 3;
  });
  ASSERT_TRUE(counted);
  EXPECT_EQ(answerDeltas(before, *counted), (std::vector<double>{1, 0, 0, 0, 2, 0}));
  EXPECT_EQ(Delta(before, *counted, "talvero_http_requests_shed_total"), 2);
}

TEST(AdminConnections, OneOpenedForEachAnswerThatClosesItAndTheRestReused) {
  UserDataService userData;
  userData.SetUser(anaToken, ana);
  userData.Set("token-closing",
               Respond(200, tests::support::UserJson(ana), {{"Connection", "close"}}));
  Api api(settings(userData.Endpoint()));
  ASSERT_TRUE(api.service.Ready()) << api.service.Failure();
  ASSERT_GT(api.admin, 0) << api.service.Program().Stderr();
  const Samples before = Scrape(api.admin);
  for (const auto& [token, times] :
       {std::pair{"token-closing", 2}, std::pair{anaToken.c_str(), 3}}) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(RoundTripOnce(api.service.Port(), Get("/", AuthLine(token))));
    }
  }
  ASSERT_TRUE(
      Eventually([&] { return Delta(before, Scrape(api.admin), lookups("ok")) == 5; }, 10s));
  const Samples after = Scrape(api.admin);
  // Two closed by the service after their answer, then one kept for the next two.
  EXPECT_EQ(Delta(before, after, opened), 3);
  EXPECT_EQ(Delta(before, after, reused), 2);
}

TEST(AdminSetting, WithoutItNoAdminListenerStarts) {
  Service api(TALVERO_API_BINARY, database->Server().ServiceSettings());
  ASSERT_TRUE(api.Ready()) << api.Failure();
  ASSERT_TRUE(RoundTripOnce(api.Port(), Get("/")));
  // The admin line would follow the port's own; once the process has ended, all it logged is in.
  api.Program().Stop();
  EXPECT_EQ(api.Stderr().find("admin"), std::string::npos) << api.Stderr();
}

TEST(AdminSetting, ABadAddressEndsTheProcessBeforeTheServicesPortOpens) {
  const std::string problem =
      "TALVERO_ADMIN_ADDR: must be host:port with a port number from 0 to 65535\n";
  ClosedPort taken;
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.Port());
  const struct {
    std::string value;
    std::string says;
    bool valueShown;  // a listen error names the address, as the service's own port's does
  } cases[] = {
      {"nonsense-value", problem, false},
      {"127.0.0.1", problem, false},
      {"127.0.0.1:", problem, false},
      {"127.0.0.1:65536", problem, false},
      {"127.0.0.1:-1", problem, false},
      {"127.0.0.1:9x", problem, false},
      {"bad host:9081", problem, false},
      {"[::1:9081", problem, false},
      {takenAddress,
       "TALVERO_ADMIN_ADDR: listen tcp " + takenAddress + ": bind: address already in use\n", true},
  };
  for (const auto& c : cases) {
    Process api;
    auto env = database->Server().ServiceSettings();
    env.insert(env.end(), {"TALVERO_PORT=0", "TALVERO_ADMIN_ADDR=" + c.value});
    ASSERT_TRUE(api.Start(TALVERO_API_BINARY, {}, env));
    ASSERT_TRUE(api.Wait(60s)) << c.value;
    EXPECT_EQ(api.ExitCode(), 1) << c.value;
    const std::string err = api.Stderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << c.value << ": " << err;
    if (!c.valueShown) {
      EXPECT_EQ(err.find(c.value), std::string::npos) << c.value << ": " << err;
    }
    EXPECT_EQ(err.find("listening on"), std::string::npos) << c.value << ": " << err;
  }
}

}  // namespace
