// Curl's connection pool against real HTTP peers on loopback: one connection serves calls in
// turn, only requests safe to repeat are sent again when a kept connection has died, two idle
// connections stay per host and a hundred in all unless the pool's settings say otherwise, and
// many threads share few connections.
#include "src/lib/curl/curl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/curl/client.h"
#include "support/curl_fixture.h"
#include "support/gate.h"
#include "support/peer.h"

namespace {

using src::lib::curl::Curl;
using src::lib::curl::Pool;
using tests::support::CurlTest;
using tests::support::curlWait;
using tests::support::Gate;
using tests::support::Map;
using tests::support::Peer;
using tests::support::Received;
using tests::support::Reply;
using tests::support::Respond;
using tests::support::ScopedEnv;

TEST_F(CurlTest, SequentialCallsReuseOneConnection) {
  Peer peer(Respond(200, "again"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Curl({peer.Url(), "POST", std::nullopt, Map{{"i", std::to_string(i)}}}).first,
              "again");
  }
  EXPECT_EQ(peer.Connections(), 1u);
}

TEST_F(CurlTest, OnlyRequestsSafeToRepeatAreResentWhenAKeptConnectionDies) {
  // Each connection answers its first request and drops its second without an answer.
  std::mutex mu;
  std::map<size_t, int> seen;
  const auto script = [&](const Received& r) {
    std::lock_guard<std::mutex> lock(mu);
    return ++seen[r.connection] == 2 ? Reply{"", Reply::Then::Close} : Respond(200, "fine");
  };
  {
    Peer peer(script);
    EXPECT_EQ(Curl({peer.Url(), "GET", {}, {}}).first, "fine");
    EXPECT_EQ(Curl({peer.Url(), "GET", {}, {}}),
              std::make_pair(std::string("fine"), std::string()));
    EXPECT_EQ(peer.Requests().size(), 3u);
    EXPECT_EQ(peer.Connections(), 2u);
    EXPECT_TRUE(log_.Lines().empty());
  }
  seen.clear();
  Peer peer(script);
  EXPECT_EQ(Curl({peer.Url("/p"), "POST", {}, Map{{"a", "1"}}}).first, "fine");
  ExpectLoggedSendFailure(Curl({peer.Url("/p"), "POST", {}, Map{{"a", "1"}}}),
                          "Post " + peer.Url("/p") + ": ");
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST_F(CurlTest, IdleConnectionsAreKeptTwoPerHost) {
  // Eight calls at once need eight connections; afterwards only two of them stay open.
  constexpr int callCount = 8;
  std::mutex mu;
  std::condition_variable all;
  int arrived = 0;
  Peer peer([&](const Received&) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    all.notify_all();
    all.wait_for(lock, curlWait, [&] { return arrived >= callCount; });
    return Respond(200, "together");
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < callCount; ++i) {
    threads.emplace_back([&] { ok += Curl({peer.Url(), "GET", {}, {}}).first == "together"; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, callCount);
  EXPECT_EQ(peer.Connections(), static_cast<size_t>(callCount));
  EXPECT_TRUE(peer.WaitForOpenConnections(2, curlWait));
  // The two that stay serve the next calls.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl({peer.Url(), "GET", {}, {}}).first, "together");
  EXPECT_EQ(peer.Connections(), static_cast<size_t>(callCount));
}

TEST_F(CurlTest, IdleConnectionsAreKeptAHundredInAll) {
  // One call each to 110 hosts (ports): the oldest ten idle connections make room.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 110; ++i) {
    peers.push_back(std::make_unique<Peer>(Respond(200, "p")));
    ASSERT_EQ(Curl({peers.back()->Url(), "GET", {}, {}}).first, "p");
  }
  for (int i = 0; i < 110; ++i) {
    SCOPED_TRACE(i);
    if (i < 10) {
      EXPECT_TRUE(peers[i]->WaitForOpenConnections(0, curlWait));
    } else {
      EXPECT_FALSE(peers[i]->WaitForOpenConnections(0, std::chrono::milliseconds(0)));
    }
  }
}

// `count` calls to `peer` through `pool` at once: the peer holds each answer at `gate` (a
// fresh one for this round) until all of them have arrived, so each call has a connection of
// its own. The number of calls that got the peer's answer.
int callAtOnce(Pool& pool, const Peer& peer, std::atomic<Gate*>& gate, int count) {
  Gate round;
  gate = &round;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      ok += src::lib::curl::curlThrough(pool, {peer.Url(), "GET", {}, {}}).first == "together";
    });
  }
  const bool together = round.WaitInside(count, curlWait);
  round.Open();
  for (auto& t : threads) t.join();
  return together ? ok.load() : 0;
}

// A pool made with the bounds its settings give keeps that many idle connections of one host,
// and no more than its bound in all: after eight calls at once only those stay open, and as many
// calls at once again ride on them without a new connection.
TEST_F(CurlTest, IdleConnectionsKeptFollowThePoolSettings) {
  constexpr int burst = 8;
  struct Case {
    std::string perHost;  // TALVERO_CURL_MAX_IDLE_PER_HOST; empty: unset
    std::string total;    // TALVERO_CURL_MAX_IDLE; empty: unset
    int kept;
  };
  const std::vector<Case> cases = {
      {"", "", 2},   // the defaults
      {"1", "", 1},  // one per host
      {"4", "", 4},
      {"6", "3", 3},  // the bound in all holds over the one per host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("per host " + c.perHost + ", in all " + c.total);
    const ScopedEnv perHost("TALVERO_CURL_MAX_IDLE_PER_HOST", c.perHost);
    const ScopedEnv total("TALVERO_CURL_MAX_IDLE", c.total);
    Pool pool(src::lib::curl::readPoolBounds().value());
    std::atomic<Gate*> gate{nullptr};
    Peer peer([&](const Received&) {
      gate.load()->Pass(curlWait);
      return Respond(200, "together");
    });
    ASSERT_EQ(callAtOnce(pool, peer, gate, burst), burst);
    EXPECT_EQ(peer.Connections(), static_cast<size_t>(burst));
    EXPECT_TRUE(peer.WaitForOpenConnections(c.kept, curlWait));
    EXPECT_EQ(callAtOnce(pool, peer, gate, c.kept), c.kept);
    EXPECT_EQ(peer.Connections(), static_cast<size_t>(burst));
  }
}

// A bound of the pool that does not parse, is 0 or passes 65536 is refused with its setting's
// line, which CheckSettings gives at start-up.
TEST_F(CurlTest, PoolBoundsOutOfRangeAreRefusedNamingTheSetting) {
  const std::string range = ": must be a whole number from 1 to 65536";
  struct Case {
    std::string perHost;
    std::string total;
    std::string refused;  // the setting refused; empty: both are taken
  };
  const std::vector<Case> cases = {
      {"65536", "65536", ""},
      {"0", "", "TALVERO_CURL_MAX_IDLE_PER_HOST"},
      {"65537", "", "TALVERO_CURL_MAX_IDLE_PER_HOST"},
      {"two", "", "TALVERO_CURL_MAX_IDLE_PER_HOST"},
      {"", "0", "TALVERO_CURL_MAX_IDLE"},
      {"4", "-100", "TALVERO_CURL_MAX_IDLE"},
      {"4", "1e3", "TALVERO_CURL_MAX_IDLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("per host " + c.perHost + ", in all " + c.total);
    const ScopedEnv perHost("TALVERO_CURL_MAX_IDLE_PER_HOST", c.perHost);
    const ScopedEnv total("TALVERO_CURL_MAX_IDLE", c.total);
    const std::string line = c.refused.empty() ? "" : c.refused + range;
    EXPECT_EQ(src::lib::curl::readPoolBounds().error(), line);
    EXPECT_EQ(src::lib::curl::CheckSettings().error(), line);
  }
}

TEST_F(CurlTest, SixtyFourThreadsAtOnceShareFewConnections) {
  constexpr int threadCount = 64;
  constexpr int callsEach = 20;
  // Two threads per host: the two idle connections a host keeps serve all its calls.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < threadCount / 2; ++i) {
    peers.push_back(std::make_unique<Peer>(
        [i](const Received& r) { return Respond(200, std::to_string(i) + ":" + r.body); }));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      const Peer& peer = *peers[t / 2];
      for (int c = 0; c < callsEach; ++c) {
        const std::string mark = std::to_string(t) + "-" + std::to_string(c);
        const auto [body, err] = Curl({peer.Url(), "POST", Map{{"Auth", mark}}, Map{{"m", mark}}});
        ok += err.empty() && body == std::to_string(t / 2) + ":m=" + mark;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, threadCount * callsEach);
  for (const auto& peer : peers) {
    EXPECT_LE(peer->Connections(), 2u);
    EXPECT_EQ(peer->Requests().size(), 2u * callsEach);
  }

  // All 64 on one host: every call succeeds, and most ride on connections already open.
  Peer one([](const Received& r) { return Respond(200, r.body); });
  ok = 0;
  threads.clear();
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < callsEach; ++c) {
        const std::string mark = std::to_string(t) + "." + std::to_string(c);
        ok += Curl({one.Url(), "PUT", {}, Map{{"m", mark}}}).first == "m=" + mark;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, threadCount * callsEach);
  EXPECT_LT(one.Connections(), static_cast<size_t>(threadCount * callsEach));
}

}  // namespace
