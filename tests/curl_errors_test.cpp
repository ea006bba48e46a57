// Curl's failures against real HTTP peers on loopback: what fails before anything is sent,
// what fails the send (logged once, with the address and never a password), what fails while
// the body is read (the bytes so far, not logged), and the bounds on a call's time and size.
#include "src/lib/curl/curl.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/curl_fixture.h"
#include "support/peer.h"
#include "support/ports.h"

namespace {

using src::lib::curl::Curl;
using tests::support::ClosedPort;
using tests::support::CurlTest;
using tests::support::Gzip;
using tests::support::Map;
using tests::support::Peer;
using tests::support::Received;
using tests::support::Redirect;
using tests::support::Reply;
using tests::support::Respond;
using tests::support::RespondChunked;
using tests::support::ScopedEnv;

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
    log_.Clear();
    const auto result = Curl({peer.Url("/h"), "GET", c.headers, std::nullopt});
    ExpectLoggedSendFailure(result, "Get " + peer.Url("/h") + ": " + c.cause);
    EXPECT_EQ(result.second.find("secret"), std::string::npos);
  }
  // The peer takes connections in the order they were made: one opened by a failed call would
  // be counted before this call's answer.
  const auto [body, err] = Curl({peer.Url("/h"), "GET", std::nullopt, std::nullopt});
  EXPECT_EQ(err, "");
  EXPECT_EQ(body, "");
  EXPECT_EQ(peer.Connections(), 1u);
  EXPECT_EQ(peer.Requests().size(), 1u);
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
  EXPECT_TRUE(log_.Lines().empty());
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
    log_.Clear();
    ExpectLoggedSendFailure(Curl({c.url, "GET", std::nullopt, std::nullopt}), c.message);
  }
}

TEST_F(CurlTest, RefusedConnectionIsLoggedOnceWithTheAddress) {
  const ClosedPort closed;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(closed.Port()) + "/api/sign/user_data";
  const auto result = Curl({url, "POST", Map{{"Auth", "token-123"}}, std::nullopt});
  ExpectLoggedSendFailure(result, "Post " + url + ": ");
  EXPECT_GT(result.second.size(), ("Post " + url + ": ").size());
  EXPECT_EQ(result.second.find("token-123"), std::string::npos);
}

TEST_F(CurlTest, PasswordsStayOutOfMessages) {
  const ClosedPort closed;
  const std::string port = std::to_string(closed.Port());
  const auto refused = Curl({"http://user:s3cret@127.0.0.1:" + port + "/x", "GET", {}, {}});
  ExpectLoggedSendFailure(refused, "Get http://user:***@127.0.0.1:" + port + "/x: ");
  log_.Clear();
  const auto unparsable = Curl({"http://user:s3cret@[::1/x", "GET", {}, {}});
  EXPECT_EQ(unparsable.second.find("s3cret"), std::string::npos) << unparsable.second;
  EXPECT_TRUE(log_.Lines().empty());
  // A redirect carries a password of its Location only into the last message.
  std::string self;
  Peer loop([&](const Received&) { return Redirect(302, self); });
  self = "http://u:pw-in-location@" + loop.HostPort() + "/";
  const auto chain = Curl({loop.Url(), "GET", {}, {}});
  EXPECT_NE(chain.second.find("u:***@"), std::string::npos) << chain.second;
  EXPECT_EQ(chain.second.find("pw-in-location"), std::string::npos);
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
    log_.Clear();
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
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(Curl({peer.Url("/next"), "GET", {}, {}}).first, "whole");
  EXPECT_EQ(peer.Connections(), 2u);
}

TEST_F(CurlTest, WholeCallBoundEndsAPeerThatNeverAnswers) {
  const ScopedEnv bound("TALVERO_CURL_TIMEOUT", "1");
  Peer silent(Reply{"", Reply::Then::Hang});
  ExpectLoggedSendFailure(Curl({silent.Url("/wait"), "POST", {}, {}}),
                          "Post " + silent.Url("/wait") + ": ");
  log_.Clear();
  // Past the header block, running out is a read failure with the bytes so far.
  Peer slow(Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", Reply::Then::Hang});
  const auto [body, err] = Curl({slow.Url("/slow"), "GET", {}, {}});
  EXPECT_EQ(body, "partial");
  EXPECT_EQ(err.rfind("Get " + slow.Url("/slow") + ": ", 0), 0u) << err;
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CurlTest, BodySizeBoundIsAReadFailureCountingDecodedBytes) {
  const ScopedEnv bound("TALVERO_CURL_MAX_BODY", "1000");
  const std::string atBound(1000, 'b');
  struct Case {
    const char* name;
    std::string sent;
    bool gzip;  // sent with "Content-Encoding: gzip"
    bool exceeds;
  };
  const std::vector<Case> cases = {
      {"plain, at the bound", atBound, false, false},
      {"plain, over it", std::string(5000, 'b'), false, true},
      {"gzip, decoded at the bound", Gzip(atBound), true, false},
      {"gzip, decoded over it", Gzip(std::string(50000, 'b')), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.gzip ? Respond(200, c.sent, {{"Content-Encoding", "gzip"}}) : Respond(200, c.sent));
    const std::string err =
        c.exceeds ? "Get " + peer.Url("/b") + ": response body exceeds 1000 bytes" : "";
    EXPECT_EQ(Curl({peer.Url("/b"), "GET", {}, {}}), std::make_pair(atBound, err));
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// An answer that names a transfer coding other than "chunked" alone fails the send, since its
// coded bytes would come back as the body; inside a redirect chain it is not followed. Its
// connection is not kept, so the peer's framing cannot spill into the next call.
TEST_F(CurlTest, ATransferCodingOtherThanChunkedFailsTheSend) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::string record = "the record";
  struct Case {
    const char* name;
    int status;
    Fields fields;
    std::string body;     // sent in one chunk
    bool behindRedirect;  // sent as the second hop, after a 302 from "/start"
    std::string codings;  // the quoted codings the failure names; empty: the call succeeds
  };
  const Fields gzipChunked = {{"Transfer-Encoding", "gzip, chunked"}};
  const std::vector<Case> cases = {
      {"gzip, chunked", 200, gzipChunked, Gzip(record), false, "\"gzip, chunked\""},
      {"one line each",
       200,
       {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       Gzip(record),
       false,
       "\"gzip, chunked\""},
      {"chunked twice",
       200,
       {{"Transfer-Encoding", "chunked, chunked"}},
       record,
       false,
       "\"chunked, chunked\""},
      {"identity", 200, {{"Transfer-Encoding", "identity"}}, record, false, "\"identity\""},
      {"empty", 200, {{"Transfer-Encoding", ""}}, record, false, "\"\""},
      {"gzip, chunked behind a redirect", 200, gzipChunked, Gzip(record), true,
       "\"gzip, chunked\""},
      {"a redirect that names gzip",
       302,
       {{"Location", "/landed"}, {"Transfer-Encoding", "gzip, chunked"}},
       "",
       false,
       "\"gzip, chunked\""},
      {"chunked", 200, {{"Transfer-Encoding", "chunked"}}, record, false, ""},
      {"CHUNKED with white space", 200, {{"Transfer-Encoding", "\t CHUNKED "}}, record, false, ""},
      {"Chunked behind a redirect", 200, {{"Transfer-Encoding", "Chunked"}}, record, true, ""},
      {"gzip as the content coding",
       200,
       {{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       Gzip(record),
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Peer peer([&](const Received& r) {
      if (r.target == "/start" && c.behindRedirect) return Redirect(302, "/coded");
      if (r.target == "/landed") return Respond(200, "followed");
      return RespondChunked(c.status, c.body, c.fields);
    });
    const auto result = Curl({peer.Url("/start"), "GET", {}, {}});
    if (c.codings.empty()) {
      EXPECT_EQ(result, std::make_pair(record, std::string()));
      EXPECT_TRUE(log_.Lines().empty());
      continue;
    }
    const std::string message = "Get " + peer.Url(c.behindRedirect ? "/coded" : "/start") +
                                ": unsupported transfer encoding: " + c.codings;
    ExpectLoggedSendFailure(result, message);
    EXPECT_EQ(result.second, message);
    EXPECT_EQ(peer.Requests().size(), c.behindRedirect ? 2u : 1u);
    // The refused answer's connection is closed rather than kept for the next call.
    EXPECT_EQ(Curl({peer.Url("/landed"), "GET", {}, {}}).first, "followed");
    EXPECT_EQ(peer.Connections(), 2u);
  }
}

// The bounds are read at each call: one that does not parse fails the call with its setting's
// line before anything is sent or logged, and CheckSettings, which main calls at start-up,
// returns the same failure.
TEST_F(CurlTest, ABoundThatDoesNotParseFailsTheCallBeforeAnythingIsSent) {
  const std::pair<const char*, std::string> cases[] = {
      {"TALVERO_CURL_TIMEOUT", "must be a positive number of seconds"},
      {"TALVERO_CURL_MAX_BODY", "must be a positive whole number of bytes"},
      {"TALVERO_CURL_MEMORY_BUDGET", "must be a positive whole number of bytes"},
  };
  Peer peer(Respond(200, "answer"));
  ASSERT_TRUE(src::lib::curl::CheckSettings().ok());
  for (const auto& [name, problem] : cases) {
    const ScopedEnv broken(name, "12x7");
    const std::string line = std::string(name) + ": " + problem;
    EXPECT_EQ(src::lib::curl::CheckSettings().error(), line);
    EXPECT_EQ(Curl({peer.Url("/b"), "GET", {}, {}}), std::make_pair(std::string(), line));
    EXPECT_EQ(Curl({peer.Url("/b"), "GET", {}, {}}, 100), std::make_pair(std::string(), line));
  }
  EXPECT_EQ(peer.Connections(), 0u);
  EXPECT_TRUE(log_.Lines().empty());
  // Mended, the same call goes out.
  EXPECT_EQ(Curl({peer.Url("/b"), "GET", {}, {}}),
            std::make_pair(std::string("answer"), std::string()));
}

// A listener whose accept queue is full: further connection attempts get no answer at all.
class FullListener {
 public:
  FullListener() : fd_(tests::support::BindFreePort()), filler_(::socket(AF_INET, SOCK_STREAM, 0)) {
    ::listen(fd_, 0);
    const auto address = tests::support::NumericAddress("127.0.0.1", Port());
    ::connect(filler_, address->Raw(), address->length);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  int Port() const { return tests::support::LocalPort(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/"; }

 private:
  int fd_;
  int filler_;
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

// For its lifetime, no descriptor is left to open: the soft limit of open files is lowered to
// just above the highest one open now, and what is left below it is taken with /dev/null. Both
// are given back when it goes.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, highestOpen() + 4);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~NoDescriptorsLeft() {
    for (const int fd : fillers_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

  // Whether the last open failed for want of descriptors, as it should.
  bool Exhausted() const { return exhausted_; }

 private:
  static rlim_t highestOpen() {
    rlim_t highest = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (const dirent* entry = fds ? ::readdir(fds) : nullptr) {
      highest = std::max<rlim_t>(highest, std::strtoul(entry->d_name, nullptr, 10));
    }
    if (fds) ::closedir(fds);
    return highest;
  }

  rlimit old_{};
  std::vector<int> fillers_;
  bool exhausted_ = false;
};

TEST_F(CurlTest, RunningOutOfDescriptorsIsNamedInTheErrorAndTheNextCallSucceeds) {
  Peer peer(Respond(200, "after"));  // a peer of its own: no kept connection to it yet
  std::pair<std::string, std::string> starved;
  {
    NoDescriptorsLeft none;
    ASSERT_TRUE(none.Exhausted());
    starved = Curl({peer.Url("/x"), "GET", {}, {}});
  }
  ExpectLoggedSendFailure(starved, "Get " + peer.Url("/x") + ": ");
  EXPECT_NE(starved.second.find("too many open files"), std::string::npos) << starved.second;
  EXPECT_EQ(Curl({peer.Url("/y"), "GET", {}, {}}),
            std::make_pair(std::string("after"), std::string()));
}

}  // namespace
