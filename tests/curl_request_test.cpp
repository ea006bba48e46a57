// Curl against real HTTP peers on loopback: what a call puts on the wire (method, body,
// headers) and what the caller gets back for any status. Redirects, gzip, the connection pool
// and failures have files of their own; proxies are in curl_proxy_test.cpp.
#include "src/lib/curl/curl.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/curl_fixture.h"
#include "support/peer.h"

namespace {

using src::lib::curl::Curl;
using tests::support::CurlTest;
using tests::support::Map;
using tests::support::Peer;
using tests::support::Received;
using tests::support::Reply;
using tests::support::Respond;

TEST_F(CurlTest, ParametersBecomeTheBodyWithTheLengthRules) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<Map> parameters;
    std::set<std::string> bodies;       // any one of these
    std::optional<std::string> length;  // the "Content-Length" sent, or none
    std::string methodOnWire;
  };
  const std::vector<Case> cases = {
      {"absent, POST", "POST", std::nullopt, {""}, "0", "POST"},
      {"present and empty, POST", "POST", Map{}, {""}, "0", "POST"},
      {"two entries", "POST", Map{{"a", "1"}, {"b", "2"}}, {"a=1&b=2", "b=2&a=1"}, "7", "POST"},
      {"trailing ampersands trimmed", "POST", Map{{"a", "x&&"}}, {"a=x"}, "3", "POST"},
      {"space unescaped", "POST", Map{{"q", "a b"}}, {"q=a b"}, "5", "POST"},
      {"nothing escaped", "POST", Map{{"k%", "+=\xc3\xa9"}}, {"k%=+=\xc3\xa9"}, "7", "POST"},
      {"absent, PUT", "PUT", std::nullopt, {""}, "0", "PUT"},
      {"empty method is GET without length", "", std::nullopt, {""}, std::nullopt, "GET"},
      {"GET with empty parameters", "GET", Map{}, {""}, std::nullopt, "GET"},
      {"GET with a body", "GET", Map{{"a", "1"}}, {"a=1"}, "3", "GET"},
      {"DELETE without body", "DELETE", std::nullopt, {""}, std::nullopt, "DELETE"},
      {"lower-case post is not POST", "post", std::nullopt, {""}, std::nullopt, "post"},
  };
  Peer peer(Respond(200, "ok"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = peer.Requests().size();
    const auto [body, err] = Curl({peer.Url("/p"), c.method, std::nullopt, c.parameters});
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, "ok");
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const Received& r = requests.back();
    EXPECT_EQ(r.requestLine, c.methodOnWire + " /p HTTP/1.1");
    EXPECT_EQ(c.bodies.count(r.body), 1u) << r.body;
    EXPECT_EQ(r.Header("Content-Length"), c.length);
    EXPECT_FALSE(r.Header("Transfer-Encoding"));
    EXPECT_FALSE(r.Header("Content-Type"));
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CurlTest, HeadersGoOutCanonicalAndSetOnce) {
  Peer peer(Respond(200));
  const auto send = [&](Map headers) {
    const auto [body, err] = Curl({peer.Url(), "POST", std::move(headers), Map{{"a", "1"}}});
    EXPECT_EQ(err, "");
    return peer.Requests().back();
  };

  const Received r = send({{"auth", "t1"}, {"content-type", "text/plain"}, {"x-my-HEADER", "v"}});
  for (const char* line : {"Auth: t1\r\n", "Content-Type: text/plain\r\n", "X-My-Header: v\r\n",
                           "User-Agent: talvero-api/1.0\r\n", "Accept-Encoding: gzip\r\n"}) {
    EXPECT_NE(r.headerBlock.find(line), std::string::npos) << line << " in\n" << r.headerBlock;
  }
  EXPECT_EQ(r.Header("Host"), peer.HostPort());
  EXPECT_FALSE(r.Header("Accept"));
  EXPECT_FALSE(r.Header("Expect"));

  const Received twice = send({{"auth", "lower"}, {"AUTH", "upper"}});
  const auto values = twice.Values("Auth");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0] == "lower" || values[0] == "upper") << values[0];
  EXPECT_NE(twice.headerBlock.find("Auth: "), std::string::npos);

  EXPECT_EQ(send({{"user-agent", "caller/2"}}).Values("User-Agent"),
            std::vector<std::string>{"caller/2"});
  EXPECT_FALSE(send({{"User-Agent", ""}}).Header("User-Agent"));
  // The length is ours to compute; a caller's length or transfer coding never goes out.
  const Received own = send({{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(own.Values("Content-Length"), std::vector<std::string>{"3"});
  EXPECT_FALSE(own.Header("Transfer-Encoding"));
  EXPECT_EQ(send({{"X-Tab", "a\tb"}}).Header("X-Tab"), "a\tb");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CurlTest, LargeBodyGoesOutWholeWithoutExpect) {
  Peer peer(Respond(200));
  const std::string big(2 << 20, 'x');
  const auto [body, err] = Curl({peer.Url(), "POST", std::nullopt, Map{{"big", big}}});
  EXPECT_EQ(err, "");
  const Received r = peer.Requests().back();
  EXPECT_EQ(r.body, "big=" + big);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size() + 4));
  EXPECT_FALSE(r.Header("Expect"));
}

TEST_F(CurlTest, AnyStatusReturnsItsBodyWithoutError) {
  struct Case {
    Reply reply;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Respond(500, "boom"), "boom"},
      {Respond(404, "missing"), "missing"},
      {Reply{"HTTP/1.1 204 No Content\r\n\r\n"}, ""},
      {Respond(200), ""},
      {Reply{"HTTP/1.0 200 OK\r\n\r\nuntil close", Reply::Then::Close}, "until close"},
  };
  for (const Case& c : cases) {
    Peer peer(c.reply);
    const auto [body, err] = Curl({peer.Url(), "", std::nullopt, std::nullopt});
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, c.body);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
