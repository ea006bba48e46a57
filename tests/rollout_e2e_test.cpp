// End to end: a rollout of the real talvero-api binary under a steady load of keep-alive
// clients, counting every request that does not get its answer. Behind nginx with the
// deployment's site (deploy/nginx), three replicas are restarted one by one: on ports of their
// own, with and without upstream keep-alive, and on sockets held across their restarts. Without
// nginx, one replica on a held socket is restarted five times under clients that never send a
// request twice. A variant passes when no request failed.
//
// TALVERO_ROLLOUT_RUNS=K runs each variant K times and prints the sums (bench/rollout.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/app.h"
#include "support/command.h"
#include "support/demo.h"
#include "support/load.h"
#include "support/mariadb.h"
#include "support/nginx.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/replica.h"
#include "support/samples.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Listening;
using tests::support::Replica;
using tests::support::Tally;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

// The service's drain in these runs: it goes on serving for a second after SIGTERM, and nginx
// closes an upstream connection idle for half of that, as the site closes one idle for 4 s
// against the deployment's delay of 5 s. Both kept short, so that a run takes seconds.
const std::string shutdownDelay = "1";
const std::string upstreamIdle = "500ms";

// Requests the load must get done before the first restart and after each one, so that every
// restart happens under load.
constexpr long perStep = 300;
// Requests a restarted replica must have answered before the next one restarts.
constexpr double servedBeforeNext = 50;

const std::string auth = "Auth: demo-token-bruno\r\n";
const std::vector<tests::support::LoadRequest> mix = {
    {"GET", tests::support::Get("/", auth)},
    {"POST", tests::support::FormPost("/", "note=rollout&count=1", auth)},
};

struct Variant {
  std::string name;
  bool nginx;  // the clients go through nginx, else straight to the one replica
  Listening listening;
  bool upstreamKeepAlive;
  int replicas;
  int restarts;  // one replica after another
};

std::ostream& operator<<(std::ostream& out, const Variant& v) { return out << v.name; }

const Variant variants[] = {
    {"OwnPortsUpstreamKeepAlive", true, Listening::ownPort, true, 3, 3},
    {"OwnPortsNoUpstreamKeepAlive", true, Listening::ownPort, false, 3, 3},
    {"HeldSocketsUpstreamKeepAlive", true, Listening::heldSocket, true, 3, 3},
    {"HeldSocketNoNginx", false, Listening::heldSocket, false, 1, 5},
};

int runs() {
  const char* set = std::getenv("TALVERO_ROLLOUT_RUNS");
  return set == nullptr ? 1 : std::max(1, std::atoi(set));
}

// What nginx logged about its replicas ("upstream prematurely closed connection while reading
// response header from upstream"), counted by message.
std::map<std::string, long> upstreamErrors(const std::string& errorLog) {
  static const std::regex line(R"(\[(?:error|warn)\] [^\n]*?\*\d+ ([^\n]*?), client: )");
  std::map<std::string, long> counts;
  for (std::sregex_iterator it(errorLog.begin(), errorLog.end(), line), end; it != end; ++it) {
    ++counts[(*it).str(1)];
  }
  return counts;
}

std::string reasons(const std::map<std::string, long>& counts) {
  std::ostringstream out;
  for (const auto& [reason, count] : counts) out << "\n    " << count << " x " << reason;
  return out.str();
}

long milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The sums of a variant's runs.
struct Figures {
  std::map<std::string, Tally> byKind;
  std::map<std::string, long> nginxErrors;
  double lookupsFound = 0;
  double lookupsWithoutAuth = 0;
};

class Rollout : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    userData_ = tests::support::StartDemoUserData();
    ASSERT_TRUE(userData_->Ready()) << userData_->Failure();
  }

  std::vector<std::string> settings() const {
    auto out = database->Server().ServiceSettings();
    for (std::string setting : {
             "TALVERO_USER_DATA_URL=" + tests::support::UserDataUrl(userData_->Port()),
             "TALVERO_SHUTDOWN_DELAY=" + shutdownDelay,
             std::string("TALVERO_SHUTDOWN_TIMEOUT=20"),
             std::string("TALVERO_CURL_MAX_IDLE_PER_HOST=16"),
         }) {
      out.push_back(std::move(setting));
    }
    return out;
  }

  // Waits until the load has done `count` requests in all.
  static void WaitForLoad(const tests::support::Load& load, long count) {
    ASSERT_TRUE(tests::support::Eventually([&] { return load.Done() >= count; }, 60s))
        << "the load stalled at " << load.Done() << " requests";
  }

  // Waits until the replica has answered `count` requests since its start: behind nginx, until
  // nginx sends it requests again. nginx leaves a replica whose connect was refused out for the
  // site's fail_timeout, and a rollout that went on before then could leave every replica out
  // at once.
  static void WaitUntilServing(const Replica& replica, double count) {
    auto answered = [&] {
      double sum = 0;
      for (const auto& [series, value] : tests::support::Scrape(replica.AdminPort())) {
        if (series.rfind("talvero_http_requests_total{", 0) == 0) sum += value;
      }
      return sum;
    };
    ASSERT_TRUE(tests::support::Eventually([&] { return answered() >= count; }, 60s))
        << "the replica on port " << replica.Port() << " answered " << answered()
        << " requests since its start";
  }

  // Counts the lookups of the replica before it stops: found ones show that "Auth" came
  // through.
  static void CountLookups(const Replica& replica, Figures& figures) {
    const auto samples = tests::support::Scrape(replica.AdminPort());
    figures.lookupsFound +=
        tests::support::Sample(samples, "talvero_user_lookups_total{outcome=\"ok\"}");
    figures.lookupsWithoutAuth +=
        tests::support::Sample(samples, "talvero_user_lookups_total{outcome=\"no_auth\"}");
  }

  // One run of the variant: replicas, nginx if any, the load, the restarts.
  void RunOnce(const Variant& v, Figures& figures) {
    std::vector<std::unique_ptr<Replica>> replicas;
    std::vector<int> ports;
    for (int i = 0; i < v.replicas; ++i) {
      replicas.push_back(std::make_unique<Replica>(TALVERO_API_BINARY, v.listening, settings()));
      ASSERT_EQ(replicas.back()->Start().error(), "");
      ports.push_back(replicas.back()->Port());
    }
    tests::support::HeldPort front;
    std::unique_ptr<tests::support::Nginx> nginx;
    if (v.nginx) {
      const std::string conf =
          tests::support::ReadFile(TALVERO_SOURCE_DIR "/deploy/nginx/talvero-api.conf");
      auto site = tests::support::RenderSite(
          conf, {front.Port(), ports, v.upstreamKeepAlive, upstreamIdle});
      ASSERT_EQ(site.error(), "");
      nginx = std::make_unique<tests::support::Nginx>(*site, front.Port());
      ASSERT_TRUE(nginx->Ready()) << nginx->Failure();
    }
    tests::support::Load load({.port = v.nginx ? front.Port() : ports.front(),
                               .mix = mix,
                               .expectedBody = tests::support::AnswerBody});
    WaitForLoad(load, perStep);
    for (int r = 0; r < v.restarts; ++r) {
      Replica& replica = *replicas[static_cast<std::size_t>(r % v.replicas)];
      CountLookups(replica, figures);
      ASSERT_EQ(replica.Restart().error(), "") << "restart " << r + 1;
      WaitUntilServing(replica, servedBeforeNext);
      WaitForLoad(load, load.Done() + perStep);
    }
    load.Finish();
    for (const auto& [kind, tally] : load.Counts()) figures.byKind[kind].Add(tally);
    if (nginx) {
      for (const auto& [message, count] : upstreamErrors(nginx->ErrorLog())) {
        figures.nginxErrors[message] += count;
      }
    }
  }

  std::unique_ptr<tests::support::Service> userData_;
};

TEST_P(Rollout, NoRequestFailsWhileTheReplicasRestartOneByOne) {
  const Variant& v = GetParam();
  const int count = runs();
  Figures figures;
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < count && !HasFatalFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    RunOnce(v, figures);
  }
  ASSERT_FALSE(HasFatalFailure());
  std::cout << "rollout " << v.name << ": " << count << " runs in "
            << milliseconds(std::chrono::steady_clock::now() - start) << " ms\n";
  for (const auto& [kind, tally] : figures.byKind) {
    std::cout << "rollout " << v.name << " " << kind << ": runs " << count << ", requests "
              << tally.requests << ", failed " << tally.failed << ", longest request "
              << milliseconds(tally.longest) << " ms" << reasons(tally.reasons) << "\n";
    EXPECT_EQ(tally.failed, 0) << kind << " requests failed:" << reasons(tally.reasons)
                               << "\n  nginx logged:" << reasons(figures.nginxErrors);
    RecordProperty(kind + "_requests", static_cast<int>(tally.requests));
    RecordProperty(kind + "_failed", static_cast<int>(tally.failed));
    RecordProperty(kind + "_longest_ms", static_cast<int>(milliseconds(tally.longest)));
  }
  if (!figures.nginxErrors.empty()) {
    std::cout << "rollout " << v.name << " nginx logged:" << reasons(figures.nginxErrors) << "\n";
  }
  EXPECT_EQ(figures.byKind.size(), mix.size()) << "a kind of request never went out";
  // Every request carries "Auth": the replicas found its user, and none went without it.
  EXPECT_GT(figures.lookupsFound, 0);
  EXPECT_EQ(figures.lookupsWithoutAuth, 0);
}

// The deployment's site as the rollouts render it: nginx takes it, it names the test's port and
// every replica and no example port, and it keeps connections to the replicas only when asked.
TEST(Site, RendersForLoopbackAndNginxTakesIt) {
  const std::string conf =
      tests::support::ReadFile(TALVERO_SOURCE_DIR "/deploy/nginx/talvero-api.conf");
  tests::support::ClosedPort front, first, second, third;
  struct Case {
    const char* name;
    std::vector<int> replicas;
    bool keepAlive;
  };
  const Case cases[] = {
      {"three replicas with keep-alive", {first.Port(), second.Port(), third.Port()}, true},
      {"two replicas without keep-alive", {first.Port(), second.Port()}, false},
  };
  const std::regex keepAlive(R"(\n[ \t]*keepalive [0-9]+;)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto site =
        tests::support::RenderSite(conf, {front.Port(), c.replicas, c.keepAlive, upstreamIdle});
    ASSERT_EQ(site.error(), "");
    EXPECT_EQ(tests::support::CheckSite(*site).error(), "");
    EXPECT_NE(site->find("listen 127.0.0.1:" + std::to_string(front.Port()) + ";"),
              std::string::npos);
    for (int port : c.replicas) {
      EXPECT_NE(site->find("server 127.0.0.1:" + std::to_string(port) + " "), std::string::npos)
          << port;
    }
    EXPECT_EQ(std::regex_search(*site, std::regex(R"(server 127\.0\.0\.1:808\d)")), false);
    EXPECT_EQ(std::regex_search(*site, keepAlive), c.keepAlive);
    EXPECT_EQ(site->find("keepalive_timeout " + upstreamIdle + ";") != std::string::npos,
              c.keepAlive);
  }
  // A site without the lines a rollout changes is not rendered as if it had them.
  EXPECT_NE(tests::support::RenderSite("upstream talvero_api {\n}\n", {front.Port(), {}, true, ""})
                .error(),
            "");
}

INSTANTIATE_TEST_SUITE_P(Variants, Rollout, ::testing::ValuesIn(variants),
                         [](const auto& info) { return info.param.name; });

}  // namespace
