// End to end on the real talvero-api binary, with parties that fail on purpose: a user-data
// service that is down, never answers, breaks off or sends what no lookup can use; the database
// going away after start-up; clients that leave halfway; descriptors running out. Each fault
// fails only what it touches: the service answers every other request exactly meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/gate.h"
#include "support/mariadb.h"
#include "support/ports.h"
#include "support/samples.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Answer;
using tests::support::AuthLine;
using tests::support::Client;
using tests::support::ClosedPort;
using tests::support::EmptyAnswer;
using tests::support::FormPost;
using tests::support::Get;
using tests::support::LogMessages;
using tests::support::MadeOfPieces;
using tests::support::Printed;
using tests::support::Prints;
using tests::support::Reply;
using tests::support::Response;
using tests::support::RoundTripOnce;
using tests::support::Sample;
using tests::support::Scrape;
using tests::support::Service;
using tests::support::User;
using tests::support::UserDataFaults;
using tests::support::UserDataService;
using tests::support::UserJson;
using tests::support::WithoutDate;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

constexpr std::size_t maxBody = 1 << 20;
const std::string shed = "talvero_http_requests_shed_total";
const User& ana = tests::support::Ana;
const std::string& anaToken = tests::support::AnaToken;

// The service with the tests' database and `userData`, a short bound on outbound calls and a
// low bound on their bodies; `extra` settings come last and win.
std::vector<std::string> settings(const std::string& userData,
                                  const std::vector<std::string>& extra = {}) {
  auto out = database->Server().ServiceSettings();
  out.insert(out.end(), {"TALVERO_USER_DATA_URL=" + userData, "TALVERO_CURL_TIMEOUT=2",
                         "TALVERO_CURL_MAX_BODY=" + std::to_string(maxBody)});
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The print pieces of requests whose lookups found `found` (nullptr: none), in one list.
std::vector<std::string> printsOf(std::initializer_list<const User*> found) {
  std::vector<std::string> out;
  for (const User* user : found) {
    auto pieces = Prints(user);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

// The exact answer, Date aside, or what went wrong.
std::string answerOf(const std::optional<Response>& response) {
  return response ? WithoutDate(*response) : "no answer";
}

// The log lines that `api` has written since `errStart`, once every line logged and every
// piece printed before the call is out. Log lines and prints are each written by a thread of
// their own, in order: a lookup whose answer is not JSON logs a line after them, and its bad
// query prints a failure after them; both are waited for, and the line is left out.
std::vector<std::string> logThrough(Service& api, UserDataService& userData, std::size_t errStart) {
  const std::string token = "token-of-the-barrier";
  const std::string line = "invalid character 'b' looking for beginning of value";
  const std::string printed = "ParseForm() err: invalid URL escape \"%zb\"";
  userData.Set(token, tests::support::Respond(200, "barrier"));
  EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), Get("/barrier?%zb", AuthLine(token)))), EmptyAnswer);
  std::vector<std::string> log;
  const bool through = api.Program().WaitForOutput(
      [&](const std::string& out, const std::string& err) {
        log = LogMessages(err.substr(errStart));
        return out.size() >= printed.size() &&
               out.compare(out.size() - printed.size(), printed.size(), printed) == 0 &&
               !log.empty() && log.back() == line;
      },
      10s);
  EXPECT_TRUE(through) << ::testing::PrintToString(log);
  if (through) log.pop_back();
  return log;
}

// One service and one user-data service for the suite; each test looks only at the output
// written since it began.
class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    userData_ = std::make_unique<UserDataService>();
    userData_->SetUser(anaToken, ana);
    api_ = std::make_unique<Service>(TALVERO_API_BINARY, settings(userData_->Endpoint()));
  }
  static void TearDownTestSuite() {
    api_.reset();
    userData_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(api_->Ready()) << api_->Failure();
    outStart_ = api_->Program().Stdout().size();
    errStart_ = api_->Program().Stderr().size();
  }

  // A lookup that finds Ana on a connection of its own, checked to the byte.
  void expectWellBehaved(const std::string& target) {
    EXPECT_EQ(answerOf(RoundTripOnce(api_->Port(), Get(target, AuthLine(anaToken)))), Answer);
  }
  // Waits until standard output since the test began is made of `pieces`; gives it.
  std::string stdoutOf(const std::vector<std::string>& pieces) {
    std::string out;
    api_->Program().WaitForOutput(
        [&](const std::string& all, const std::string&) {
          out = all.substr(outStart_);
          return MadeOfPieces(out, pieces);
        },
        10s);
    return out;
  }
  std::vector<std::string> logSince() { return logThrough(*api_, *userData_, errStart_); }

  static inline std::unique_ptr<UserDataService> userData_;
  static inline std::unique_ptr<Service> api_;
  std::size_t outStart_ = 0;
  std::size_t errStart_ = 0;
};

TEST_F(Faults, EachMisbehavingUserDataAnswerFailsOnlyItsOwnLookup) {
  const auto faults = UserDataFaults(userData_->Endpoint(), ana, "echoed-token-9f2", maxBody);
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const auto& fault = faults[i];
    SCOPED_TRACE(fault.name);
    const std::string token = "fault-token-" + std::to_string(i);
    userData_->Set(token, fault.reply);
    SetUp();

    std::optional<Response> faulty;
    const std::size_t asked = userData_->Server().Requests().size();
    std::thread caller(
        [&] { faulty = RoundTripOnce(api_->Port(), Get("/fault", AuthLine(token))); });
    // While the faulty lookup is under way, another caller's lookup goes through.
    EXPECT_TRUE(userData_->Server().WaitForRequests(asked + 1, 10s));
    expectWellBehaved("/alongside");
    caller.join();
    EXPECT_EQ(answerOf(faulty), Answer);
    expectWellBehaved("/after");

    const auto pieces = printsOf({&ana, fault.found ? &ana : nullptr, &ana});
    const std::string out = stdoutOf(pieces);
    EXPECT_TRUE(MadeOfPieces(out, pieces)) << out;
    EXPECT_EQ(userData_->RequestsWith(token), fault.requests);
    const auto log = logSince();
    ASSERT_EQ(log.size(), fault.logLines) << ::testing::PrintToString(log);
    for (const std::string& line : log) {
      EXPECT_EQ(line.rfind(fault.logStart, 0), 0u) << line;
      EXPECT_NE(line.find(fault.logHolds, fault.logStart.size()), std::string::npos) << line;
      EXPECT_EQ(line.find("echoed-token-9f2"), std::string::npos) << line;
    }
    if (fault.logLines == 2) {
      EXPECT_EQ(log[0], log[1]);
    }
  }
  EXPECT_TRUE(api_->Program().Running());
}

// Callers that leave before their request is whole: the half request is dropped and nothing
// else changes.
TEST_F(Faults, ACallerLeavingInTheMiddleOfARequestChangesNoOtherAnswer) {
  const std::string post = FormPost("/half", std::string(40, 'a'), AuthLine(anaToken));
  auto bodyCut = Prints(&ana);
  bodyCut.push_back("ParseForm() err: unexpected EOF");
  struct Case {
    std::string name, sent;
    std::vector<std::string> printed;  // by the request that is cut off
  } cases[] = {
      {"half a header", "GET /half HTTP/1.1\r\nHost: x\r\nAu", {}},
      {"half a body", post.substr(0, post.size() - 11), bodyCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    {
      Client leaving(api_->Port());
      ASSERT_TRUE(leaving.Send(c.sent));
      expectWellBehaved("/alongside");
    }
    expectWellBehaved("/after");
    auto pieces = printsOf({&ana, &ana});
    pieces.insert(pieces.end(), c.printed.begin(), c.printed.end());
    const std::string out = stdoutOf(pieces);
    EXPECT_TRUE(MadeOfPieces(out, pieces)) << out;
    EXPECT_EQ(logSince(), std::vector<std::string>{});
  }
}

// A caller that asks for far more than it reads and then leaves: the server, stuck writing to
// it, holds up no one else, and ends that connection alone.
TEST_F(Faults, ACallerLeavingInTheMiddleOfAResponseChangesNoOtherAnswer) {
  // Each request asks for a redirect whose address and body repeat a 60 KiB path: far more
  // answer, all told, than the socket buffers between the two hold.
  const std::string one = Get("//" + std::string(60 << 10, 'p'));
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += one;
  {
    Client greedy(api_->Port());
    ASSERT_TRUE(greedy.Connected());
    const std::size_t sent = greedy.SendAvailable(pipelined);
    ASSERT_GT(sent, one.size());
    // The first bytes of the answers have come: the server is in the middle of answering.
    auto first = greedy.Read(false, 10s);
    ASSERT_TRUE(first) << greedy.Error();
    EXPECT_EQ(first->status, 301);
    expectWellBehaved("/alongside");
  }  // closed with the rest unread: the server's next writes meet a reset
  expectWellBehaved("/after");
  const auto pieces = printsOf({&ana, &ana});
  const std::string out = stdoutOf(pieces);
  EXPECT_TRUE(MadeOfPieces(out, pieces)) << out;
  EXPECT_EQ(logSince(), std::vector<std::string>{});
  EXPECT_TRUE(api_->Program().Running());
}

// The user-data service down: every lookup fails with its two log lines, and every request is
// still answered, those without a lookup exactly as before.
TEST(UserDataDown, LookupsFailAndEveryRequestIsAnswered) {
  ClosedPort down;
  const std::string endpoint =
      "http://127.0.0.1:" + std::to_string(down.Port()) + "/api/sign/user_data";
  Service api(TALVERO_API_BINARY, settings(endpoint));
  ASSERT_TRUE(api.Ready()) << api.Failure();
  struct Case {
    std::string request, answer, printed;
    std::size_t logLines;
  } cases[] = {
      {Get("/a", AuthLine(anaToken)), Answer, Printed(nullptr), 2},
      {Get("/b"), Answer, Printed(nullptr), 0},
      {FormPost("/c", "a=%zz", AuthLine(anaToken)), EmptyAnswer,
       Printed(nullptr) + "ParseForm() err: invalid URL escape \"%zz\"", 2},
  };
  const std::size_t errStart = api.Program().Stderr().size();
  std::size_t logLines = 0;
  for (const Case& c : cases) {
    const std::size_t outStart = api.Stdout().size();
    EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), c.request)), c.answer) << c.request;
    ASSERT_TRUE(api.Program().WaitForStdout(api.Stdout().substr(0, outStart) + c.printed, 10s));
    EXPECT_EQ(api.Stdout().substr(outStart), c.printed);
    logLines += c.logLines;
  }
  // The log is written by a thread of its own: every line, once they are all out.
  ASSERT_TRUE(api.Program().WaitForOutput(
      [&](const std::string&, const std::string& err) {
        return LogMessages(err.substr(errStart)).size() >= logLines;
      },
      10s));
  const auto log = LogMessages(api.Program().Stderr().substr(errStart));
  EXPECT_EQ(log.size(), logLines) << api.Stderr();
  for (const std::string& line : log) {
    EXPECT_EQ(line.rfind("Post " + endpoint + ": ", 0), 0u) << line;
  }
}

// The database is checked once, at start-up: once passed, the check stands while the server is
// gone and after it is back, and every answer stays the same.
TEST(DatabaseGoingAway, AnswersStayTheSameWhileItIsGoneAndAfterItIsBack) {
  UserDataService userData;
  userData.SetUser(anaToken, ana);
  Service api(TALVERO_API_BINARY, settings(userData.Endpoint()));
  ASSERT_TRUE(api.Ready()) << api.Failure();
  const std::size_t errStart = api.Program().Stderr().size();
  Client keptOpen(api.Port());
  auto ask = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const std::size_t outStart = api.Stdout().size();
    EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), Get("/db", AuthLine(anaToken)))), Answer);
    EXPECT_EQ(answerOf(keptOpen.RoundTrip(Get("/kept"))), Answer);
    const std::string printed = Printed(&ana) + Printed(nullptr);
    ASSERT_TRUE(api.Program().WaitForStdout(api.Stdout().substr(0, outStart) + printed, 10s));
    EXPECT_EQ(api.Stdout().substr(outStart), printed);
  };
  ask("before");
  auto& db = database->Server();
  ASSERT_TRUE(db.Stop()) << "stopping the database";
  ask("while the database is gone");
  ASSERT_TRUE(db.Start()) << "starting the database again";
  ask("after it is back");
  EXPECT_EQ(logThrough(api, userData, errStart), std::vector<std::string>{});
}

// More requests at once than TALVERO_MAX_IN_FLIGHT allows, while a lookup is held: the request
// past the bound is answered at once with 503 and the error list of the database-down answer,
// its connection ends, nothing of it is handled (no lookup, no print), and it is counted as
// shed; the held request and those after it are answered as ever.
TEST(Overload, ARequestPastTheInFlightBoundIsAnswered503AtOnce) {
  UserDataService userData;
  userData.SetUser(anaToken, ana);
  tests::support::Gate lookup;
  userData.Set("token-held", Reply{"", Reply::Then::Serve, [&lookup] { lookup.Pass(); },
                                   tests::support::Respond(200, UserJson(ana)).raw});
  Service api(TALVERO_API_BINARY,
              settings(userData.Endpoint(), {"TALVERO_CURL_TIMEOUT=60", "TALVERO_MAX_IN_FLIGHT=1",
                                             "TALVERO_ADMIN_ADDR=127.0.0.1:0"}));
  ASSERT_TRUE(api.Ready()) << api.Failure();
  const int admin = tests::support::AdminPort(api.Program());
  ASSERT_GT(admin, 0);
  const double shedBefore = Sample(Scrape(admin), shed);

  std::optional<Response> held;
  std::thread caller(
      [&] { held = RoundTripOnce(api.Port(), Get("/held", AuthLine("token-held"))); });
  ASSERT_TRUE(userData.Server().WaitForRequests(1, 10s));
  Client over(api.Port());
  const std::string body =
      R"({"errors":[{"type":"internal_error","message":"Serviço sobrecarregado"}]})";
  EXPECT_EQ(answerOf(over.RoundTrip(Get("/over", AuthLine(anaToken)))),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: "
            "application/json\r\nRetry-After: 1\r\nDate: <date>\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(over.WaitClosed()) << "the connection stays open after the 503";
  // Counted before it is sent.
  EXPECT_EQ(Sample(Scrape(admin), shed), shedBefore + 1);

  lookup.Open();
  caller.join();
  EXPECT_EQ(answerOf(held), Answer);
  EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), Get("/after", AuthLine(anaToken)))), Answer);
  EXPECT_EQ(userData.RequestsWith(anaToken), 1u) << "the request past the bound looked up";
  const std::string printed = Printed(&ana) + Printed(&ana);
  ASSERT_TRUE(api.Program().WaitForStdout(printed, 10s)) << api.Stdout();
  EXPECT_EQ(api.Stdout(), printed);
}

// Descriptors running out: the accept loop backs off with its log line instead of spinning or
// ending, connections already open are served, and once descriptors are free again new
// connections are taken.
TEST(DescriptorsRunningOut, AcceptBacksOffAndTheServiceRecovers) {
  UserDataService userData;
  userData.SetUser(anaToken, ana);
  // A limit the service reaches soon: its own descriptors (a few per core) and a few dozen more.
  const unsigned limit = 48 + 3 * std::thread::hardware_concurrency();
  Service api("/bin/sh", settings(userData.Endpoint()), "TALVERO_PORT",
              {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\"", TALVERO_API_BINARY});
  ASSERT_TRUE(api.Ready()) << api.Failure();
  Client early(api.Port());
  EXPECT_EQ(answerOf(early.RoundTrip(Get("/early", AuthLine(anaToken)))), Answer);

  const std::regex backOff(
      R"(http: Accept error: accept tcp \S+: accept4: too many open files; retrying in (\d+m?s))");
  std::vector<std::unique_ptr<Client>> flood;
  for (unsigned i = 0; i < limit + 16; ++i) {
    flood.push_back(std::make_unique<Client>(api.Port()));
    ASSERT_TRUE(flood.back()->Connected()) << flood.back()->Error();
  }
  // The connections past the limit wait in the listen queue while accept fails again and again,
  // each time waiting twice as long.
  ASSERT_TRUE(api.Program().WaitForOutput(
      [](const std::string&, const std::string& err) {
        return err.find("retrying in 10ms") != std::string::npos;
      },
      30s))
      << api.Stderr();
  std::vector<std::string> waits;
  for (const std::string& line : LogMessages(api.Stderr())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, backOff)) << line;
    waits.push_back(m.str(1));
  }
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], "5ms");
  EXPECT_EQ(waits[1], "10ms");
  // A connection accepted before is served meanwhile (its lookup may find no descriptor).
  EXPECT_EQ(answerOf(early.RoundTrip(Get("/meanwhile"))), Answer);

  flood.clear();
  // Every queued connection is taken and closed in turn; then a new one is served in full.
  Client late(api.Port());
  EXPECT_EQ(answerOf(late.RoundTrip(Get("/late", AuthLine(anaToken)), false, 30s)), Answer);
  const std::string tail = Printed(&ana);
  ASSERT_TRUE(api.Program().WaitForOutput(
      [&](const std::string& out, const std::string&) {
        return out.size() >= tail.size() &&
               out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
      },
      10s))
      << api.Stdout();
  EXPECT_TRUE(api.Program().Running());
}

}  // namespace
