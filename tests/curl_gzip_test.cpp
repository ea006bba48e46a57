// Curl's gzip decoding against real HTTP peers on loopback: it asks for gzip only when the
// caller did not choose an encoding, decodes only gzip and only then, reads every member of a
// stream to its end, and a broken stream is a read failure with the bytes decoded so far.
#include "src/lib/curl/curl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/curl_fixture.h"
#include "support/peer.h"

namespace {

using src::lib::curl::Curl;
using tests::support::Compressed;
using tests::support::CurlTest;
using tests::support::Gzip;
using tests::support::Map;
using tests::support::Peer;
using tests::support::Received;
using tests::support::Redirect;
using tests::support::Reply;
using tests::support::Respond;

// About 100 kB of text that compresses less well than a run of one byte.
std::string numberList() {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  return text;
}

TEST_F(CurlTest, OnlyGzipIsDecodedAndOnlyWhenWeAskedForIt) {
  const std::string text = "encoded answer " + std::string(500, 'e');
  const std::string packed = Gzip(text);
  const std::string zlibbed = Compressed(text, 15);
  using Values = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string coding;  // the answer's Content-Encoding
    std::string sent;    // the answer's body
    std::string method;
    std::optional<Map> headers;
    std::string want;       // the body the caller gets
    Values acceptEncoding;  // the Accept-Encoding values that went out
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", packed, "GET", std::nullopt, text, {"gzip"}},
      {"the coding's case does not matter", "GZIP", packed, "GET", std::nullopt, text, {"gzip"}},
      {"br", "br", packed, "GET", std::nullopt, packed, {"gzip"}},
      {"deflate", "deflate", zlibbed, "GET", std::nullopt, zlibbed, {"gzip"}},
      {"compress", "compress", packed, "GET", std::nullopt, packed, {"gzip"}},
      {"x-gzip", "x-gzip", packed, "GET", std::nullopt, packed, {"gzip"}},
      {"identity", "identity", packed, "GET", std::nullopt, packed, {"gzip"}},
      // The caller's own Accept-Encoding or Range, or HEAD: nothing added, nothing decoded.
      {"the caller's Accept-Encoding",
       "gzip",
       packed,
       "GET",
       Map{{"accept-encoding", "gzip"}},
       packed,
       {"gzip"}},
      {"the caller's Range", "gzip", packed, "GET", Map{{"Range", "bytes=0-"}}, packed, {}},
      {"HEAD", "gzip", packed, "HEAD", std::nullopt, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Respond(200, c.sent, {{"Content-Encoding", c.coding}}));
    EXPECT_EQ(Curl({peer.Url(), c.method, c.headers, std::nullopt}),
              std::make_pair(c.want, std::string()));
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Values("Accept-Encoding"), c.acceptEncoding);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CurlTest, BrokenGzipIsAReadErrorWithTheBytesSoFar) {
  const std::string repeated(200000, 'q');
  std::string damaged = Gzip(repeated);
  damaged.replace(damaged.size() / 2, 64, std::string(64, '\xff'));
  const std::string numbers = numberList();
  const std::string packed = Gzip(numbers);
  struct Case {
    const char* name;
    std::string text;  // what was packed
    std::string sent;
    std::optional<std::string> cause;  // after "Get address: "; any when none
    std::size_t atLeast;               // bytes decoded before the break
  };
  const std::vector<Case> cases = {
      {"damaged in the middle", repeated, damaged, std::nullopt, 0},
      {"cut in the middle", numbers, packed.substr(0, packed.size() / 2), "unexpected EOF", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Respond(200, c.sent, {{"Content-Encoding", "gzip"}}));
    const auto [body, err] = Curl({peer.Url("/z"), "GET", std::nullopt, std::nullopt});
    const std::string prefix = "Get " + peer.Url("/z") + ": ";
    if (c.cause) {
      EXPECT_EQ(err, prefix + *c.cause);
    } else {
      EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    }
    EXPECT_GE(body.size(), c.atLeast);
    EXPECT_LT(body.size(), c.text.size());
    EXPECT_EQ(c.text.compare(0, body.size(), body), 0);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CurlTest, GzipStreamsAreReadMemberAfterMemberToTheirEnd) {
  const std::string text = numberList();
  const std::string packed = Gzip(text);
  struct Case {
    std::string name;
    std::string sent;
    std::string body;   // what the caller gets
    std::string cause;  // after "Get address: ", or none
  };
  const std::vector<Case> cases = {
      {"two members", Gzip("first,") + Gzip("second"), "first,second", ""},
      {"empty", "", "", ""},
      {"trailing garbage", packed + std::string(16, 'x'), text, "gzip: invalid header"},
      {"cut in the trailer", packed.substr(0, packed.size() - 3), text, "unexpected EOF"},
      {"cut before the next member's header ends", packed + Gzip("x").substr(0, 5), text,
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Peer peer(Respond(200, c.sent, {{"Content-Encoding", "gzip"}}));
    const auto [body, err] = Curl({peer.Url("/g"), "GET", std::nullopt, std::nullopt});
    EXPECT_EQ(body, c.body) << c.name;
    EXPECT_EQ(err, c.cause.empty() ? "" : "Get " + peer.Url("/g") + ": " + c.cause) << c.name;
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CurlTest, OnlyTheFinalAnswersEncodingCounts) {
  const std::string packed = Gzip("decoded");
  Peer peer([&](const Received& r) {
    if (r.target == "/moved") {
      return Respond(302, packed, {{"Location", "/plain"}, {"Content-Encoding", "gzip"}});
    }
    if (r.target == "/to-gzip") return Redirect(302, "/gzip");
    if (r.target == "/gzip") return Respond(200, packed, {{"Content-Encoding", "gzip"}});
    if (r.target == "/early") {
      return Reply{
          "HTTP/1.1 103 Early Hints\r\nContent-Encoding: gzip\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain"};
    }
    return Respond(200, "plain");
  });
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/moved", "plain"}, {"/to-gzip", "decoded"}, {"/early", "plain"}}) {
    EXPECT_EQ(Curl({peer.Url(path), "GET", {}, {}}), std::make_pair(want, std::string())) << path;
  }
}

}  // namespace
