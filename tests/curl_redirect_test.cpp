// Curl's redirects against real HTTP peers on loopback: which status changes the method and
// drops the body, what counts as no usable Location, where credentials may follow, and the
// bound on the length of a chain.
#include "src/lib/curl/curl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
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
using tests::support::Redirect;
using tests::support::Reply;
using tests::support::Respond;

TEST_F(CurlTest, EndlessRedirectChainStopsAfterTenRequests) {
  // Two peers send the chain back and forth; together they see the first request and nine more.
  std::atomic<int> hop{0};
  std::string other[2];
  Peer a([&](const Received&) { return Redirect(302, other[1] + std::to_string(++hop)); });
  Peer b([&](const Received&) { return Redirect(302, other[0] + std::to_string(++hop)); });
  other[0] = a.Url("/");
  other[1] = b.Url("/");
  const auto result = Curl({a.Url("/start"), "POST", Map{{"Auth", "t"}}, Map{{"k", "v"}}});
  EXPECT_EQ(a.Requests().size() + b.Requests().size(), 10u);
  ExpectLoggedSendFailure(result, "Post " + a.Url("/10") + ": stopped after 10 redirects");
}

TEST_F(CurlTest, SeeOtherRedirectsBecomeGetWithoutBodyAndTemporaryOnesKeepBoth) {
  struct Case {
    const char* name;
    int status;
    std::string method;
    std::optional<Map> parameters;
    std::string redirectBody;
    std::string followLine;             // the request line of the follow-up
    std::string followBody;             // its body
    std::optional<std::string> length;  // its "Content-Length", or none
  };
  const Map form = {{"q", "a b"}};
  const std::string get = "GET /next?x=1 HTTP/1.1";
  const std::string post = "POST /next?x=1 HTTP/1.1";
  const std::vector<Case> cases = {
      {"301 POST", 301, "POST", form, "", get, "", std::nullopt},
      {"302 POST", 302, "POST", form, "", get, "", std::nullopt},
      {"303 POST", 303, "POST", form, "", get, "", std::nullopt},
      {"307 POST", 307, "POST", form, "", post, "q=a b", "5"},
      {"308 POST", 308, "POST", form, "", post, "q=a b", "5"},
      {"301 HEAD stays HEAD", 301, "HEAD", std::nullopt, "", "HEAD /next?x=1 HTTP/1.1", "",
       std::nullopt},
      // A redirect's body is not read beyond a small slurp; the chain goes on all the same.
      {"302 with a bulky body", 302, "GET", std::nullopt, std::string(100000, 'r'), get, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](const Received& r) {
      if (r.target == "/first")
        return Respond(c.status, c.redirectBody, {{"Location", "/next?x=1"}});
      return r.method == "HEAD" ? Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}
                                : Respond(200, "final");
    });
    const auto [body, err] =
        Curl({peer.Url("/first"), c.method, Map{{"auth", "tok"}}, c.parameters});
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, c.method == "HEAD" ? "" : "final");
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, c.parameters ? "q=a b" : "");
    const Received& follow = requests[1];
    EXPECT_EQ(follow.requestLine, c.followLine);
    EXPECT_EQ(follow.body, c.followBody);
    EXPECT_EQ(follow.Header("Content-Length"), c.length);
    EXPECT_EQ(follow.Header("Auth"), "tok");
    EXPECT_EQ(follow.Header("Referer"), peer.Url("/first"));
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CurlTest, RedirectsWithoutUsableLocation) {
  struct Case {
    const char* name;
    Reply reply;
    std::string method;
    std::optional<Map> parameters;
    std::string answer;  // the body the caller gets when the call succeeds
    // The logged failure for the address called; none when the call succeeds.
    std::function<std::string(const std::string& url)> failure;
  };
  const auto missing = [](const std::string& url) {
    return "Get " + url + ": 302 response missing Location header";
  };
  const std::vector<Case> cases = {
      // 307 or 308 without a Location is the answer itself.
      {"307 without Location", Respond(307, "stay here"), "GET", std::nullopt, "stay here", {}},
      {"302 without Location", Respond(302, "no location"), "GET", std::nullopt, "", missing},
      // A "Location" with an empty value names no target: it counts as missing, not as "here".
      {"302 with an empty Location", Redirect(302, ""), "GET", std::nullopt, "", missing},
      {"307 with an empty Location",
       Respond(307, "stay", {{"Location", ""}}),
       "POST",
       Map{{"a", "1"}},
       "stay",
       {}},
      {"301 to an address that does not parse", Redirect(301, "http://[::1"), "GET", std::nullopt,
       "",
       [](const std::string& url) { return "Get " + url + ": failed to parse Location header: "; }},
      {"302 to another scheme", Redirect(302, "ftp://127.0.0.1/file"), "GET", std::nullopt, "",
       [](const std::string&) {
         return std::string("Get ftp://127.0.0.1/file: unsupported protocol scheme \"ftp\"");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Peer peer(c.reply);
    const auto result = Curl({peer.Url("/r"), c.method, {}, c.parameters});
    if (c.failure) {
      ExpectLoggedSendFailure(result, c.failure(peer.Url("/r")));
    } else {
      EXPECT_EQ(result, std::make_pair(c.answer, std::string()));
      EXPECT_TRUE(log_.Lines().empty());
    }
    EXPECT_EQ(peer.Requests().size(), 1u);
  }
}

TEST_F(CurlTest, CredentialsFollowRedirectsOnlyToTheSameHostOrASubdomain) {
  // localhost and its subdomains resolve to loopback inside libcurl, so they serve as distinct
  // host names; ports do not make hosts distinct.
  struct Case {
    std::string from;  // host name of the first address
    std::string to;    // host name in the Location
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},      {"localhost", "localhost", true},
      {"localhost", "api.localhost", true},  {"127.0.0.1", "localhost", false},
      {"api.localhost", "localhost", false}, {"localhost", "127.0.0.1", false},
  };
  Peer target(Respond(200, "there"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const std::string location = "http://" + c.to + ":" + std::to_string(target.Port()) + "/landed";
    Peer first(Redirect(302, location));
    const Map headers = {{"auth", "my-token"}, {"Authorization", "Bearer x"}, {"Cookie", "c=1"},
                         {"Cookie2", "c=2"},   {"Www-Authenticate", "w"},     {"X-Other", "o"}};
    const std::string url = "http://" + c.from + ":" + std::to_string(first.Port()) + "/start";
    const auto [body, err] = Curl({url, "GET", headers, std::nullopt});
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, "there");
    const Received landed = target.Requests().back();
    for (const char* name : {"Auth", "Authorization", "Cookie", "Cookie2", "Www-Authenticate"}) {
      EXPECT_EQ(landed.Header(name).has_value(), c.keeps) << name;
    }
    EXPECT_EQ(landed.Header("X-Other"), "o");
    EXPECT_EQ(landed.Header("Referer"), url);
  }
}

TEST_F(CurlTest, UserInfoGivesBasicAuthAndStaysOutOfReferer) {
  Peer peer([](const Received& r) {
    return r.target == "/a" ? Redirect(302, "/b") : Respond(200, "ok");
  });
  const std::string url = "http://user:pw@" + peer.HostPort() + "/a";
  EXPECT_EQ(Curl({url, "GET", std::nullopt, std::nullopt}).second, "");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(requests[1].Header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(requests[1].Header("Referer"), peer.Url("/a"));
  // The caller's Authorization wins over the address's.
  EXPECT_EQ(Curl({url, "GET", Map{{"authorization", "Bearer b"}}, std::nullopt}).second, "");
  EXPECT_EQ(peer.Requests()[2].Values("Authorization"), std::vector<std::string>{"Bearer b"});
}

}  // namespace
