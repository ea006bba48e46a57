// End to end on the real talvero-api binary with a real MariaDB server and the demo user-data
// service: the application's answer, its diagnostic lines on standard output, form failures,
// the path that no route takes, many concurrent requests, and the connections its lookups keep.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/demo.h"
#include "support/gate.h"
#include "support/logs.h"
#include "support/mariadb.h"
#include "support/peer.h"
#include "support/ports.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Client;
using tests::support::ClosedPort;
using tests::support::Response;
using tests::support::RoundTripOnce;
using tests::support::Service;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

const std::string& answerBody = tests::support::AnswerBody;
const std::string& brunoLine = tests::support::BrunoLine;

std::vector<std::string> apiSettings(const std::string& userDataUrl) {
  auto settings = database->Server().ServiceSettings();
  settings.push_back("TALVERO_USER_DATA_URL=" + userDataUrl);
  return settings;
}

std::string request(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// One API and one demo user-data service for the whole suite; each test reads only the
// standard output written since it began.
class Application : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    userData_ = tests::support::StartDemoUserData();
    api_ = std::make_unique<Service>(TALVERO_API_BINARY,
                                     apiSettings(tests::support::UserDataUrl(userData_->Port())));
  }
  static void TearDownTestSuite() {
    api_.reset();
    userData_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(userData_->Ready()) << userData_->Failure();
    ASSERT_TRUE(api_->Ready()) << api_->Failure();
    stdoutStart_ = api_->Program().Stdout().size();
  }

  std::optional<Response> roundTrip(const std::string& raw) {
    return RoundTripOnce(api_->Port(), raw);
  }
  // Standard output written since `start`, once what follows `start` begins with `text`.
  std::string stdoutAfter(std::size_t start, const std::string& text) {
    auto& program = api_->Program();
    EXPECT_TRUE(program.WaitForStdout(program.Stdout().substr(0, start) + text, 10s))
        << "missing: " << text << "\nstderr:\n"
        << program.Stderr();
    return program.Stdout().substr(start);
  }
  std::string stdoutHolding(const std::string& text) { return stdoutAfter(stdoutStart_, text); }

  static inline std::unique_ptr<Service> userData_;
  static inline std::unique_ptr<Service> api_;
  std::size_t stdoutStart_ = 0;
};

TEST_F(Application, AValidTokenPrintsTheUserAndGetsThe229ByteList) {
  auto response = roundTrip(request("/", "Auth: demo-token-bruno\r\n"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Names(),
            (std::vector<std::string>{"Content-Type", "Date", "Content-Length"}));
  EXPECT_EQ(response->Header("Content-Type"), "application/json");
  EXPECT_EQ(response->Header("Content-Length"), "229");
  EXPECT_EQ(response->body, answerBody);
  ASSERT_EQ(answerBody.size(), 229u);
  std::string expected = "Quorrin" + brunoLine + "true\n";
  EXPECT_EQ(stdoutHolding(expected), expected);
}

TEST_F(Application, NoUserPrintsNilAndFalseButStillAnswers) {
  for (const std::string headers : {"", "Auth: \r\n", "Auth: not-a-demo-token\r\n"}) {
    std::size_t before = api_->Program().Stdout().size();
    auto response = roundTrip(request("/a/b", headers));
    ASSERT_TRUE(response) << headers;
    EXPECT_EQ(response->body, answerBody) << headers;
    EXPECT_EQ(stdoutAfter(before, "Quorrin<nil>\nfalse\n"), "Quorrin<nil>\nfalse\n") << headers;
  }
}

TEST_F(Application, ABadQueryEscapeIsPrintedAndLeavesTheAnswerEmpty) {
  auto failed = roundTrip(request("/x?a=%zz"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_EQ(failed->Header("Content-Length"), "0");
  EXPECT_EQ(failed->body, "");
  // No line end after the failure: the next request's name continues the line.
  auto next = roundTrip(request("/"));
  ASSERT_TRUE(next);
  const std::string expected =
      "Quorrin<nil>\nfalse\nParseForm() err: invalid URL escape \"%zz\"Quorrin<nil>\nfalse\n";
  EXPECT_EQ(stdoutHolding(expected), expected);
}

TEST_F(Application, AWellFormedFormPostIsParsedAndAnswered) {
  auto response = roundTrip(
      "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\na=1&b=2");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, answerBody);
  EXPECT_EQ(stdoutHolding("Quorrin<nil>\nfalse\n"), "Quorrin<nil>\nfalse\n");
}

TEST_F(Application, APathHoldingALineFeedTakesNoRouteAndPrintsNothing) {
  auto response = roundTrip(request("/a%0Ab"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Length"), "0");
  EXPECT_FALSE(response->Has("Content-Type"));
  // A request behind it prints, and nothing stands before its name.
  ASSERT_TRUE(roundTrip(request("/")));
  EXPECT_EQ(stdoutHolding("Quorrin<nil>\nfalse\n"), "Quorrin<nil>\nfalse\n");
}

TEST_F(Application, ConcurrentRequestsKeepTheirPrintedPiecesWhole) {
  constexpr int threads = 16, perThread = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      Client client(api_->Port());
      for (int i = 0; i < perThread; ++i) {
        auto auth = (t + i) % 2 == 0 ? std::string("Auth: demo-token-bruno\r\n") : "";
        auto response = client.RoundTrip(request("/c", auth));
        if (response && response->body == answerBody) answered++;
      }
    });
  }
  for (auto& c : clients) c.join();
  constexpr int total = threads * perThread;
  EXPECT_EQ(answered.load(), total);

  // A last request with a failure text of its own: once that text is out, so is every
  // piece printed before it.
  const std::string last = "Quorrin<nil>\nfalse\nParseForm() err: invalid URL escape \"%zy\"";
  ASSERT_TRUE(roundTrip(request("/last?%zy")));
  auto& program = api_->Program();
  ASSERT_TRUE(program.WaitForStdout(last, 10s));
  std::string out = program.Stdout().substr(stdoutStart_);
  ASSERT_EQ(out.substr(out.size() - last.size()), last);
  out.resize(out.size() - last.size());

  auto count = [](const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
    return n;
  };
  int users = count(out, brunoLine), nils = count(out, "<nil>\n");
  EXPECT_EQ(count(out, "Quorrin"), total);
  EXPECT_EQ(users, total / 2);
  EXPECT_EQ(nils, total / 2);
  EXPECT_EQ(count(out, "true\n"), users);
  EXPECT_EQ(count(out, "false\n"), nils);
  // Whole pieces only: the counted pieces account for every byte printed.
  EXPECT_EQ(out.size(), total * std::string("Quorrin").size() + users * (brunoLine.size() + 5) +
                            nils * (std::string("<nil>\n").size() + 6));
}

// The user-data service down: the lookup logs its failure twice and the answer stands.
TEST(UserDataDown, TheLookupFailsWithTwoLogLinesAndTheAnswerStands) {
  ClosedPort down;
  std::string url = tests::support::UserDataUrl(down.Port());
  Service api(TALVERO_API_BINARY, apiSettings(url));
  ASSERT_TRUE(api.Ready()) << api.Failure();
  Client client(api.Port());
  auto response = client.RoundTrip(request("/", "Auth: demo-token-bruno\r\n"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, answerBody);
  ASSERT_TRUE(api.Program().WaitForStdout("false\n", 10s));
  EXPECT_EQ(api.Stdout(), "Quorrin<nil>\nfalse\n");

  // Log lines have a writer thread of their own, so they may come after the prints.
  const std::string failure = "Post " + url + ": ";
  ASSERT_TRUE(api.Program().WaitForOutput(
      [&](const std::string&, const std::string& err) {
        auto first = err.find(failure);
        return first != std::string::npos && err.find(failure, first + 1) != std::string::npos;
      },
      10s))
      << api.Stderr();
  std::string log = api.Stderr();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
       start = end + 1) {
    auto message = tests::support::LogMessage(log.substr(start, end - start + 1));
    ASSERT_TRUE(message) << log;
    lines.push_back(message->substr(0, message->size() - 1));
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[0].rfind("Post " + url + ": ", 0), 0u) << lines[0];
  EXPECT_EQ(log.find("demo-token-bruno"), std::string::npos);
}

// The pool's setting reaches the service's lookups: with 4 idle connections kept per host, 8
// lookups at once leave 4 connections to the user-data service open, and 4 lookups at once
// after them ride on those without a new one.
TEST(OutboundPool, ThePerHostBoundSetIsWhatTheLookupsKeepOpen) {
  constexpr int burst = 8, kept = 4;
  std::atomic<tests::support::Gate*> gate{nullptr};
  tests::support::Peer userData([&](const tests::support::Received&) {
    gate.load()->Pass(60s);
    return tests::support::Respond(
        200, R"({"id_user":"17","email":"bruno@example.com","name":"Bruno Lima",)"
             R"("username":"bruno","language":"en","errors":[]})");
  });
  auto settings = apiSettings(userData.Url("/api/sign/user_data"));
  settings.push_back("TALVERO_CURL_MAX_IDLE_PER_HOST=" + std::to_string(kept));
  Service api(TALVERO_API_BINARY, settings);
  ASSERT_TRUE(api.Ready()) << api.Failure();
  // `count` lookups at once, the user-data service holding each answer until all have arrived.
  const auto lookUpAtOnce = [&](int count) {
    tests::support::Gate round;
    gate = &round;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([&] {
        Client client(api.Port());
        auto response = client.RoundTrip(request("/", "Auth: demo-token-bruno\r\n"));
        if (response && response->body == answerBody) answered++;
      });
    }
    EXPECT_TRUE(round.WaitInside(count, 60s));
    round.Open();
    for (auto& c : clients) c.join();
    return answered.load();
  };
  ASSERT_EQ(lookUpAtOnce(burst), burst);
  EXPECT_EQ(userData.Connections(), static_cast<std::size_t>(burst));
  EXPECT_TRUE(userData.WaitForOpenConnections(kept, 60s));
  ASSERT_EQ(lookUpAtOnce(kept), kept);
  EXPECT_EQ(userData.Requests().size(), static_cast<std::size_t>(burst + kept));
  EXPECT_EQ(userData.Connections(), static_cast<std::size_t>(burst));
}

// The log lines' messages in `log`, each without its stamp and line feed.
std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> messages;
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
       start = end + 1) {
    auto message = tests::support::LogMessage(log.substr(start, end - start + 1));
    messages.push_back(message ? message->substr(0, message->size() - 1)
                               : log.substr(start, end - start));
  }
  return messages;
}

// 32 lookups at once whose user-data answers are 8 MiB each, with the outbound budget at
// 4 MiB: each lookup fails, at its own 1 MiB bound or over the budget, with one log line, and
// every request still gets the service's answer for no user. The service stays up: the next
// lookup, of a record of the usual size, finds its user.
TEST(HugeUserDataAnswers, EveryRequestIsAnsweredAndTheServiceStaysUp) {
  constexpr int lookups = 32;
  const tests::support::Reply huge = tests::support::Respond(200, std::string(8 << 20, 'h'));
  tests::support::Peer userData([&](const tests::support::Received& r) {
    if (r.Header("Auth") != "demo-token-bruno") return huge;
    return tests::support::Respond(
        200, R"({"id_user":"17","email":"bruno@example.com","name":"Bruno Lima",)"
             R"("username":"bruno","language":"en","errors":[]})");
  });
  const std::string url = userData.Url("/api/sign/user_data");
  auto settings = apiSettings(url);
  settings.push_back("TALVERO_CURL_MEMORY_BUDGET=4194304");
  Service api(TALVERO_API_BINARY, settings);
  ASSERT_TRUE(api.Ready()) << api.Failure();

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < lookups; ++i) {
    clients.emplace_back([&] {
      Client client(api.Port());
      auto response = client.RoundTrip(request("/", "Auth: huge-answer-token\r\n"), false, 60s);
      if (response && response->body == answerBody) answered++;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), lookups);

  auto& program = api.Program();
  // Standard error holds the line that reported the port besides the lookups' lines.
  const bool logged = program.WaitForOutput(
      [&](const std::string&, const std::string& err) {
        return logMessages(err).size() > static_cast<std::size_t>(lookups);
      },
      10s);
  const std::vector<std::string> lines = logMessages(api.Stderr());
  ASSERT_TRUE(logged) << program.Stderr();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(lookups)) << api.Stderr();
  for (const std::string& line : lines) {
    EXPECT_TRUE(line == "Post " + url + ": response body exceeds 1048576 bytes" ||
                line == "Post " + url +
                            ": response bodies held in memory exceed the budget of 4194304 bytes")
        << line;
  }
  EXPECT_EQ(program.Stderr().find("huge-answer-token"), std::string::npos);

  // Every failed lookup's last print is in before the next request starts: prints go out
  // through a writer thread of their own, a moment after the answer.
  const auto failedPrints = [](const std::string& out) {
    std::size_t count = 0;
    for (std::size_t at = out.find("false\n"); at != std::string::npos;
         at = out.find("false\n", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(program.WaitForOutput(
      [&](const std::string& out, const std::string&) {
        return failedPrints(out) == static_cast<std::size_t>(lookups);
      },
      10s))
      << program.Stdout();
  const std::size_t before = program.Stdout().size();
  auto found = RoundTripOnce(api.Port(), request("/", "Auth: demo-token-bruno\r\n"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, answerBody);
  const std::string expected = "Quorrin" + brunoLine + "true\n";
  EXPECT_TRUE(program.WaitForStdout(program.Stdout().substr(0, before) + expected, 10s))
      << program.Stdout().substr(before);
}

}  // namespace
