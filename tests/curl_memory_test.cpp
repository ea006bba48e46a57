// The memory that Curl's answers may hold, against real HTTP peers on loopback: the process-wide
// budget over the calls in flight (TALVERO_CURL_MEMORY_BUDGET), which fails the calls that
// would pass it while the others get their bodies whole, and gives every byte back when they
// return; and the body's own growth, which holds little more room than its bytes.
#include "src/lib/curl/curl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/lib/curl/body.h"
#include "src/lib/curl/budget.h"
#include "support/curl_fixture.h"
#include "support/peer.h"

namespace {

using src::lib::curl::Curl;
using src::lib::curl::HeldBytes;
using tests::support::CurlTest;
using tests::support::Gzip;
using tests::support::Peer;
using tests::support::Received;
using tests::support::Reply;
using tests::support::Respond;
using tests::support::ScopedEnv;

// Waits until `done` holds, looking again every millisecond; false when `timeout` passes first.
template <class Check>
bool waitUntil(Check done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Four calls hold the first MiB of their answers, whose rests wait; the budget has room for
// those four whole answers but not for one MiB more. Four more calls meanwhile, each answered
// with a whole MiB at once, can then only fail; once they have, the first four read their
// rests and get their bodies whole.
TEST_F(CurlTest, TheBudgetFailsTheCallsThatWouldPassItAndTheOthersGetTheirBodiesWhole) {
  constexpr size_t holders = 4, latecomers = 4, first = 1 << 20, rest = 64 << 10;
  constexpr size_t budget = holders * first + first / 2;
  const ScopedEnv bound("TALVERO_CURL_MEMORY_BUDGET", std::to_string(budget));
  const auto bodyOf = [](size_t call) { return std::string(first + rest, char('a' + call)); };
  std::promise<void> go;
  const std::shared_future<void> gate = go.get_future().share();
  Peer peer([&](const Received& r) {
    const size_t call = std::stoul(r.target.substr(r.target.rfind('/') + 1));
    const std::string body = bodyOf(call);
    if (r.target.rfind("/late/", 0) == 0) return Respond(200, body);
    Reply reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body.substr(0, first)};
    reply.pause = [gate] { gate.wait(); };
    reply.rest = body.substr(first);
    return reply;
  });
  const auto urlOf = [&](size_t call) {
    return peer.Url((call < holders ? "/hold/" : "/late/") + std::to_string(call));
  };

  std::vector<std::pair<std::string, std::string>> results(holders + latecomers);
  std::vector<std::thread> holding, late;
  const auto start = [&](std::vector<std::thread>& group, size_t call) {
    group.emplace_back([&, call] { results[call] = Curl({urlOf(call), "GET", {}, {}}); });
  };
  for (size_t call = 0; call < holders; ++call) start(holding, call);
  const bool held =
      waitUntil([] { return HeldBytes() == holders * first; }, tests::support::curlWait);
  if (held) {
    for (size_t call = holders; call < holders + latecomers; ++call) start(late, call);
    for (auto& t : late) t.join();
  }
  go.set_value();
  for (auto& t : holding) t.join();
  ASSERT_TRUE(held) << HeldBytes() << " bytes held";

  for (size_t call = 0; call < holders + latecomers; ++call) {
    SCOPED_TRACE(call);
    if (call < holders) {
      EXPECT_EQ(results[call], std::make_pair(bodyOf(call), std::string()));
    } else {
      // A call over the budget gives back what it held: no body.
      EXPECT_EQ(results[call],
                std::make_pair(std::string(),
                               "Get " + urlOf(call) +
                                   ": response bodies held in memory exceed the budget of " +
                                   std::to_string(budget) + " bytes"));
    }
  }
  EXPECT_EQ(HeldBytes(), 0u);
  EXPECT_TRUE(log_.Lines().empty());
  // Every byte is back: a call that was refused before now fits.
  EXPECT_EQ(Curl({urlOf(holders), "GET", {}, {}}), std::make_pair(bodyOf(holders), std::string()));
}

TEST_F(CurlTest, ABodyThatAloneWouldPassTheBudgetFailsAndLeavesNothingHeld) {
  constexpr size_t budget = 100000;
  const ScopedEnv bound("TALVERO_CURL_MEMORY_BUDGET", std::to_string(budget));
  const std::string overBudget =
      ": response bodies held in memory exceed the budget of " + std::to_string(budget) + " bytes";
  struct Case {
    const char* name;
    std::string maxBody;  // TALVERO_CURL_MAX_BODY
    std::string decoded;  // the whole body, as sent or after gzip decoding
    bool gzip;            // sent with "Content-Encoding: gzip"
    std::string failure;  // what follows the address in the error, or "" for success
    std::string want;     // the body the call returns
  };
  const std::string fits(budget, 'p'), over(300000, 'o');
  const std::vector<Case> cases = {
      {"plain, the whole budget", "67108864", fits, false, "", fits},
      {"plain, over it", "67108864", over, false, overBudget, ""},
      {"gzip, decoded over it", "67108864", over, true, overBudget, ""},
      {"the call's own bound, lower, speaks first", "1000", over, false,
       ": response body exceeds 1000 bytes", over.substr(0, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv perCall("TALVERO_CURL_MAX_BODY", c.maxBody);
    Peer peer(c.gzip ? Respond(200, Gzip(c.decoded), {{"Content-Encoding", "gzip"}})
                     : Respond(200, c.decoded));
    const std::string err = c.failure.empty() ? "" : "Get " + peer.Url("/m") + c.failure;
    EXPECT_EQ(Curl({peer.Url("/m"), "GET", {}, {}}), std::make_pair(c.want, err));
    EXPECT_EQ(HeldBytes(), 0u);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// Pieces of the sizes libcurl hands over, and odd ones, up to 24 MiB: at every step the room the
// body holds stays within a quarter over its bytes (plus the first piece's string), and it hands
// over exactly the bytes it was given, charged to the budget until then.
TEST(Body, GrowsByAQuarterAtMostAndHandsOverExactlyWhatItHeld) {
  using src::lib::curl::Body;
  constexpr size_t headRoom = 128 << 10;
  Body body({size_t{64} << 20, size_t{256} << 20});
  std::string sent;
  const size_t pieces[] = {1, 16384, 100, 16384, 16384, 7, 4096, 16384, 16383};
  for (size_t i = 0; sent.size() < (size_t{24} << 20); ++i) {
    const size_t size = pieces[i % std::size(pieces)];
    const std::string piece(size, char('a' + i % 26));
    ASSERT_TRUE(body.Append(piece).ok());
    sent += piece;
    ASSERT_EQ(body.Size(), sent.size());
    ASSERT_LE(body.Capacity(), body.Size() + body.Size() / 4 + headRoom) << body.Size();
  }
  EXPECT_EQ(HeldBytes(), sent.size());
  EXPECT_EQ(body.Take(), sent);
  EXPECT_EQ(body.Size(), 0u);
  EXPECT_EQ(HeldBytes(), 0u);
}

}  // namespace
