// Curl against real HTTP peers on loopback: what reaches the wire, what the caller gets back, and
// which failures are logged. Proxy behaviour, which depends on the process environment read once,
// is tested in curl_proxy_test.cpp.
#include "src/lib/curl/curl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "platform/log/log.h"
#include "support/peer.h"

namespace {

using src::lib::curl::Curl;
using src::lib::curl::Request;
using support::Peer;
using support::Received;
using support::Redirect;
using support::Reply;
using support::Respond;
using Map = std::map<std::string, std::string>;

constexpr std::chrono::seconds kWait{60};

// These tests call loopback and *.localhost peers directly, whatever the runner's environment
// says; the helper reads the proxy variables at its first call, after this.
const bool kNoProxyVariables = [] {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "REQUEST_METHOD"}) {
    unsetenv(name);
  }
  return true;
}();

// Sets an environment variable for one scope; the helper reads its bounds at each call.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// `text` deflated in the framing that `windowBits` names to zlib (15 zlib, 15 + 16 gzip).
std::string compressed(std::string_view text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gzip(std::string_view text) { return compressed(text, 15 + 16); }

// Counts the log lines written during a test.
class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { platform::log::SetOutput(nullptr); }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

  // A send failure: no body, the message, and exactly one log line holding that message after
  // the date and time.
  void ExpectLoggedSendFailure(const std::pair<std::string, std::string>& result,
                               const std::string& messagePrefix) {
    EXPECT_EQ(result.first, "");
    EXPECT_EQ(result.second.rfind(messagePrefix, 0), 0u) << result.second;
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(lines[0].substr(0, 20), kStamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), result.second + "\n");
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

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
  EXPECT_TRUE(LogLines().empty());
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
  EXPECT_TRUE(LogLines().empty());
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

TEST_F(CurlTest, InvalidHeadersFailTheSendBeforeAnythingGoesOut) {
  struct Case {
    Map headers;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {{{"x y", "v"}}, "curl: invalid header field name \"x y\""},
      {{{"X-Bad:", "v"}}, "curl: invalid header field name \"X-Bad:\""},
      {{{"Auth", "secret\r\nInjected: 1"}}, "curl: invalid header field value for \"Auth\""},
      {{{"Auth", std::string("sec\0ret", 7)}}, "curl: invalid header field value for \"Auth\""},
  };
  Peer peer(Respond(200));
  for (const Case& c : cases) {
    ClearLog();
    const auto result = Curl({peer.Url("/h"), "GET", c.headers, std::nullopt});
    ExpectLoggedSendFailure(result, "Get " + peer.Url("/h") + ": " + c.cause);
    EXPECT_EQ(result.second.find("secret"), std::string::npos);
  }
  EXPECT_EQ(peer.Connections(), 0u);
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
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CurlTest, GzipAnswersAreDecodedWhenWeAskedForThem) {
  const std::string text = "a gzip answer, decoded: " + std::string(1000, 'z');
  const std::string packed = gzip(text);
  Peer peer([&](const Received& r) {
    const std::string coding = r.target == "/upper" ? "GZIP" : "gzip";
    return Respond(200, packed, {{"Content-Encoding", coding}});
  });
  const auto call = [&](const std::string& path, std::string method, std::optional<Map> headers) {
    const auto result = Curl({peer.Url(path), std::move(method), std::move(headers), std::nullopt});
    EXPECT_EQ(result.second, "");
    return std::make_pair(result.first, peer.Requests().back());
  };

  auto [decoded, asked] = call("/", "GET", std::nullopt);
  EXPECT_EQ(decoded, text);
  EXPECT_EQ(asked.Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(call("/upper", "GET", std::nullopt).first, text);

  // The caller's own Accept-Encoding or Range, or HEAD: nothing added, nothing decoded.
  auto [raw, theirs] = call("/", "GET", Map{{"accept-encoding", "gzip"}});
  EXPECT_EQ(raw, packed);
  EXPECT_EQ(theirs.Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
  auto [ranged, range] = call("/", "GET", Map{{"Range", "bytes=0-"}});
  EXPECT_EQ(ranged, packed);
  EXPECT_FALSE(range.Header("Accept-Encoding"));
  EXPECT_FALSE(call("/", "HEAD", std::nullopt).second.Header("Accept-Encoding"));
}

TEST_F(CurlTest, BrokenGzipIsAReadErrorWithTheBytesSoFar) {
  std::string packed = gzip(std::string(200000, 'q'));
  packed.replace(packed.size() / 2, 64, std::string(64, '\xff'));
  Peer peer(Respond(200, packed, {{"Content-Encoding", "gzip"}}));
  const auto [body, err] = Curl({peer.Url("/z"), "GET", std::nullopt, std::nullopt});
  EXPECT_EQ(err.rfind("Get " + peer.Url("/z") + ": ", 0), 0u) << err;
  EXPECT_LT(body.size(), 200000u);
  EXPECT_EQ(body, std::string(body.size(), 'q'));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CurlTest, OnlyGzipIsDecodedAndOnlyWhenWeAskedForIt) {
  const std::string text = "encoded answer " + std::string(500, 'e');
  const std::string packed = gzip(text);
  const std::string zlibbed = compressed(text, 15);
  struct Case {
    std::string coding;
    std::string sent;
    std::optional<Map> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"gzip", packed, std::nullopt, text},
      {"GZIP", packed, std::nullopt, text},
      {"br", packed, std::nullopt, packed},
      {"deflate", zlibbed, std::nullopt, zlibbed},
      {"compress", packed, std::nullopt, packed},
      {"x-gzip", packed, std::nullopt, packed},
      {"identity", packed, std::nullopt, packed},
      {"gzip", packed, Map{{"Accept-Encoding", "gzip"}}, packed},
  };
  for (const Case& c : cases) {
    Peer peer(Respond(200, c.sent, {{"Content-Encoding", c.coding}}));
    EXPECT_EQ(Curl({peer.Url(), "GET", c.headers, std::nullopt}),
              std::make_pair(c.want, std::string()))
        << c.coding;
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CurlTest, GzipStreamsAreReadMemberAfterMemberToTheirEnd) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  const std::string packed = gzip(text);
  struct Case {
    std::string name;
    std::string sent;
    std::string body;   // what the caller gets
    std::string cause;  // after "Get address: ", or none
  };
  const std::vector<Case> cases = {
      {"two members", gzip("first,") + gzip("second"), "first,second", ""},
      {"empty", "", "", ""},
      {"trailing garbage", packed + std::string(16, 'x'), text, "gzip: invalid header"},
      {"cut in the trailer", packed.substr(0, packed.size() - 3), text, "unexpected EOF"},
      {"cut before the next member's header ends", packed + gzip("x").substr(0, 5), text,
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Peer peer(Respond(200, c.sent, {{"Content-Encoding", "gzip"}}));
    const auto [body, err] = Curl({peer.Url("/g"), "GET", std::nullopt, std::nullopt});
    EXPECT_EQ(body, c.body) << c.name;
    EXPECT_EQ(err, c.cause.empty() ? "" : "Get " + peer.Url("/g") + ": " + c.cause) << c.name;
  }

  // Cut in the middle: the bytes decoded so far, a read failure.
  Peer cut(Respond(200, packed.substr(0, packed.size() / 2), {{"Content-Encoding", "gzip"}}));
  const auto [body, err] = Curl({cut.Url("/g"), "GET", std::nullopt, std::nullopt});
  EXPECT_EQ(err, "Get " + cut.Url("/g") + ": unexpected EOF");
  EXPECT_GT(body.size(), 0u);
  EXPECT_LT(body.size(), text.size());
  EXPECT_EQ(text.compare(0, body.size(), body), 0);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CurlTest, BodySizeBoundCountsDecodedBytes) {
  const ScopedEnv bound("TALVERO_CURL_MAX_BODY", "1000");
  Peer peer([](const Received& r) {
    return Respond(200, gzip(std::string(r.target == "/fits" ? 1000 : 50000, 'b')),
                   {{"Content-Encoding", "gzip"}});
  });
  EXPECT_EQ(Curl({peer.Url("/fits"), "GET", {}, {}}),
            std::make_pair(std::string(1000, 'b'), std::string()));
  EXPECT_EQ(Curl({peer.Url("/big"), "GET", {}, {}}),
            std::make_pair(std::string(1000, 'b'),
                           "Get " + peer.Url("/big") + ": response body exceeds 1000 bytes"));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CurlTest, OnlyTheFinalAnswersEncodingCounts) {
  const std::string packed = gzip("decoded");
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

TEST_F(CurlTest, RefusedConnectionIsLoggedOnceWithTheAddress) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(support::ClosedPort()) + "/api/sign/user_data";
  const auto result = Curl({url, "POST", Map{{"Auth", "token-123"}}, std::nullopt});
  ExpectLoggedSendFailure(result, "Post " + url + ": ");
  EXPECT_GT(result.second.size(), ("Post " + url + ": ").size());
  EXPECT_EQ(result.second.find("token-123"), std::string::npos);
}

TEST_F(CurlTest, PasswordsStayOutOfMessages) {
  const std::string port = std::to_string(support::ClosedPort());
  const auto refused = Curl({"http://user:s3cret@127.0.0.1:" + port + "/x", "GET", {}, {}});
  ExpectLoggedSendFailure(refused, "Get http://user:***@127.0.0.1:" + port + "/x: ");
  ClearLog();
  const auto unparsable = Curl({"http://user:s3cret@[::1/x", "GET", {}, {}});
  EXPECT_EQ(unparsable.second.find("s3cret"), std::string::npos) << unparsable.second;
  EXPECT_TRUE(LogLines().empty());
  // A redirect carries a password of its Location only into the last message.
  std::string self;
  Peer loop([&](const Received&) { return Redirect(302, self); });
  self = "http://u:pw-in-location@" + loop.HostPort() + "/";
  const auto chain = Curl({loop.Url(), "GET", {}, {}});
  EXPECT_NE(chain.second.find("u:***@"), std::string::npos) << chain.second;
  EXPECT_EQ(chain.second.find("pw-in-location"), std::string::npos);
}

TEST_F(CurlTest, ConstructionErrorsSendAndLogNothing) {
  struct Case {
    std::string method;
    std::string url;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"BAD METHOD", "http://127.0.0.1/", "curl: invalid method \"BAD METHOD\""},
      {"GET\n", "http://127.0.0.1/", "curl: invalid method \"GET\\n\""},
      {"GET", "://nothing", "parse ://nothing: missing protocol scheme"},
      {"GET", "http://[::1/", "parse http://[::1/: missing ']' in host"},
      {"GET", "http://127.0.0.1:8o/",
       "parse http://127.0.0.1:8o/: invalid port \":8o\" after host"},
      {"GET", "http://127.0.0.1/%zz", "parse http://127.0.0.1/%zz: invalid URL escape \"%zz\""},
      {"GET", "http://a b/", "parse http://a b/: invalid character \" \" in host name"},
      {"GET", "http://127.0.0.1/\n", "parse "},
      {"GET", "1a:b/c", "parse 1a:b/c: first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    const auto [body, err] = Curl({c.url, c.method, std::nullopt, std::nullopt});
    EXPECT_EQ(body, "");
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CurlTest, AddressesThatParseButCannotBeSentAreLoggedOnce) {
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x", "Get ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
      {"/relative", "Get /relative: unsupported protocol scheme \"\""},
      {"", "Get : unsupported protocol scheme \"\""},
      {"http:///no-host", "Get http:///no-host: http: no Host in request URL"},
      {"http:opaque", "Get http:opaque: http: no Host in request URL"},
  };
  for (const Case& c : cases) {
    ClearLog();
    ExpectLoggedSendFailure(Curl({c.url, "GET", std::nullopt, std::nullopt}), c.message);
  }
}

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

TEST_F(CurlTest, SeeOtherRedirectsBecomeGetWithoutBody) {
  for (const int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    Peer peer([&](const Received& r) {
      return r.target == "/first" ? Redirect(status, "/next?x=1") : Respond(200, "final");
    });
    const auto [body, err] =
        Curl({peer.Url("/first"), "POST", Map{{"auth", "tok"}}, Map{{"a", "1"}, {"b", "2"}}});
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, "final");
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body.size(), 7u);
    const Received& follow = requests[1];
    EXPECT_EQ(follow.requestLine, "GET /next?x=1 HTTP/1.1");
    EXPECT_EQ(follow.body, "");
    EXPECT_FALSE(follow.Header("Content-Length"));
    EXPECT_EQ(follow.Header("Auth"), "tok");
    EXPECT_EQ(follow.Header("Referer"), peer.Url("/first"));
  }
  // A redirect's body is not read beyond a small slurp; the chain goes on all the same.
  Peer bulky([](const Received& r) {
    return r.target == "/big" ? Respond(302, std::string(100000, 'r'), {{"Location", "/small"}})
                              : Respond(200, "after bulk");
  });
  EXPECT_EQ(Curl({bulky.Url("/big"), "GET", std::nullopt, std::nullopt}),
            std::make_pair(std::string("after bulk"), std::string()));
  // HEAD stays HEAD.
  Peer head([](const Received& r) {
    return r.target == "/h" ? Redirect(301, "/h2")
                            : Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"};
  });
  EXPECT_EQ(Curl({head.Url("/h"), "HEAD", std::nullopt, std::nullopt}).second, "");
  EXPECT_EQ(head.Requests().back().requestLine, "HEAD /h2 HTTP/1.1");
}

TEST_F(CurlTest, TemporaryRedirectsKeepMethodAndBody) {
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    Peer peer([&](const Received& r) {
      return r.target == "/first" ? Redirect(status, "/again") : Respond(200, "kept");
    });
    const auto [body, err] = Curl({peer.Url("/first"), "POST", std::nullopt, Map{{"q", "a b"}}});
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, "kept");
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].requestLine, "POST /again HTTP/1.1");
    EXPECT_EQ(requests[1].body, "q=a b");
    EXPECT_EQ(requests[1].Header("Content-Length"), "5");
  }
}

TEST_F(CurlTest, RedirectsWithoutUsableLocation) {
  // 307 or 308 without a Location is the answer itself.
  Peer temporary(Respond(307, "stay here"));
  EXPECT_EQ(Curl({temporary.Url(), "GET", {}, {}}),
            std::make_pair(std::string("stay here"), std::string()));
  EXPECT_TRUE(LogLines().empty());

  Peer found(Respond(302, "no location"));
  ExpectLoggedSendFailure(Curl({found.Url("/f"), "GET", {}, {}}),
                          "Get " + found.Url("/f") + ": 302 response missing Location header");
  ClearLog();
  // A "Location" with an empty value names no target: it counts as missing, not as "here".
  Peer emptyFound(Redirect(302, ""));
  ExpectLoggedSendFailure(Curl({emptyFound.Url("/e"), "GET", {}, {}}),
                          "Get " + emptyFound.Url("/e") + ": 302 response missing Location header");
  EXPECT_EQ(emptyFound.Requests().size(), 1u);
  ClearLog();
  Peer emptyTemporary(Respond(307, "stay", {{"Location", ""}}));
  EXPECT_EQ(Curl({emptyTemporary.Url(), "POST", {}, Map{{"a", "1"}}}),
            std::make_pair(std::string("stay"), std::string()));
  EXPECT_EQ(emptyTemporary.Requests().size(), 1u);
  EXPECT_TRUE(LogLines().empty());
  Peer bad(Redirect(301, "http://[::1"));
  ExpectLoggedSendFailure(Curl({bad.Url("/b"), "GET", {}, {}}),
                          "Get " + bad.Url("/b") + ": failed to parse Location header: ");
  ClearLog();
  Peer ftp(Redirect(302, "ftp://127.0.0.1/file"));
  ExpectLoggedSendFailure(Curl({ftp.Url("/f"), "GET", {}, {}}),
                          "Get ftp://127.0.0.1/file: unsupported protocol scheme \"ftp\"");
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
    EXPECT_TRUE(LogLines().empty());
  }
  seen.clear();
  Peer peer(script);
  EXPECT_EQ(Curl({peer.Url("/p"), "POST", {}, Map{{"a", "1"}}}).first, "fine");
  ExpectLoggedSendFailure(Curl({peer.Url("/p"), "POST", {}, Map{{"a", "1"}}}),
                          "Post " + peer.Url("/p") + ": ");
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST_F(CurlTest, FailuresBeforeTheAnswerAreLoggedSendFailures) {
  struct Case {
    const char* name;
    Reply reply;
  };
  std::string huge = "HTTP/1.1 200 OK\r\n";
  while (huge.size() <= (10 << 20)) huge += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  huge += "Content-Length: 0\r\n\r\n";
  const std::string longLine =
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'l') + "\r\nContent-Length: 0\r\n\r\n";
  const std::vector<Case> cases = {
      {"reset", Reply{"", Reply::Then::Reset}},
      {"closed without answer", Reply{"", Reply::Then::Close}},
      {"not HTTP", Reply{"hello, this is not http\r\n\r\n", Reply::Then::Close}},
      {"header block over 10 MiB", Reply{huge, Reply::Then::Close}},
      {"header line over libcurl's 100 KiB", Reply{longLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    Peer peer(c.reply);
    ExpectLoggedSendFailure(Curl({peer.Url("/s"), "GET", {}, {}}), "Get " + peer.Url("/s") + ": ");
  }
}

TEST_F(CurlTest, ConnectionLostMidBodyIsAReadFailureAndLeavesNothingBehind) {
  Peer peer([](const Received& r) {
    return r.target == "/cut" ? Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                                      Reply::Then::Close}
                              : Respond(200, "whole");
  });
  const auto [body, err] = Curl({peer.Url("/cut"), "GET", {}, {}});
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(err.rfind("Get " + peer.Url("/cut") + ": ", 0), 0u) << err;
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(Curl({peer.Url("/next"), "GET", {}, {}}).first, "whole");
  EXPECT_EQ(peer.Connections(), 2u);
}

TEST_F(CurlTest, WholeCallBoundEndsAPeerThatNeverAnswers) {
  const ScopedEnv bound("TALVERO_CURL_TIMEOUT", "1");
  Peer silent(Reply{"", Reply::Then::Hang});
  ExpectLoggedSendFailure(Curl({silent.Url("/wait"), "POST", {}, {}}),
                          "Post " + silent.Url("/wait") + ": ");
  ClearLog();
  // Past the header block, running out is a read failure with the bytes so far.
  Peer slow(Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", Reply::Then::Hang});
  const auto [body, err] = Curl({slow.Url("/slow"), "GET", {}, {}});
  EXPECT_EQ(body, "partial");
  EXPECT_EQ(err.rfind("Get " + slow.Url("/slow") + ": ", 0), 0u) << err;
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CurlTest, BodySizeBoundIsAReadFailure) {
  const ScopedEnv bound("TALVERO_CURL_MAX_BODY", "1000");
  Peer peer([](const Received& r) {
    return Respond(200, std::string(r.target == "/fits" ? 1000 : 5000, 'b'));
  });
  EXPECT_EQ(Curl({peer.Url("/fits"), "GET", {}, {}}),
            std::make_pair(std::string(1000, 'b'), std::string()));
  const auto [body, err] = Curl({peer.Url("/big"), "GET", {}, {}});
  EXPECT_EQ(body, std::string(1000, 'b'));
  EXPECT_EQ(err, "Get " + peer.Url("/big") + ": response body exceeds 1000 bytes");
  EXPECT_TRUE(LogLines().empty());
}

// A listener whose accept queue is full: further connection attempts get no answer at all.
class FullListener {
 public:
  FullListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)), filler_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~FullListener() {
    close(filler_);
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int filler_;
  uint16_t port_ = 0;
};

TEST_F(CurlTest, NoConnectionWithinThirtySecondsIsASendFailure) {
  FullListener full;
  const ScopedEnv bound("TALVERO_CURL_TIMEOUT", "120");
  const auto result = Curl({full.Url(), "GET", {}, {}});
  ExpectLoggedSendFailure(result, "Get " + full.Url() + ": ");
  EXPECT_TRUE(std::regex_search(result.second, std::regex(R"(after 3\d{4} ms)"))) << result.second;
}

TEST_F(CurlTest, TlsHandshakeGivesUpAfterTenSeconds) {
  Peer mute(Reply{"", Reply::Then::Hang});  // reads the TLS hello as a request that never ends
  const ScopedEnv bound("TALVERO_CURL_TIMEOUT", "120");
  const std::string url = "https://" + mute.HostPort() + "/";
  const auto result = Curl({url, "GET", {}, {}});
  ExpectLoggedSendFailure(result, "Get " + url + ": TLS handshake timeout");
}

TEST_F(CurlTest, IdleConnectionsAreKeptTwoPerHost) {
  // Eight calls at once need eight connections; afterwards only two of them stay open.
  constexpr int kCalls = 8;
  std::mutex mu;
  std::condition_variable all;
  int arrived = 0;
  Peer peer([&](const Received&) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    all.notify_all();
    all.wait_for(lock, kWait, [&] { return arrived >= kCalls; });
    return Respond(200, "together");
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] { ok += Curl({peer.Url(), "GET", {}, {}}).first == "together"; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(peer.Connections(), static_cast<size_t>(kCalls));
  EXPECT_TRUE(peer.WaitForOpenConnections(2, kWait));
  // The two that stay serve the next calls.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl({peer.Url(), "GET", {}, {}}).first, "together");
  EXPECT_EQ(peer.Connections(), static_cast<size_t>(kCalls));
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
      EXPECT_TRUE(peers[i]->WaitForOpenConnections(0, kWait));
    } else {
      EXPECT_FALSE(peers[i]->WaitForOpenConnections(0, std::chrono::milliseconds(0)));
    }
  }
}

TEST_F(CurlTest, SixtyFourThreadsAtOnceShareFewConnections) {
  constexpr int kThreads = 64;
  constexpr int kCallsEach = 20;
  // Two threads per host: the two idle connections a host keeps serve all its calls.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kThreads / 2; ++i) {
    peers.push_back(std::make_unique<Peer>(
        [i](const Received& r) { return Respond(200, std::to_string(i) + ":" + r.body); }));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Peer& peer = *peers[t / 2];
      for (int c = 0; c < kCallsEach; ++c) {
        const std::string mark = std::to_string(t) + "-" + std::to_string(c);
        const auto [body, err] = Curl({peer.Url(), "POST", Map{{"Auth", mark}}, Map{{"m", mark}}});
        ok += err.empty() && body == std::to_string(t / 2) + ":m=" + mark;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kCallsEach);
  for (const auto& peer : peers) {
    EXPECT_LE(peer->Connections(), 2u);
    EXPECT_EQ(peer->Requests().size(), 2u * kCallsEach);
  }

  // All 64 on one host: every call succeeds, and most ride on connections already open.
  Peer one([](const Received& r) { return Respond(200, r.body); });
  ok = 0;
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCallsEach; ++c) {
        const std::string mark = std::to_string(t) + "." + std::to_string(c);
        ok += Curl({one.Url(), "PUT", {}, Map{{"m", mark}}}).first == "m=" + mark;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kCallsEach);
  EXPECT_LT(one.Connections(), static_cast<size_t>(kThreads * kCallsEach));
}

}  // namespace
