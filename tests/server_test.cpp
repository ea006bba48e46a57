#include "platform/server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <utility>

#include "support/client.h"
#include "support/logs.h"
#include "support/server.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::server::Options;
using platform::server::Server;
using tests::support::Client;
using tests::support::LogCapture;
using tests::support::RoundTripOnce;
using tests::support::RunningServer;
using tests::support::WithoutDate;

// Tells, in the body, what the server handed the handler.
void describe(ResponseWriter& w, Request& r) {
  // Small pieces, so that reads end inside chunks and their size lines.
  std::string body;
  char buffer[7];
  auto n = r.body->Read(buffer, sizeof buffer);
  for (; n.ok() && *n > 0; n = r.body->Read(buffer, sizeof buffer)) body.append(buffer, *n);
  const std::string& err = n.error();
  w.Header().Set("Content-Type", "text/plain");
  w.Write(r.method + " path=" + r.path + " raw=" + r.rawPath + " query=" + r.rawQuery +
          " host=" + r.host + " hostHeader=" + (r.headers.Has("Host") ? "yes" : "no") +
          " proto=" + std::to_string(r.protoMajor) + "." + std::to_string(r.protoMinor) +
          " body=" + body + (err.empty() ? "" : " err=" + err));
}

class ServerTest : public ::testing::Test {
 protected:
  static Options quickOptions() {
    Options o;
    o.readHeaderTimeout = 10s;
    o.idleTimeout = 10s;
    return o;
  }

  void Start(platform::http::Handler handler, Options options = quickOptions()) {
    server_ = std::make_unique<RunningServer>(std::move(handler), options);
    ASSERT_TRUE(server_->Ready()) << server_->Failure();
  }

  // Stops the server before the state its handlers use goes.
  void TearDown() override { server_.reset(); }

  int Port() const { return server_->Port(); }

  // After the answer to `request` on `c`: when `closes`, the server ends the connection;
  // otherwise the same request is served again on it, and its answer carries `body`.
  static void KeptOrClosed(Client& c, const std::string& request, bool closes,
                           const std::string& body, bool head = false) {
    if (closes) {
      EXPECT_TRUE(c.WaitClosed()) << request;
      return;
    }
    auto again = c.RoundTrip(request, head);
    ASSERT_TRUE(again) << request << c.Error();
    EXPECT_EQ(again->body, body) << request;
  }

  std::unique_ptr<RunningServer> server_;
  std::atomic<int> calls_{0};
};

TEST_F(ServerTest, HandlerThatWritesNothingGetsAnEmpty200) {
  Start([this](ResponseWriter&, Request&) { ++calls_; });
  auto r = RoundTripOnce(Port(), "GET /anything HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(WithoutDate(*r), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, HeaderFieldsGoOutSortedThenTheServersOwn) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/fields") {
      w.Header().Set("X-Zeta", "1");
      w.Header().Set("content-type", "text/plain");
      w.Header().Add("a-first", "2");
      w.Header().Add("A-First", "3");
      w.Header().Set("X-Split", "a\r\nInjected: b");
      w.Header().Set("Bad Name", "dropped");
      w.Write("hi");
    } else if (r.path == "/sniffed") {
      w.Write("<html><body>x</body></html>");
    } else if (r.path == "/teapot") {
      w.WriteHeader(418);
    } else if (r.path == "/nocontent") {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(204);
      w.Write("ignored");
    }
  });
  const std::pair<const char*, const char*> cases[] = {
      {"GET /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nA-First: 2\r\nA-First: 3\r\nContent-Type: text/plain\r\n"
       "X-Split: a  Injected: b\r\nX-Zeta: 1\r\nDate: <date>\r\nContent-Length: 2\r\n\r\nhi"},
      {"GET /sniffed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 27\r\n"
       "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
       "<html><body>x</body></html>"},
      {"GET /teapot HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n"},
  };
  for (const auto& [request, want] : cases) {
    auto r = RoundTripOnce(Port(), request);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(WithoutDate(*r), want) << request;
  }
}

TEST_F(ServerTest, HeadKeepsTheLengthButSendsNoBody) {
  Start([](ResponseWriter& w, Request&) { w.Write("hello world"); });
  Client c(Port());
  auto head = c.RoundTrip("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head) << c.Error();
  EXPECT_EQ(WithoutDate(*head),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 11\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  // Had body bytes followed the HEAD answer, they would now be read as a status line.
  auto get = c.RoundTrip("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(get) << c.Error();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello world");
}

TEST_F(ServerTest, MultiplexerRedirectsUncleanPaths) {
  platform::http::Multiplexer mux;
  mux.Handle("/", [this](ResponseWriter&, Request&) { ++calls_; });
  Start([&mux](ResponseWriter& w, Request& r) { mux.Serve(w, r); });
  const std::pair<const char*, const char*> cases[] = {
      {"//a", "/a"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../b", "/b"},
      {"/a//b?x=1&y=2", "/a/b?x=1&y=2"},
      {"/a//b/", "/a/b/"},
      {"/a%2F%2Fb", "/a/b"},
      {"/a%20b//c", "/a%20b/c"},
      {"http://example.com//a?q=1", "http://example.com/a?q=1"},
  };
  for (const auto& [target, location] : cases) {
    auto r = RoundTripOnce(Port(),
                           "GET " + std::string(target) + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
    ASSERT_TRUE(r) << target;
    std::string body = "<a href=\"" + std::regex_replace(location, std::regex("&"), "&amp;") +
                       "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(WithoutDate(*r),
              "HTTP/1.1 301 Moved Permanently\r\n"
              "Content-Type: text/html; charset=utf-8\r\nLocation: " +
                  std::string(location) + "\r\nDate: <date>\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body)
        << target;
  }
  // HEAD: the same redirect without a body, and then without a length either.
  auto head = RoundTripOnce(Port(), "HEAD //a HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(WithoutDate(*head),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /a\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(calls_, 0) << "no redirected request reaches the handler";
  auto clean = RoundTripOnce(Port(), "GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->status, 200);
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, StarTargets) {
  platform::http::Multiplexer mux;
  mux.Handle("/", [this](ResponseWriter&, Request&) { ++calls_; });
  Start([&mux](ResponseWriter& w, Request& r) { mux.Serve(w, r); });

  Client get(Port());
  auto bad = get.RoundTrip("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(bad) << get.Error();
  EXPECT_EQ(WithoutDate(*bad),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(get.WaitClosed());

  Client options(Port());
  auto ok = options.RoundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ok) << options.Error();
  EXPECT_EQ(WithoutDate(*ok), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  auto next = options.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(next) << options.Error();
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(calls_, 1) << "neither \"*\" request reaches the handler";
}

TEST_F(ServerTest, BrokenAndAmbiguousRequestsAreRefusedAndClosed) {
  Start([this](ResponseWriter&, Request&) { ++calls_; });
  auto refusal = [](std::string status, std::string body = "") {
    if (body.empty()) body = status;
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string bad = refusal("400 Bad Request");
  const std::string host = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::pair<std::string, std::string> cases[] = {
      // Request line.
      {"\r\n\r\n", bad},
      {"GET /\r\n\r\n", bad},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", bad},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET / HTTP/1.x\r\nHost: x\r\n\r\n", bad},
      {"GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET foo HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /%2 HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET http://exa^mple/ HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET http://example:port/ HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version")},
      {"GET / HTTP/0.9\r\nHost: x\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version")},
      // Host.
      {"GET / HTTP/1.1\r\n\r\n", refusal("400 Bad Request: missing required Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", refusal("400 Bad Request: malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", refusal("400 Bad Request: malformed Host header")},
      // Line framing and field syntax.
      {"GET / HTTP/1.1\nHost: x\n\n", bad},
      {host + "X-A: 1\n\r\n", bad},
      {host + "X-A: a\rb\r\n\r\n", bad},
      {host + std::string("X-A: a\0b\r\n\r\n", 12), bad},
      {host + "X-A: a\x01z\r\n\r\n", bad},
      {host + "X-A: a\x7fz\r\n\r\n", bad},
      {host + "X-A: a\r\n folded\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", bad},
      {host + ": nameless\r\n\r\n", bad},
      {host + "NoColon\r\n\r\n", bad},
      {host + "Bad(Name): x\r\n\r\n", bad},
      // Framing: one way only to find where the body ends.
      {host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
      {host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", bad},
      {host + "Transfer-Encoding: gzip\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {host + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
      {host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", bad},
      {host + "Content-Length: 5, 5\r\n\r\nhello", bad},
      {host + "Content-Length: 05\r\nContent-Length: 5\r\n\r\nhello", bad},
      {host + "Content-Length: -1\r\n\r\n", bad},
      {host + "Content-Length: +5\r\n\r\nhello", bad},
      {host + "Content-Length: 0x5\r\n\r\nhello", bad},
      {host + "Content-Length: \r\n\r\n", bad},
      {host + "Content-Length: 99999999999999999999\r\n\r\n", bad},
  };
  for (const auto& [request, want] : cases) {
    Client c(Port());
    auto r = c.RoundTrip(request);
    ASSERT_TRUE(r) << testing::PrintToString(request) << ": " << c.Error();
    EXPECT_EQ(r->raw, want) << testing::PrintToString(request);
    EXPECT_TRUE(c.WaitClosed()) << testing::PrintToString(request);
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, RepeatedEqualLengthsAreOneLength) {
  Start(describe);
  auto r = RoundTripOnce(
      Port(), "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("body=hello"), std::string::npos) << r->body;
}

TEST_F(ServerTest, OversizedHeaderGets431) {
  Start([this](ResponseWriter&, Request&) { ++calls_; });
  // The whole block counts: request line, fields and the empty line that ends them.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
  std::string fits = start + std::string((1 << 20) - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 1u << 20);
  auto ok = RoundTripOnce(Port(), fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  Client c(Port());
  auto r = c.RoundTrip(start + std::string((1 << 20) - start.size() - 3, 'a') + "\r\n\r\n");
  ASSERT_TRUE(r) << c.Error();
  EXPECT_EQ(r->raw,
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, SlowHeaderIsCutOffSilently) {
  Options options;
  options.readHeaderTimeout = 300ms;
  options.idleTimeout = 60s;
  Start([this](ResponseWriter&, Request&) { ++calls_; }, options);

  auto begin = std::chrono::steady_clock::now();
  Client c(Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
  // One more header byte every 50 ms never completes the header: the deadline counts from
  // the start of the connection, not from the last byte.
  bool closed = false;
  for (char b : std::string(200, 'x')) {
    if (!c.Send(std::string(1, b)) || c.WaitClosed(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || c.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
  EXPECT_EQ(c.Pending(), "") << "nothing is sent when the deadline passes";

  Client silent(Port());
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_EQ(silent.Pending(), "");
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, IdleConnectionIsClosedSilently) {
  Options options;
  options.readHeaderTimeout = 60s;
  options.idleTimeout = 300ms;
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  // The idle time starts when the answer has gone out, which is before this thread may run
  // again: the start is taken before the request, so that a late wake-up cannot shorten it.
  auto begin = std::chrono::steady_clock::now();
  Client c(Port());
  auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << c.Error();
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
  EXPECT_EQ(c.Pending(), "");
}

TEST_F(ServerTest, KeepAliveServesRequestsInOrder) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  Client c(Port());
  for (std::string path : {"/one", "/two", "/three"}) {
    auto r = c.RoundTrip("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << c.Error();
    EXPECT_EQ(r->body, path);
  }
  ASSERT_TRUE(
      c.Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /p3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (std::string path : {"/p1", "/p2", "/p3"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << c.Error();
    EXPECT_EQ(r->body, path);
    EXPECT_FALSE(r->Has("Connection"));
  }
}

TEST_F(ServerTest, UnreadBodyIsSkippedUpToALimit) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  const std::pair<std::string, std::string> bodies[] = {
      {"Content-Length: 10\r\n\r\n", "0123456789"},
      {"Transfer-Encoding: chunked\r\n\r\n",
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n"},
      // Old clients follow a POST body with a stray line end.
      {"Content-Length: 3\r\n\r\n", "abc\r\n"},
  };
  for (const auto& [framing, body] : bodies) {
    Client c(Port());
    ASSERT_TRUE(c.Send("POST /post HTTP/1.1\r\nHost: x\r\n" + framing + body +
                       "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.Read();
    ASSERT_TRUE(first) << c.Error();
    EXPECT_EQ(first->body, "/post");
    EXPECT_FALSE(first->Has("Connection")) << framing;
    auto second = c.Read();
    ASSERT_TRUE(second) << framing << c.Error();
    EXPECT_EQ(second->body, "/next");
  }

  // More than 256 KiB left unread: the answer says close, and the connection ends.
  const std::string big(300000, 'b');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", big.size());
  const std::string tooBig[] = {
      "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
      "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + big + "\r\n0\r\n\r\n",
  };
  for (const std::string& rest : tooBig) {
    Client c(Port());
    ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: x\r\n" + rest));
    auto r = c.Read();
    ASSERT_TRUE(r) << c.Error();
    EXPECT_EQ(r->body, "/big");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_F(ServerTest, BodyIsReadOnDemand) {
  Start(describe);
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length: 11\r\n\r\nhello world", "body=hello world"},
      {"Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
       "body=hello world"},
      {"Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", "body="},
      {"Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\nx\r\n", "err="},
      {"Transfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n", "err="},
  };
  for (const auto& [rest, want] : cases) {
    Client c(Port());
    auto r = c.RoundTrip("POST /p HTTP/1.1\r\nHost: x\r\n" + rest);
    ASSERT_TRUE(r) << c.Error();
    EXPECT_NE(r->body.find(want), std::string::npos) << rest << " => " << r->body;
    if (want == "err=") {
      EXPECT_TRUE(c.WaitClosed()) << "after a broken body the stream holds no request";
    }
  }

  // A body cut short by the client: the handler sees the failure.
  Client c(Port());
  ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  c.CloseWrite();
  auto r = c.Read();
  ASSERT_TRUE(r) << c.Error();
  EXPECT_NE(r->body.find("body=abc err=unexpected EOF"), std::string::npos) << r->body;
}

TEST_F(ServerTest, EndlessChunkLinesAndTrailersAreNotBuffered) {
  // A chunk-size line or a trailer that never ends must fail the body, whether the handler
  // reads it or the server skips it, instead of being held in memory while it grows.
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") return describe(w, r);
    w.Write("skipped");
  });
  const std::string junk(256 << 10, 'a');
  const std::string openings[] = {"1;", "0\r\nX-Trailer: "};
  for (const char* path : {"/read", "/skip"}) {
    for (const std::string& opening : openings) {
      Client c(Port());
      ASSERT_TRUE(c.Send(std::string("POST ") + path +
                         " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + opening +
                         junk))
          << c.Error();
      auto r = c.Read();
      ASSERT_TRUE(r) << path << " " << testing::PrintToString(opening) << ": " << c.Error();
      if (std::string_view(path) == "/read") {
        EXPECT_NE(r->body.find("err="), std::string::npos) << r->body;
      } else {
        EXPECT_EQ(r->body, "skipped");
      }
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed()) << "what follows on the wire is no request";
    }
  }
}

TEST_F(ServerTest, ExpectContinue) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") return describe(w, r);
    w.Write("not read");
  });
  Client c(Port());
  ASSERT_TRUE(c.Send(
      "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim) << c.Error();
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  auto r = c.RoundTrip("data");
  ASSERT_TRUE(r) << c.Error();
  EXPECT_NE(r->body.find("body=data"), std::string::npos);
  EXPECT_FALSE(r->Has("Connection"));

  // Never invited, the body may still come: the connection cannot be trusted afterwards.
  Client unread(Port());
  auto answer = unread.RoundTrip(
      "POST /skip HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  ASSERT_TRUE(answer) << unread.Error();
  EXPECT_EQ(answer->body, "not read");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(unread.WaitClosed());

  Client other(Port());
  auto failed = other.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n");
  ASSERT_TRUE(failed) << other.Error();
  EXPECT_EQ(WithoutDate(*failed),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(other.WaitClosed());
}

TEST_F(ServerTest, ConnectionHeaderAndHttp10) {
  Start([](ResponseWriter& w, Request&) { w.Write("hi"); });
  const std::string plain = "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request;
    std::string want;
    bool closes;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + plain + "\r\nhi", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + plain + "Connection: keep-alive\r\n\r\nhi", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plain + "Connection: close\r\n\r\nhi", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plain + "\r\nhi", false},
      // Lists of options, which the parser reads (one option is read without it).
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plain + "Connection: close\r\n\r\nhi", true},
      {"GET / HTTP/1.0\r\nConnection: x, Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + plain + "Connection: keep-alive\r\n\r\nhi", false},
  };
  for (const Case& k : cases) {
    Client c(Port());
    auto r = c.RoundTrip(k.request);
    ASSERT_TRUE(r) << c.Error();
    EXPECT_EQ(WithoutDate(*r), k.want) << k.request;
    KeptOrClosed(c, k.request, k.closes, "hi");
  }
}

// The connection stays only where the answer says it may: a handler's Connection field that
// holds "close" in any case or among other tokens closes it, and so does an HTTP/1.0 answer
// without "keep-alive". Both used to stay open while the client took them as the last answer.
TEST_F(ServerTest, ConnectionStaysOnlyWhereTheAnswerSaysSo) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.rawQuery != "none") w.Header().Set("Connection", r.headers.Get("X-Answer-Connection"));
    w.Write("hi");
  });
  struct Case {
    std::string request;
    std::string answerConnection;  // the Connection field of the answer, "-" for none
    bool closes;
  };
  const std::string keepAlive10 = "HTTP/1.0\r\nConnection: keep-alive\r\n";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Answer-Connection: Close\r\n\r\n", "Close", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Answer-Connection: x, close\r\n\r\n", "x, close", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Answer-Connection: x\r\n\r\n", "x", false},
      {"GET / " + keepAlive10 + "X-Answer-Connection:\r\n\r\n", "-", true},
      {"GET / " + keepAlive10 + "X-Answer-Connection: x\r\n\r\n", "-", true},
      {"GET / " + keepAlive10 + "X-Answer-Connection: Keep-Alive\r\n\r\n", "Keep-Alive", false},
      {"GET /?none " + keepAlive10 + "\r\n", "keep-alive", false},
  };
  for (const Case& k : cases) {
    Client c(Port());
    auto r = c.RoundTrip(k.request);
    ASSERT_TRUE(r) << k.request << c.Error();
    EXPECT_EQ(r->Has("Connection") ? r->Header("Connection") : "-", k.answerConnection)
        << k.request;
    KeptOrClosed(c, k.request, k.closes, "hi");
  }
}

// A handler's "chunked" or "identity", in any case, asks for the server's own framing: one
// "Transfer-Encoding: chunked", or a body up to the close. "Chunked" used to be sent as a coding
// of its own beside the server's "chunked", a body chunked twice by its header.
TEST_F(ServerTest, HandlerCodingNamesHaveNoCase) {
  Start([](ResponseWriter& w, Request& r) {
    w.Header().Set("Transfer-Encoding", r.headers.Get("X-Coding"));
    w.Write("hello");
  });
  const std::string fields = "Date: <date>\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"Chunked", "HTTP/1.1 200 OK\r\n" + fields +
                      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {" CHUNKED ", "HTTP/1.1 200 OK\r\n" + fields +
                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"Identity", "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\n\r\nhello"},
  };
  for (const auto& [coding, want] : cases) {
    Client c(Port());
    auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nX-Coding: " + coding + "\r\n\r\n");
    ASSERT_TRUE(r) << coding << c.Error();
    EXPECT_EQ(WithoutDate(*r), want) << coding;
  }
}

// A handler that sets an empty Content-Length declares that the answer has no length: none
// is sent, neither the empty field nor one the server works out, and the body goes in chunks,
// or up to the close for HTTP/1.0. Before, the empty field went out beside "Content-Length: 5".
TEST_F(ServerTest, EmptyDeclaredLengthMeansNoLength) {
  Start([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "");
    w.Write("hello");
  });
  const std::string fields = "Date: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request;
    std::string want;
    bool head, closes;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, false},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "\r\nhello", false, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "\r\nhello", false, true},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "\r\n", true, false},
  };
  for (const Case& k : cases) {
    Client c(Port());
    auto r = c.RoundTrip(k.request, k.head);
    ASSERT_TRUE(r) << c.Error();
    EXPECT_EQ(WithoutDate(*r), k.want) << k.request;
    KeptOrClosed(c, k.request, k.closes, k.head ? "" : "hello", k.head);
  }
}

TEST_F(ServerTest, HandlerSeesTheDecodedRequest) {
  Start(describe);
  const std::pair<std::string, std::string> cases[] = {
      {"GET /a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET path=/a/b raw=/a%2Fb query= host=h hostHeader=no proto=1.1 body="},
      {"GET /x%0Ay?q=%20&r HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET path=/x\ny raw=/x%0Ay query=q=%20&r host=h hostHeader=no proto=1.1 body="},
      {"GET /%FF+%41 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET path=/\xff+A raw=/%FF+%41 query= host=h hostHeader=no proto=1.1 body="},
      {"GET http://Other.example:99/p?q HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET path=/p raw=/p query=q host=Other.example:99 hostHeader=no proto=1.1 body="},
      {"DELETE /d HTTP/1.0\r\n\r\n",
       "DELETE path=/d raw=/d query= host= hostHeader=no proto=1.0 body="},
      {"get /lower HTTP/1.1\r\nHost: h\r\n\r\n",
       "get path=/lower raw=/lower query= host=h hostHeader=no proto=1.1 body="},
      // Paths with nothing to decode, read without the grammar, and their neighbours read by it.
      {"GET //a+b/./c#d HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET path=//a+b/./c#d raw=//a+b/./c#d query= host=h hostHeader=no proto=1.1 body="},
      {"GET /p? HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET path=/p raw=/p query= host=h hostHeader=no proto=1.1 body="},
      {"CONNECT /c HTTP/1.1\r\nHost: h\r\n\r\n",
       "CONNECT path=/c raw=/c query= host=h hostHeader=no proto=1.1 body="},
  };
  for (const auto& [request, want] : cases) {
    auto r = RoundTripOnce(Port(), request);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->body, want) << request;
  }
}

TEST_F(ServerTest, HandlerSeesItsPeerAndHeaders) {
  Start([](ResponseWriter& w, Request& r) {
    w.Write(r.remoteAddr + "|" + r.headers.Get("x-token") + "|" + r.headers.Get("Cache-Control"));
  });
  Client c(Port());
  auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nX-Token:  abc \r\nPragma: no-cache\r\n\r\n");
  ASSERT_TRUE(r) << c.Error();
  EXPECT_EQ(r->body, "127.0.0.1:" + std::to_string(c.LocalPort()) + "|abc|no-cache");
}

TEST_F(ServerTest, ConnectionsAreServedAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable arrived;
  int inside = 0;
  Start([&](ResponseWriter& w, Request& r) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    arrived.notify_all();
    // Served one after the other, the first would never see the second arrive.
    bool together = arrived.wait_for(lock, 10s, [&] { return inside >= 2; });
    w.Write((together ? "together " : "alone ") + r.path);
  });
  Client one(Port());
  Client two(Port());
  ASSERT_TRUE(one.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(two.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r1 = one.Read();
  auto r2 = two.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "together /one");
  EXPECT_EQ(r2->body, "together /two");
}

TEST_F(ServerTest, FailingHandlerIsLoggedAndItsConnectionClosed) {
  LogCapture logs;
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") {
      w.Write("never sent");
      throw std::runtime_error("boom");
    }
    if (r.path == "/int") throw 42;
    if (r.path == "/code") w.WriteHeader(42);
    w.Write("fine");
  });
  Client c(Port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Pending(), "") << "nothing of the failed answer is sent";
  std::string line = logs.WaitFor("http: panic serving");
  std::size_t firstEnd = line.find('\n');
  const std::regex form(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: panic serving 127\\.0\\.0\\.1:" +
      std::to_string(c.LocalPort()) + ": boom");
  EXPECT_TRUE(std::regex_match(line.substr(0, firstEnd), form)) << line;
  EXPECT_GT(line.size(), firstEnd + 1) << "a stack trace follows";
  EXPECT_EQ(line.back(), '\n');
  EXPECT_LE(line.size(), (64u << 10) + 200);

  for (auto [path, failure] : {std::pair{"/int", ": unknown exception\n"},
                               std::pair{"/code", ": invalid WriteHeader code 42\n"}}) {
    Client d(Port());
    ASSERT_TRUE(d.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(d.WaitClosed());
    EXPECT_NE(logs.WaitFor(failure), "") << path;
  }

  auto after = RoundTripOnce(Port(), "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "fine") << "the server goes on";
}

TEST_F(ServerTest, ShutdownClosesOpenConnections) {
  std::mutex mutex;
  std::condition_variable inside;
  bool reading = false;
  Start([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      reading = true;
      inside.notify_all();
    }
    w.Write(platform::http::ReadAll(*r.body).error());
  });
  Client idle(Port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n"));
  Client busy(Port());
  ASSERT_TRUE(busy.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(inside.wait_for(lock, 10s, [&] { return reading; }));
  }
  EXPECT_EQ(server_->Stop(), "");
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(busy.WaitClosed());
}

TEST(Listen, ReportsFailuresNamingTheAddressAndTheCall) {
  Server first(describe);
  const platform::result::Status listening = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(listening) << listening.error();
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  const std::pair<std::string, std::string> cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"8081", "listen tcp: address 8081: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
  };
  for (const auto& [address, message] : cases) {
    Server server(describe);
    const platform::result::Status failed = server.Listen(address);
    EXPECT_FALSE(failed) << address;
    EXPECT_EQ(failed.error(), message);
    // Serving needs a listener that opened.
    const platform::result::Status served = server.Serve();
    EXPECT_FALSE(served) << address;
    EXPECT_EQ(served.error(), "http: Serve called before a successful Listen");
  }
}

TEST(Listen, AllAddressesTakeIPv4AndIPv6) {
  RunningServer server([](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); }, {}, ":0");
  ASSERT_TRUE(server.Ready()) << server.Failure();
  for (std::string host : {"127.0.0.1", "::1"}) {
    Client c(server.Port(), host);
    ASSERT_TRUE(c.Connected()) << host << ": " << c.Error();
    auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << host << ": " << c.Error();
    std::string peer = host == "::1" ? "[::1]:" : "127.0.0.1:";
    EXPECT_EQ(r->body, peer + std::to_string(c.LocalPort()));
  }
  EXPECT_EQ(server.Stop(), "");
}

TEST(Accept, RunningOutOfDescriptorsIsLoggedAndRetried) {
  LogCapture logs;
  RunningServer server([](ResponseWriter& w, Request&) { w.Write("served"); });
  ASSERT_TRUE(server.Ready()) << server.Failure();

  // Use up every descriptor but one, which the client takes: the server's accept then fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  auto client = std::make_unique<Client>(server.Port());
  bool connected = client->Connected();

  std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.Port()) +
                       ": accept4: too many open files; ";
  std::string first = logs.WaitFor(prefix + "retrying in 5ms");
  std::string second = logs.WaitFor(prefix + "retrying in 10ms");
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(connected) << client->Error();
  EXPECT_NE(first, "");
  EXPECT_NE(second, "") << "the wait doubles";
  auto r = client->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << client->Error();
  EXPECT_EQ(r->body, "served") << "the connection is accepted once descriptors are back";
  EXPECT_EQ(server.Stop(), "");
}

TEST(Server, AnEmptyHandlerIsAFault) {
  EXPECT_THROW(Server(platform::http::Handler{}), std::invalid_argument);
}

TEST(DefaultMultiplexer, ServesAServerGivenItAsItsHandler) {
  // The default multiplexer lives as long as the process: register once, however often the
  // test runs.
  static const bool registered = [] {
    platform::http::Handle("/server-test-default",
                           [](ResponseWriter& w, Request&) { w.Write("from the default"); });
    return true;
  }();
  ASSERT_TRUE(registered);
  RunningServer server(
      [](ResponseWriter& w, Request& r) { platform::http::DefaultMultiplexer().Serve(w, r); });
  ASSERT_TRUE(server.Ready()) << server.Failure();
  Client c(server.Port());
  auto r = c.RoundTrip("GET /server-test-default HTTP/1.1\r\nHost: x\r\n\r\n");
  auto missing = c.RoundTrip("GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(server.Stop(), "");
  ASSERT_TRUE(r && missing);
  EXPECT_EQ(r->body, "from the default");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

}  // namespace
