// End to end on the real talvero-api binary: its orderly stop on SIGTERM and SIGINT. A request
// in flight (its user lookup held by the user-data service until the test lets it go) gets its
// whole answer with "Connection: close" and the process exits 0; idle connections close within
// a second and new ones are refused; connections queued on the listener are answered, not
// reset; with a delay set, readiness is 503 while new connections are still answered, each with
// "Connection: close", before the drain; the grace period's end cuts what still runs, and a
// second signal ends the process at once, both with status 1; the two log lines tell the
// counts. SIGHUP is logged and changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/gate.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/samples.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AdminServing;
using tests::support::Answer;
using tests::support::AuthLine;
using tests::support::Client;
using tests::support::Closing;
using tests::support::Eventually;
using tests::support::Gate;
using tests::support::Get;
using tests::support::LogMessages;
using tests::support::Printed;
using tests::support::Reply;
using tests::support::Sample;
using tests::support::Samples;
using tests::support::Scrape;
using tests::support::Service;
using tests::support::User;
using tests::support::UserDataService;
using tests::support::WithoutDate;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

const User& ana = tests::support::Ana;
const std::string& anaToken = tests::support::AnaToken;
// The user-data service holds its answer for this token until the test opens the gate.
const std::string heldToken = "token-held";

const std::string stoppingWithOne = "shutdown: stopping; 1 request in flight";
const std::string stoppingWithNone = "shutdown: stopping; 0 requests in flight";
const std::string doneWithNoneCut = "shutdown: done; 0 requests cut";
const std::string hangUpIgnored = "signal: SIGHUP ignored; there is nothing to reload";

// The line that tells the delay has begun.
std::string delaying(int seconds) {
  return "shutdown: answering with Connection: close for " + std::to_string(seconds) +
         "s before stopping";
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = std::make_unique<Gate>();
    userData_ = std::make_unique<UserDataService>();
    userData_->SetUser(anaToken, ana);
    Reply whole = tests::support::Respond(200, tests::support::UserJson(ana));
    userData_->Set(heldToken, Reply{"", Reply::Then::Serve, [gate = gate_.get()] { gate->Pass(); },
                                    whole.raw});
  }
  // The gate opens before the user-data service goes, which joins the thread that waits in it.
  void TearDown() override {
    gate_->Open();
    api_.reset();
    userData_.reset();
  }

  // Starts the service with the tests' database and user-data service; `extra` settings last.
  void Start(const std::vector<std::string>& extra = {}) {
    auto settings = database->Server().ServiceSettings();
    settings.push_back("TALVERO_USER_DATA_URL=" + userData_->Endpoint());
    settings.insert(settings.end(), extra.begin(), extra.end());
    api_ = std::make_unique<Service>(TALVERO_API_BINARY, settings);
    ASSERT_TRUE(api_->Ready()) << api_->Failure();
  }
  // Sends a request on `client` whose user lookup the user-data service holds, and waits until
  // the lookup has reached it.
  void Hold(Client& client) {
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send(Get("/", AuthLine(heldToken)))) << client.Error();
    ASSERT_TRUE(gate_->WaitInside(1)) << "the lookup never reached the user-data service";
  }
  void Signal(int signal) { ASSERT_EQ(::kill(api_->Program().Pid(), signal), 0); }
  // Waits for the log line that tells the shutdown has begun: the listener is closed by then.
  void WaitStopping(const std::string& line) {
    ASSERT_TRUE(api_->Program().WaitForStderr(line + "\n", 60s)) << api_->Stderr();
  }
  // Waits for the process to end; its exit status.
  int Ended() {
    EXPECT_TRUE(api_->Program().Wait(60s)) << "still running; log:\n" << api_->Stderr();
    return api_->Program().ExitCode();
  }
  std::vector<std::string> Log() const { return LogMessages(api_->Stderr()); }
  // Waits until the log holds `line` `times` times.
  void WaitLogged(const std::string& line, long times = 1) {
    ASSERT_TRUE(api_->Program().WaitForOutput(
        [&](const std::string&, const std::string& err) {
          const auto lines = LogMessages(err);
          return std::count(lines.begin(), lines.end(), line) >= times;
        },
        60s))
        << api_->Stderr();
  }
  // The answer of the readiness or health page of the admin listener on `admin`.
  static std::string Probe(int admin, const std::string& path) {
    auto answer = tests::support::RoundTripOnce(admin, Get(path));
    return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
  }

  std::unique_ptr<Gate> gate_;
  std::unique_ptr<UserDataService> userData_;
  std::unique_ptr<Service> api_;
};

TEST_F(Shutdown, TheRequestInFlightGetsItsWholeAnswerAndTheProcessExits0) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    TearDown();
    SetUp();
    Start();
    Client held(api_->Port());
    Hold(held);
    Signal(signal);
    WaitStopping(stoppingWithOne);
    gate_->Open();
    auto answer = held.Read();
    ASSERT_TRUE(answer) << held.Error();
    EXPECT_EQ(WithoutDate(*answer), Closing(Answer));
    EXPECT_TRUE(held.WaitClosed());
    EXPECT_EQ(Ended(), 0);
    EXPECT_EQ(Log(), (std::vector<std::string>{stoppingWithOne, doneWithNoneCut}));
    // What the request printed is out before the process ends.
    EXPECT_EQ(api_->Stdout(), Printed(&ana));
  }
}

TEST_F(Shutdown, AnIdleConnectionClosesWithinASecondAndANewOneIsRefused) {
  Start({"TALVERO_ADMIN_ADDR=127.0.0.1:0"});
  const int admin = tests::support::AdminPort(api_->Program());
  ASSERT_GT(admin, 0) << api_->Stderr();
  Client idle(api_->Port());
  auto first = idle.RoundTrip(Get("/", AuthLine(anaToken)));
  ASSERT_TRUE(first) << idle.Error();
  EXPECT_EQ(WithoutDate(*first), Answer);
  Client held(api_->Port());
  Hold(held);
  // The first answer is out before its worker has put the connection back to wait, and until
  // then the drain counts it as served. Waiting for it to show as idle, under the lock the
  // drain sorts connections with, leaves only the held request in flight.
  ASSERT_TRUE(Eventually(
      [admin] {
        const Samples now = Scrape(admin);
        return Sample(now, "talvero_http_connections{state=\"idle\"}") == 1 &&
               Sample(now, "talvero_http_requests_in_flight") == 1;
      },
      10s))
      << "the first connection never showed as waiting";
  Signal(SIGTERM);
  WaitStopping(stoppingWithOne);

  // While the held request still runs.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(idle.Pending(), "");
  Client late(api_->Port());
  EXPECT_FALSE(late.Connected());
  EXPECT_NE(late.Error().find("Connection refused"), std::string::npos) << late.Error();
  EXPECT_EQ(gate_->Inside(), 1);

  gate_->Open();
  auto answer = held.Read();
  ASSERT_TRUE(answer) << held.Error();
  EXPECT_EQ(WithoutDate(*answer), Closing(Answer));
  EXPECT_EQ(Ended(), 0);
  EXPECT_EQ(Log(),
            (std::vector<std::string>{AdminServing(admin), stoppingWithOne, doneWithNoneCut}));
}

TEST_F(Shutdown, ReadinessTurnsUnreadyAsTheShutdownBeginsWhileHealthStaysOk) {
  Start({"TALVERO_ADMIN_ADDR=127.0.0.1:0"});
  const int admin = tests::support::AdminPort(api_->Program());
  ASSERT_GT(admin, 0) << api_->Stderr();
  auto probe = [admin](const std::string& path) { return Probe(admin, path); };
  EXPECT_EQ(probe("/readyz"), "200 ok\n");
  Client held(api_->Port());
  Hold(held);
  Signal(SIGTERM);
  WaitStopping(stoppingWithOne);

  // While the held request still runs, the balancer is told to send nothing more.
  EXPECT_EQ(probe("/readyz"), "503 shutting down\n");
  EXPECT_EQ(probe("/healthz"), "200 ok\n");
  gate_->Open();
  auto answer = held.Read();
  ASSERT_TRUE(answer) << held.Error();
  EXPECT_EQ(WithoutDate(*answer), Closing(Answer));
  EXPECT_EQ(Ended(), 0);
}

// The delay: readiness is 503 at once, while a kept connection and one opened meanwhile are
// still answered, each with "Connection: close" and the connection's end; a SIGHUP then changes
// nothing. The delay is far longer than the case: a second signal ends it.
TEST_F(Shutdown, TheDelayAnswersWithConnectionCloseWhileUnready) {
  Start({"TALVERO_ADMIN_ADDR=127.0.0.1:0", "TALVERO_SHUTDOWN_DELAY=3600"});
  const int admin = tests::support::AdminPort(api_->Program());
  ASSERT_GT(admin, 0) << api_->Stderr();
  Client kept(api_->Port());
  auto first = kept.RoundTrip(Get("/", AuthLine(anaToken)));
  ASSERT_TRUE(first) << kept.Error();
  EXPECT_EQ(WithoutDate(*first), Answer);
  Signal(SIGTERM);
  WaitLogged(delaying(3600));

  EXPECT_EQ(Probe(admin, "/readyz"), "503 shutting down\n");
  Signal(SIGHUP);
  WaitLogged(hangUpIgnored);
  Client opened(api_->Port());
  for (Client* client : {&kept, &opened}) {
    auto answer = client->RoundTrip(Get("/", AuthLine(anaToken)));
    ASSERT_TRUE(answer) << client->Error();
    EXPECT_EQ(WithoutDate(*answer), Closing(Answer));
    EXPECT_TRUE(client->WaitClosed());
  }
  Signal(SIGTERM);
  EXPECT_EQ(Ended(), 1);
  // The count of that last line is the second signal's case; here the connections may not all
  // be counted out yet.
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 4u) << api_->Stderr();
  EXPECT_TRUE(log.back().starts_with("shutdown: done; ") &&
              log.back().ends_with(" cut by a second signal"))
      << log.back();
  log.pop_back();
  EXPECT_EQ(log, (std::vector<std::string>{AdminServing(admin), delaying(3600), hangUpIgnored}));
}

// Once the delay is over, the drain follows as without one, and the process exits 0.
TEST_F(Shutdown, TheDelayEndsInTheDrain) {
  Start({"TALVERO_SHUTDOWN_DELAY=1"});
  Signal(SIGTERM);
  EXPECT_EQ(Ended(), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{delaying(1), stoppingWithNone, doneWithNoneCut}));
}

// Connections whose handshake is done while the service accepts nothing (it has no descriptor
// to spare, and its accept loop waits a second between tries) wait in the listener's queue, their
// requests sent, when the stop comes: each is taken in before the listener closes, not reset by
// its close, and its request is answered. (Should the accept loop's next try come first, they
// are answered all the same.)
TEST_F(Shutdown, ConnectionsQueuedOnTheListenerAreAnsweredNotReset) {
  Start();
  const pid_t pid = api_->Program().Pid();
  rlimit files{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &files), 0);
  // Below every descriptor number free: standard input, output and error are open, so no new
  // descriptor fits, while a poll of the listener and one other (no more than the limit) runs.
  rlimit none = files;
  none.rlim_cur = 3;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 8; ++i) {
    queued.push_back(std::make_unique<Client>(api_->Port()));
    ASSERT_TRUE(queued.back()->Connected()) << queued.back()->Error();
    ASSERT_TRUE(queued.back()->Send(Get("/", AuthLine(anaToken))));
  }
  ASSERT_TRUE(api_->Program().WaitForStderr("; retrying in 1s\n", 60s)) << api_->Stderr();
  // The descriptors back, the stop most likely comes before the accept loop's next try.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &files, nullptr), 0);
  Signal(SIGTERM);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    auto answer = queued[i]->Read();
    ASSERT_TRUE(answer) << queued[i]->Error();
    // "Connection: close" unless the accept loop took it in before the stop.
    const std::string got = WithoutDate(*answer);
    EXPECT_TRUE(got == Closing(Answer) || got == Answer) << got;
  }
  EXPECT_EQ(Ended(), 0);
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), doneWithNoneCut);
  EXPECT_EQ(log[log.size() - 2].rfind("shutdown: stopping; ", 0), 0u) << log[log.size() - 2];
}

TEST_F(Shutdown, SighupIsLoggedAndIgnoredAndAStopStillDrains) {
  Start();
  for (long sent = 1; sent <= 2; ++sent) {
    Signal(SIGHUP);
    WaitLogged(hangUpIgnored, sent);
  }
  Client client(api_->Port());
  auto answer = client.RoundTrip(Get("/", AuthLine(anaToken)));
  ASSERT_TRUE(answer) << client.Error();
  EXPECT_EQ(WithoutDate(*answer), Answer);
  Signal(SIGTERM);
  EXPECT_EQ(Ended(), 0);
  // The answer may reach the client before its worker has counted the request out, so the
  // stopping line may still count it: what matters here is that the stop drains.
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 4u) << api_->Stderr();
  EXPECT_TRUE(log[2].starts_with("shutdown: stopping; ")) << log[2];
  log.erase(log.begin() + 2);
  EXPECT_EQ(log, (std::vector<std::string>{hangUpIgnored, hangUpIgnored, doneWithNoneCut}));
}

TEST_F(Shutdown, WithNothingInFlightTheProcessExits0) {
  Start();
  Signal(SIGTERM);
  EXPECT_EQ(Ended(), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{stoppingWithNone, doneWithNoneCut}));
}

TEST_F(Shutdown, TheEndOfTheGracePeriodCutsAStuckRequestAndTheProcessExits1) {
  Start({"TALVERO_SHUTDOWN_TIMEOUT=1"});
  Client held(api_->Port());
  Hold(held);
  Signal(SIGTERM);
  EXPECT_TRUE(held.WaitClosed(60s));
  EXPECT_EQ(held.Pending(), "") << "the cut request got an answer";
  EXPECT_EQ(Ended(), 1);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       stoppingWithOne,
                       "shutdown: done; 1 request cut when the grace period of 1s ended"}));
  EXPECT_EQ(gate_->Inside(), 1) << "the lookup was still held when the request was cut";
}

TEST_F(Shutdown, ASecondSignalEndsTheProcessAtOnce) {
  const std::pair<int, int> cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    TearDown();
    SetUp();
    // A grace period far longer than the wait below: only the second signal can end it.
    Start({"TALVERO_SHUTDOWN_TIMEOUT=3600"});
    Client held(api_->Port());
    Hold(held);
    Signal(first);
    WaitStopping(stoppingWithOne);
    Signal(second);
    EXPECT_EQ(Ended(), 1);
    EXPECT_TRUE(held.WaitClosed());
    EXPECT_EQ(held.Pending(), "");
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         stoppingWithOne, "shutdown: done; 1 request cut by a second signal"}));
  }
}

TEST_F(Shutdown, ASecondSignalDuringTheDelayEndsTheProcessAtOnce) {
  // A delay far longer than the wait below: only the second signal can end it.
  Start({"TALVERO_SHUTDOWN_DELAY=3600"});
  Client held(api_->Port());
  Hold(held);
  Signal(SIGTERM);
  WaitLogged(delaying(3600));
  Signal(SIGINT);
  EXPECT_EQ(Ended(), 1);
  EXPECT_TRUE(held.WaitClosed());
  EXPECT_EQ(held.Pending(), "");
  EXPECT_EQ(Log(), (std::vector<std::string>{delaying(3600),
                                             "shutdown: done; 1 request cut by a second signal"}));
}

TEST_F(Shutdown, SigintIgnoredAtTheStartStaysIgnored) {
  // As a background job of a script starts: with SIGINT ignored.
  auto settings = database->Server().ServiceSettings();
  settings.push_back("TALVERO_USER_DATA_URL=" + userData_->Endpoint());
  api_ = std::make_unique<Service>(
      "/bin/sh", settings, "TALVERO_PORT",
      std::vector<std::string>{"-c", "trap '' INT; exec \"$0\"", TALVERO_API_BINARY});
  ASSERT_TRUE(api_->Ready()) << api_->Failure();
  // Had SIGINT begun the shutdown, SIGTERM would be a second signal, and the status 1.
  Signal(SIGINT);
  Signal(SIGTERM);
  EXPECT_EQ(Ended(), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{"shutdown: stopping; 0 requests in flight",
                                             doneWithNoneCut}));
}

}  // namespace
