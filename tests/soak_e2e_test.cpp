// A bounded soak of the real talvero-api binary: hundreds of connections at once, each sending a
// mix of requests (lookups that find a user and that do not, none at all, HEAD, forms that parse
// and that fail, a redirect, requests pipelined in one write), round after round. Every answer
// must be exact, and once the load has gone the service holds no more threads or descriptors
// than after the first round, nor, in a build without sanitizers, much more memory.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/samples.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Answer;
using tests::support::AuthLine;
using tests::support::Client;
using tests::support::DescriptorCount;
using tests::support::EmptyAnswer;
using tests::support::Eventually;
using tests::support::FormPost;
using tests::support::Get;
using tests::support::ResidentKiB;
using tests::support::Response;
using tests::support::Sample;
using tests::support::Samples;
using tests::support::Scrape;
using tests::support::Service;
using tests::support::ThreadCount;
using tests::support::User;
using tests::support::UserDataService;
using tests::support::WithoutDate;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

// Builds with sanitizers run several times slower and hold memory of their own (quarantine,
// shadow), so their soak is smaller and their memory is not compared.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

constexpr int connections = 200;
constexpr int warmUpRounds = 3;

// Rounds after the warm-up: TALVERO_SOAK_ROUNDS, else a number fit for the build.
int rounds() {
  if (const char* set = std::getenv("TALVERO_SOAK_ROUNDS")) return std::max(1, std::atoi(set));
  return sanitized ? 4 : 40;
}

const User dora{"23", "dora@example.com", "Dora Alves", "dora", "tok-dora", "url-dora", "", "pt"};
const std::string doraToken = "soak-token-dora";

// One answer awaited: the whole of it (Date aside), or, for a redirect, its status, address and
// body.
struct Expected {
  bool head = false;
  std::string raw{};
  int status = 0;
  std::string location{}, body{};
};

// One write of one or more requests, and their answers in order.
struct Exchange {
  std::string requests;
  std::vector<Expected> answers;
};

std::vector<Exchange> exchanges() {
  const std::string head = "HEAD /soak/head HTTP/1.1\r\nHost: x\r\n\r\n";
  const Expected whole{.raw = Answer}, empty{.raw = EmptyAnswer};
  const Expected headers{
      .head = true, .raw = Answer.substr(0, Answer.size() - tests::support::AnswerBody.size())};
  const Expected redirect{.status = 301,
                          .location = "/soak/r?q=1",
                          .body = "<a href=\"/soak/r?q=1\">Moved Permanently</a>.\n\n"};
  return {
      {Get("/soak/found", AuthLine(doraToken)), {whole}},
      {Get("/soak/none"), {whole}},
      {Get("/soak/unknown", AuthLine("soak-token-unknown")), {whole}},
      {head, {headers}},
      {FormPost("/soak/form", "a=1&b=2", AuthLine(doraToken)), {whole}},
      {FormPost("/soak/bad-form", "a=%zz"), {empty}},
      {Get("//soak/./r?q=1"), {redirect}},
      {Get("/soak/p1", AuthLine(doraToken)) + head + FormPost("/soak/p2", "%zz") +
           Get("//soak/../soak/r?q=1") + Get("/soak/p3"),
       {whole, headers, empty, redirect, whole}},
  };
}

// The outcome of a round: answers that were exact, and the first few that were not.
class Tally {
 public:
  void Check(const std::optional<Response>& got, const Expected& want, const Client& client) {
    std::string wrong;
    if (!got) {
      wrong = "no answer: " + client.Error();
    } else if (!want.raw.empty()) {
      if (WithoutDate(*got) != want.raw) wrong = "answer:\n" + got->raw;
    } else if (got->status != want.status || got->Header("Location") != want.location ||
               got->body != want.body) {
      wrong = "answer:\n" + got->raw;
    }
    if (wrong.empty()) {
      ++exact_;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (++wrong_ <= 5) failures_ += wrong + "\n";
  }
  long Exact() const { return exact_; }
  long Wrong() const { return wrong_; }
  std::string Failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  std::atomic<long> exact_{0};
  mutable std::mutex mutex_;
  long wrong_ = 0;  // guarded by mutex_
  std::string failures_;
};

// `connections` clients at once, each sending every exchange on one connection, then leaving.
void round(int port, const std::vector<Exchange>& work, Tally& tally) {
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&] {
      Client client(port);
      for (const Exchange& e : work) {
        if (!client.Send(e.requests)) {
          tally.Check(std::nullopt, e.answers.front(), client);
          return;
        }
        for (const Expected& want : e.answers)
          tally.Check(client.Read(want.head, 60s), want, client);
      }
    });
  }
  for (std::thread& c : clients) c.join();
}

const std::string servingThreads = "talvero_http_serving_threads";

// The pool's standing workers: one for each core the service may run on.
double standingWorkers(pid_t pid) {
  cpu_set_t cores;
  return ::sched_getaffinity(pid, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : -1;
}

// Whether the page shows the service at rest: its standing workers only, no request in flight
// and no connection open. The admin listener's own requests and connections are not counted.
bool atRest(const Samples& page, double standing) {
  return Sample(page, servingThreads) == standing &&
         Sample(page, "talvero_http_requests_in_flight") == 0 &&
         Sample(page, "talvero_http_connections{state=\"idle\"}") == 0 &&
         Sample(page, "talvero_http_connections{state=\"busy\"}") == 0;
}

TEST(Soak, HundredsOfConnectionsGetExactAnswersAndLeaveNothingBehind) {
  UserDataService userData;
  userData.SetUser(doraToken, dora);
  auto settings = database->Server().ServiceSettings();
  settings.insert(settings.end(), {"TALVERO_USER_DATA_URL=" + userData.Endpoint(),
                                   "TALVERO_ADMIN_ADDR=127.0.0.1:0"});
  Service api(TALVERO_API_BINARY, settings);
  ASSERT_TRUE(api.Ready()) << api.Failure();
  const pid_t pid = api.Program().Pid();
  const int admin = tests::support::AdminPort(api.Program());
  ASSERT_GT(admin, 0) << api.Stderr();
  const auto work = exchanges();
  long perRound = 0;
  for (const Exchange& e : work) perRound += static_cast<long>(e.answers.size()) * connections;

  // The pool starts one standing worker for each core (platform/server/pool.cpp), each counted
  // once it runs, and the admin listener's thread runs once a page is answered. No spare starts
  // before a request, so every thread in /proc then is one that stays.
  const double standing = standingWorkers(pid);
  ASSERT_TRUE(Eventually([&] { return Sample(Scrape(admin), servingThreads) == standing; }, 30s))
      << standing << " standing workers awaited";
  const long startThreads = ThreadCount(pid);

  // A lookup whose answer the service logs as unusable, before the load.
  const std::size_t errStart = api.Program().Stderr().size();
  userData.Set("soak-token-not-json", tests::support::Respond(200, "not json"));
  ASSERT_TRUE(
      tests::support::RoundTripOnce(api.Port(), Get("/soak/log", AuthLine("soak-token-not-json"))));
  ASSERT_TRUE(api.Program().WaitForOutput(
      [&](const std::string&, const std::string& err) { return err.size() > errStart; }, 10s));

  // The warm-up: enough rounds for the service to reach its usual high mark of spare workers,
  // whose stacks and allocator arenas stay once they are made.
  Tally warmUp;
  for (int i = 0; i < warmUpRounds; ++i) round(api.Port(), work, warmUp);
  ASSERT_EQ(warmUp.Wrong(), 0) << warmUp.Failures();
  ASSERT_EQ(warmUp.Exact(), perRound * warmUpRounds);
  // Back at rest once every spare has ended. A spare leaves the gauge just before its thread
  // exits (platform/server/workers.cpp), so /proc is waited for too, down to the threads that
  // start-up left and the outbound pool's sweeper, which starts with the first connection the
  // pool keeps (a reused one was kept) and stays. No other thread that stays starts later, so
  // that is the count /proc comes down to at rest, and the mark for after the soak.
  const long threads = startThreads + 1;
  Samples rest;
  ASSERT_TRUE(Eventually(
      [&] {
        rest = Scrape(admin);
        return atRest(rest, standing) && ThreadCount(pid) <= threads;
      },
      60s))
      << "threads " << ThreadCount(pid) << " (" << threads << " awaited), serving threads "
      << Sample(rest, servingThreads) << " (" << standing << " standing)";
  ASSERT_GT(Sample(rest, "talvero_outbound_connections_reused_total"), 0);
  const long descriptors = DescriptorCount(pid);
  const long resident = ResidentKiB(pid);

  Tally soak;
  const int count = rounds();
  for (int i = 0; i < count && soak.Wrong() == 0; ++i) round(api.Port(), work, soak);
  EXPECT_EQ(soak.Wrong(), 0) << soak.Failures();
  EXPECT_EQ(soak.Exact(), perRound * count);

  // Nothing the load took stays: the spares end, the connections close. The outbound pool may
  // keep up to its two idle connections to the user-data service where it kept fewer before.
  EXPECT_TRUE(Eventually(
      [&] { return ThreadCount(pid) <= threads && DescriptorCount(pid) <= descriptors + 2; }, 60s))
      << "threads " << ThreadCount(pid) << " (after the warm-up " << threads << "), descriptors "
      << DescriptorCount(pid) << " (" << descriptors << "); log:\n"
      << api.Stderr();
  const long residentAfter = ResidentKiB(pid);
  std::cout << "soak: " << count << " rounds of " << perRound << " answers; threads " << threads
            << ", descriptors " << descriptors << ", resident KiB after the warm-up " << resident
            << ", after the soak " << residentAfter << "\n";
  // A leak check, not a target: a leak of a few hundred bytes an answer would add tens of MiB.
  // The margin takes in what the allocator keeps for the spare workers of the busiest moment.
  if (!sanitized) {
    EXPECT_LE(residentAfter, resident + std::max(resident / 2, 24L << 10));
  }
  EXPECT_TRUE(api.Program().Running());
}

}  // namespace
