// Call against real HTTP peers on loopback: the final answer's status, header fields and body
// whatever the status, a raw request body with its type, the per-call bounds, failures with
// Curl's texts, gzip decoding, and escaped path segments as a peer receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result/result.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "src/lib/curl/curl.h"
#include "support/curl_fixture.h"
#include "support/peer.h"
#include "support/ports.h"

namespace {

using src::lib::curl::Answer;
using src::lib::curl::Call;
using src::lib::curl::CallOptions;
using src::lib::curl::Curl;
using src::lib::curl::RawBody;
using tests::support::ClosedPort;
using tests::support::CurlTest;
using tests::support::Map;
using tests::support::Peer;
using tests::support::Received;
using tests::support::Reply;
using tests::support::Respond;
using tests::support::ScopedEnv;
using Fields = std::vector<std::pair<std::string, std::string>>;

CallOptions withBody(std::string content, std::string type) {
  CallOptions options;
  options.body = RawBody{std::move(content), std::move(type)};
  return options;
}

TEST_F(CurlTest, CallGivesTheStatusHeadersAndBodyWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    Fields headers;
  };
  const std::vector<Case> cases = {
      {200, "ok", {{"X-One", "1"}, {"x-two", "two"}, {"X-One", "again"}}},
      {404, "no such note", {{"Content-Type", "text/plain"}}},
      {500, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Peer peer(Respond(c.status, c.body, c.headers));
    const auto answer = Call({peer.Url("/x"), "GET", {}, {}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    Fields want = c.headers;
    want.emplace_back("Content-Length", std::to_string(c.body.size()));
    EXPECT_EQ(answer->headers, want);
    EXPECT_TRUE(log_.Lines().empty());
  }
}

TEST_F(CurlTest, CallLooksAHeaderUpWithoutCaseAndFindsItsFirstValue) {
  Peer peer(
      Reply{"HTTP/1.1 200 OK\r\nX-One:  1 \r\nx-one: 2\r\nEmpty:\r\nContent-Length: 0\r\n\r\n"});
  const auto answer = Call({peer.Url("/x"), "GET", {}, {}});
  ASSERT_TRUE(answer) << answer.error();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"X-One", "1"}, {"X-ONE", "1"}, {"empty", ""}, {"content-length", "0"}, {"X-Two", {}},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(answer->Header(name), want) << name;
}

TEST_F(CurlTest, CallGivesTheFinalAnswerOfARedirectChain) {
  Peer peer([](const Received& r) {
    if (r.target == "/a") return Respond(302, "", {{"Location", "/b"}, {"X-Hop", "a"}});
    if (r.target == "/b") return Respond(307, "", {{"Location", "/c"}, {"X-Hop", "b"}});
    if (r.target == "/c") return Respond(201, "end", {{"X-Hop", "c"}});
    // A 307 without a Location is no redirect: it is the answer.
    return Respond(307, "stay", {{"X-Hop", "d"}});
  });
  struct Case {
    std::string path;
    long status;
    std::string body;
    Fields headers;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"/a", 201, "end", {{"X-Hop", "c"}, {"Content-Length", "3"}}, 3},
      {"/d", 307, "stay", {{"X-Hop", "d"}, {"Content-Length", "4"}}, 1},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = Call({peer.Url(c.path), "GET", {}, {}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->headers, c.headers);
    sent += c.requests;
    EXPECT_EQ(peer.Requests().size(), sent);
  }
}

TEST_F(CurlTest, CallSendsARawBodyWithItsType) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<Map> headers;
    RawBody body;
    std::vector<std::string> types;  // the "Content-Type" lines the peer receives
    std::string length;
  };
  const std::string json = R"({"text":"a&b=c"})";
  const std::vector<Case> cases = {
      {"JSON", "POST", std::nullopt, {json, "application/json"}, {"application/json"}, "16"},
      {"the caller's type wins",
       "PATCH",
       Map{{"content-type", "text/plain"}},
       {json, "application/json"},
       {"text/plain"},
       "16"},
      {"no type", "POST", std::nullopt, {json, ""}, {}, "16"},
      {"empty body", "PUT", std::nullopt, {"", "application/json"}, {"application/json"}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Respond(201, "made"));
    const auto answer = Call({peer.Url("/notes"), c.method, c.headers, std::nullopt},
                             withBody(c.body.content, c.body.contentType));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 201);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.body.content);
    EXPECT_EQ(requests[0].Values("Content-Type"), c.types);
    EXPECT_EQ(requests[0].Header("Content-Length"), c.length);
  }
}

TEST_F(CurlTest, CallKeepsTheRawBodyAndItsTypeOnlyWhereARedirectKeepsTheBody) {
  struct Case {
    int status;
    std::string method;  // of the follow-up
    std::string body;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {307, "POST", "{}", {"application/json"}},
      {308, "POST", "{}", {"application/json"}},
      {303, "GET", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Peer peer([&](const Received& r) {
      return r.target == "/first" ? Respond(c.status, "", {{"Location", "/next"}})
                                  : Respond(200, "done");
    });
    const auto answer =
        Call({peer.Url("/first"), "POST", {}, std::nullopt}, withBody("{}", "application/json"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "done");
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.body);
    EXPECT_EQ(requests[1].Values("Content-Type"), c.types);
  }
}

TEST_F(CurlTest, CallRefusesParametersAndARawBodyTogetherBeforeSending) {
  Peer peer(Respond(200, "ok"));
  const auto answer =
      Call({peer.Url("/x"), "POST", {}, Map{{"k", "v"}}}, withBody("{}", "application/json"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "curl: a call sends either form parameters or a raw body, not both");
  const auto badType = Call({peer.Url("/x"), "POST", {}, {}}, withBody("{}", "a\r\nX-Evil: 1"));
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error(),
            "Post " + peer.Url("/x") + ": curl: invalid header field value for \"Content-Type\"");
  EXPECT_TRUE(peer.Requests().empty());
  // As a bad header of the caller's, the bad type is a send failure, and logged.
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(tests::support::LogMessage(lines[0]), badType.error() + "\n");
}

TEST_F(CurlTest, CallBoundsTheBodyPerCallWithinTheSetting) {
  const ScopedEnv setting("TALVERO_CURL_MAX_BODY", "100");
  struct Case {
    std::optional<size_t> limit;
    size_t sent;
    std::optional<size_t> exceeds;  // the bound that the failure names, or none
  };
  const std::vector<Case> cases = {
      {10, 10, std::nullopt},   {10, 11, 10},     {std::nullopt, 100, std::nullopt},
      {std::nullopt, 101, 100}, {1000, 101, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit.value_or(0)) + " " + std::to_string(c.sent));
    Peer peer(Respond(200, std::string(c.sent, 'b')));
    CallOptions options;
    options.bodyLimit = c.limit;
    const auto answer = Call({peer.Url("/big"), "GET", {}, {}}, options);
    if (!c.exceeds) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->body.size(), c.sent);
      continue;
    }
    ASSERT_FALSE(answer);
    const std::string want = "Get " + peer.Url("/big") + ": response body exceeds " +
                             std::to_string(*c.exceeds) + " bytes";
    EXPECT_EQ(answer.error(), want);
    EXPECT_EQ(Curl({peer.Url("/big"), "GET", {}, {}}, c.limit.value_or(100)).second, want);
    EXPECT_TRUE(log_.Lines().empty());
  }
}

TEST_F(CurlTest, CallEndsAPeerThatNeverAnswersAtItsOwnTimeOut) {
  // The setting alone would let the call wait an hour.
  const ScopedEnv setting("TALVERO_CURL_TIMEOUT", "3600");
  Peer silent(Reply{"", Reply::Then::Hang});
  CallOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto answer = Call({silent.Url("/wait"), "POST", {}, {}}, options);
  ASSERT_FALSE(answer);
  const std::string prefix = "Post " + silent.Url("/wait") + ": ";
  EXPECT_EQ(answer.error().rfind(prefix, 0), 0u) << answer.error();
  EXPECT_GT(answer.error().size(), prefix.size());
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(tests::support::LogMessage(lines[0]), answer.error() + "\n");
}

TEST_F(CurlTest, CallTakesItsTimeOutFromTheSettingByDefault) {
  const ScopedEnv setting("TALVERO_CURL_TIMEOUT", "0.2");
  Peer silent(Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart", Reply::Then::Hang});
  const auto answer = Call({silent.Url("/slow"), "GET", {}, {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Get " + silent.Url("/slow") + ": ", 0), 0u) << answer.error();
  // Past the header block it is a read failure, which is not logged.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CurlTest, CallFailsARefusedConnectionWithCurlsText) {
  const ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/x";
  const auto curled = Curl({url, "GET", {}, {}});
  const auto answer = Call({url, "GET", {}, {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Get " + url + ": ", 0), 0u) << answer.error();
  EXPECT_EQ(answer.error(), curled.second);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(tests::support::LogMessage(lines[1]), answer.error() + "\n");
}

TEST_F(CurlTest, CallDecodesGzipAndLeavesOutTheFieldsOfTheEncodedBytes) {
  const std::string text = "a body that went out compressed";
  const std::string gzipped = tests::support::Gzip(text);
  Peer peer(Respond(200, gzipped, {{"Content-Encoding", "gzip"}, {"X-Kept", "yes"}}));
  struct Case {
    const char* name;
    std::optional<Map> headers;
    std::string body;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"decoded by the helper", std::nullopt, text, {{"X-Kept", "yes"}}},
      {"asked for by the caller",
       Map{{"Accept-Encoding", "gzip"}},
       gzipped,
       {{"Content-Encoding", "gzip"},
        {"X-Kept", "yes"},
        {"Content-Length", std::to_string(gzipped.size())}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = Call({peer.Url("/z"), "GET", c.headers, {}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->headers, c.fields);
    EXPECT_EQ(peer.Requests().back().Header("Accept-Encoding"), "gzip");
  }
}

TEST_F(CurlTest, AnEscapedSegmentReachesThePeerAsOneSegment) {
  Peer peer(Respond(200, "ok"));
  const std::string segments[] = {"a/../b", "..", ".", "a?b#c", "%2F", "a b", "\xC3\xBC", "~-._"};
  for (const std::string& segment : segments) {
    SCOPED_TRACE(segment);
    const std::string escaped = platform::url::EscapePathSegment(segment);
    const auto answer = Call({peer.Url("/files/" + escaped + "/meta"), "GET", {}, {}});
    ASSERT_TRUE(answer) << answer.error();
    const std::string target = peer.Requests().back().target;
    EXPECT_EQ(target, "/files/" + escaped + "/meta");
    const std::string_view middle =
        std::string_view(target).substr(7, target.size() - 7 - std::string("/meta").size());
    EXPECT_EQ(middle.find('/'), std::string_view::npos);
    const auto decoded = platform::text::PercentDecode(middle);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, segment);
  }
}

// [guide:call-answer]
// PUT <store>/notes/<name> with a JSON body: {the stored note's address, ""}, or {"", why not}.
std::pair<std::string, std::string> StoreNote(const std::string& storeUrl, const std::string& name,
                                              const std::string& json) {
  src::lib::curl::Request request;
  request.Url = storeUrl + "/notes/" + platform::url::EscapePathSegment(name);
  request.Method = "PUT";
  src::lib::curl::CallOptions options;
  options.body = src::lib::curl::RawBody{json, "application/json"};
  options.bodyLimit = 64 << 10;
  options.timeout = std::chrono::seconds(5);
  platform::result::Result<src::lib::curl::Answer> answer = src::lib::curl::Call(request, options);
  if (!answer) return {"", answer.error()};  // no answer at all
  if (answer->status != 201) {
    return {"", "the store answered " + std::to_string(answer->status) + ": " + answer->body};
  }
  return {answer->Header("Location").value_or(""), ""};
}
// [/guide:call-answer]

TEST_F(CurlTest, TheGuidesNoteIsStoredOrSaysWhyNot) {
  Peer store([](const Received& r) {
    if (r.method != "PUT" || r.Header("Content-Type") != "application/json") return Respond(400);
    if (r.body == "{}") return Respond(409, "exists");
    return Respond(201, "", {{"Location", r.target}});
  });
  const ClosedPort closed;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.Port());
  struct Case {
    std::string url;
    std::string json;
    std::string where;
    std::string whyNot;  // its beginning
  };
  const std::vector<Case> cases = {
      {store.Url(""), R"({"text":"hello"})", "/notes/plans%2F2027%20%C3%BC", ""},
      {store.Url(""), "{}", "", "the store answered 409: exists"},
      {nowhere, "{}", "", "Put " + nowhere + "/notes/plans%2F2027%20%C3%BC: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json + " " + c.url);
    const auto [where, whyNot] = StoreNote(c.url, "plans/2027 \xC3\xBC", c.json);
    EXPECT_EQ(where, c.where);
    EXPECT_EQ(whyNot.rfind(c.whyNot, 0), 0u) << whyNot;
    EXPECT_EQ(whyNot.empty(), c.whyNot.empty());
  }
}

}  // namespace
