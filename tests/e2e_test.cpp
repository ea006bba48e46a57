// End to end on the real talvero-api binary over raw sockets: the database-down answer, the
// server's own answers ahead of the entry handler, broken and smuggling-shaped requests, the
// header deadline, keep-alive and concurrent connections, and the port-taken exit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/mariadb.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Client;
using tests::support::ClosedPort;
using tests::support::Response;
using tests::support::RoundTripOnce;
using tests::support::Service;
using tests::support::WithoutDate;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

const std::string downBody =
    R"({"errors":[{"type":"internal_error","message":"Conexão com a base de dados falhou!"}]})";

// The service with no database to talk to: its port is refused for the whole test.
class DatabaseDown : public ::testing::Test {
 protected:
  // The service's settings, `extra` last so that they win.
  std::vector<std::string> settings(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out = {
        "TALVERO_HOST=127.0.0.1", "TALVERO_DB_PORT=" + std::to_string(noDatabase_.Port()),
        "TALVERO_DB_PASSWORD=", "TALVERO_USER_DATA_URL=http://127.0.0.1:1/api/sign/user_data"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  ClosedPort noDatabase_;
  Service api_{TALVERO_API_BINARY, settings()};

  void SetUp() override { ASSERT_TRUE(api_.Ready()) << api_.Failure(); }

  std::optional<Response> roundTrip(const std::string& request, bool head = false) {
    return RoundTripOnce(api_.Port(), request, head);
  }
};

TEST_F(DatabaseDown, EveryMethodAndPathGetsTheDatabaseDownAnswer) {
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
      "Content-Length: 87\r\n\r\n" +
      downBody;
  ASSERT_EQ(downBody.size(), 87u);
  for (const std::string request : {
           "GET /anything HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
           "POST /a/b?c=d HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
           "DELETE /x%0Ay HTTP/1.1\r\nHost: x\r\n\r\n",
           "PUT /%FF HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       }) {
    auto response = roundTrip(request);
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(WithoutDate(*response), expected) << request;
  }
}

TEST_F(DatabaseDown, HeadGetsTheHeadersWithoutTheBody) {
  Client client(api_.Port());
  auto head = client.RoundTrip("HEAD /anything HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(WithoutDate(*head),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
            "Content-Length: 87\r\n\r\n");
  // Nothing of a body may linger: the next answer on the connection starts cleanly.
  auto next = client.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, downBody);
}

TEST_F(DatabaseDown, UncleanPathsAreRedirectedBeforeTheEntryHandler) {
  struct Case {
    std::string target, location, href;  // href: the location as the HTML body escapes it
  } cases[] = {
      {"//a", "/a", "/a"},
      {"/a//b?x=1&y", "/a/b?x=1&y", "/a/b?x=1&amp;y"},
      {"/a/./b", "/a/b", "/a/b"},
      {"/a/../b/", "/b/", "/b/"},
      {"/..", "/", "/"},
      {"/a/b/..", "/a", "/a"},
      {"/a%2F%2Fb", "/a/b", "/a/b"},
      {"/./?q", "/?q", "/?q"},
  };
  for (const auto& c : cases) {
    auto response = roundTrip("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, 301) << c.target;
    EXPECT_EQ(response->Header("Location"), c.location) << c.target;
    EXPECT_EQ(response->body, "<a href=\"" + c.href + "\">Moved Permanently</a>.\n\n") << c.target;
  }
  auto head = roundTrip("HEAD //a HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 301);
  EXPECT_EQ(head->Header("Location"), "/a");
  EXPECT_EQ(head->body, "");
}

TEST_F(DatabaseDown, AsteriskTargets) {
  Client client(api_.Port());
  auto options = client.RoundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->Header("Content-Length"), "0");
  EXPECT_EQ(options->body, "");

  auto get = client.RoundTrip("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 400);
  EXPECT_EQ(get->Header("Connection"), "close");
  EXPECT_EQ(get->body, "");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(DatabaseDown, BrokenAndSmugglingShapedRequestsAreRefusedAndClosed) {
  const std::string host = "Host: x\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"missing Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\n" + host + "Nonsense\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\n" + host +
           "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"unknown coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked on 1.0",
       "POST / HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"differing lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"malformed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\na", 400},
      {"negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\n" + host + "Host: y\r\n\r\n", 400},
      {"NUL in a value", "GET / HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 11), 400},
      {"empty field name", "GET / HTTP/1.1\r\n" + host + ": v\r\n\r\n", 400},
      {"folded header line", "GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400},
      {"header over 1 MiB",
       "GET / HTTP/1.1\r\n" + host + "X: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Client client(api_.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    auto response = client.Read();
    ASSERT_TRUE(response) << c.name << ": " << client.Error();
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body.find("errors"), std::string::npos) << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
}

TEST_F(DatabaseDown, AHeaderTricklingPastTheDeadlineIsCutOff) {
  // A service of its own: only this case is about the header deadline, so only it has a short
  // one.
  Service api(TALVERO_API_BINARY, settings({"TALVERO_READ_HEADER_TIMEOUT=1"}));
  ASSERT_TRUE(api.Ready()) << api.Failure();
  Client client(api.Port());
  // One byte every 200 ms: the connection is never idle, yet the header never completes.
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  ASSERT_TRUE(client.Send(partial));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {  // at most 20 s, far past the 1 s deadline
    closed = !client.Send("a") || client.WaitClosed(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(client.Pending(), "");  // cut off without an answer
}

TEST_F(DatabaseDown, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client client(api_.Port());
  for (int i = 0; i < 3; ++i) {
    auto response = client.RoundTrip("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->body, downBody);
  }
  // Pipelined: both requests in one write, both answered in order.
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET //p HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.Read(true);
  auto redirect = client.Read();
  ASSERT_TRUE(head && redirect);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(redirect->Header("Location"), "/p");
}

TEST_F(DatabaseDown, ConcurrentConnectionsEachSeeTheirOwnRequest) {
  Client slow(api_.Port());
  Client quick(api_.Port());
  // The slow connection's request is half sent while the quick one is served in full.
  ASSERT_TRUE(slow.Send("HEAD /slow HTTP/1.1\r\nHo"));
  auto quickAnswer = quick.RoundTrip("GET //quick?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(slow.Send("st: x\r\n\r\n"));
  auto slowAnswer = slow.Read(true);
  ASSERT_TRUE(quickAnswer && slowAnswer);
  EXPECT_EQ(quickAnswer->Header("Location"), "/quick?q=1");
  EXPECT_EQ(slowAnswer->status, 200);
  EXPECT_EQ(slowAnswer->Header("Content-Length"), "87");
  EXPECT_EQ(slowAnswer->body, "");
}

// With the database up, a path that no route takes gets the server's empty answer.
TEST(DatabaseUp, AnUnmatchedPathGetsAnEmpty200) {
  Service api(TALVERO_API_BINARY, database->Server().ServiceSettings());
  ASSERT_TRUE(api.Ready()) << api.Failure();
  Client client(api.Port());
  auto response = client.RoundTrip("GET /a%0Ab HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(WithoutDate(*response), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// A login the database refuses counts as a database that is down; the log says why once, in the
// server's words, which hold no password.
TEST(DatabaseUp, AWrongPasswordGivesTheDatabaseDownAnswer) {
  auto& db = database->Server();
  auto settings = db.ServiceSettings();
  // Later entries win: no password file, so the wrong password in the variable counts.
  settings.insert(settings.end(),
                  {"TALVERO_DB_PASSWORD_FILE=", "TALVERO_DB_PASSWORD=wrong" + db.Password()});
  Service api(TALVERO_API_BINARY, settings);
  ASSERT_TRUE(api.Ready()) << api.Failure();
  Client client(api.Port());
  auto response = client.RoundTrip("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, downBody);
  // The answer is out a moment before its worker is done with the connection, which the stop
  // would count as a request in flight; once the service has closed it, nothing is.
  client.CloseWrite();
  ASSERT_TRUE(client.WaitClosed()) << client.Error();
  // Looked at once the process has ended: by then every print and log line is out.
  EXPECT_EQ(api.Program().Stop(), 0);
  EXPECT_EQ(api.Stdout(), "");
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  const std::regex log(stamp +
                       R"(database unreachable: Error 1045 \(28000\): Access denied for user )"
                       R"('hml'@'127\.0\.0\.1' \(using password: YES\)\n)" +
                       stamp + "shutdown: stopping; 0 requests in flight\n" + stamp +
                       "shutdown: done; 0 requests cut\n");
  EXPECT_TRUE(std::regex_match(api.Stderr(), log)) << api.Stderr();
}

// A database port that takes each connection and closes it at once: the service's check fails
// without waiting, and the count of connections taken tells whether the check ran.
class DatabaseStandIn {
 public:
  DatabaseStandIn() : fd_(tests::support::BindFreePort()) {
    ::listen(fd_, 16);
    accepting_ = std::thread([this] {
      for (;;) {
        int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0 && errno == EINTR) continue;
        if (connection < 0) return;  // the listener was shut down
        taken_.fetch_add(1);
        ::close(connection);
      }
    });
  }
  ~DatabaseStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
  }
  DatabaseStandIn(const DatabaseStandIn&) = delete;
  DatabaseStandIn& operator=(const DatabaseStandIn&) = delete;

  int Port() const { return tests::support::LocalPort(fd_); }
  // Connections taken so far. A connection is counted before it is closed, so once the service
  // has passed its check (which waits for that close), its connection is in the count.
  int Taken() const { return taken_.load(); }

 private:
  int fd_;
  std::atomic<int> taken_{0};
  std::thread accepting_;
};

// Every setting that can fail, at the moment of start-up it is checked today: those read before
// the database check end the start without a connection to the database, the others after it,
// and all before the port opens. The line on standard error is the whole output: the setting
// and what its value must be, never the value.
TEST(Settings, AValueThatDoesNotParseEndsTheStartNamingTheSettingNotItsValue) {
  const std::string seconds = "must be a positive whole number of seconds";
  const std::string fraction = "must be a positive number of seconds";
  const std::string bytes = "must be a positive whole number of bytes";
  const std::string count = "must be a whole number from 1 to 65536";
  const std::string port = "must be a port number from 0 to 65535";
  const std::string url = "must be an http:// or https:// address with a host";
  const std::string address = "must be host:port with a port number from 0 to 65535";
  const std::string workers = "must be a whole number from 1 to 65536";
  const std::string inFlight = "must be a whole number from 1 to 1048576";
  const struct {
    std::string name;
    std::string value;
    std::string problem;
    bool beforeDatabase;  // checked before the database check runs
  } cases[] = {
      {"TALVERO_SHUTDOWN_TIMEOUT", "0", seconds, true},
      {"TALVERO_SHUTDOWN_TIMEOUT", "2.5", seconds, true},
      {"TALVERO_SHUTDOWN_DELAY", "-5", "must be a whole number of seconds, 0 or more", true},
      {"TALVERO_SHUTDOWN_DELAY", "5s", "must be a whole number of seconds, 0 or more", true},
      {"TALVERO_STDOUT_TIMEOUT", "soon", fraction, true},
      {"TALVERO_STDOUT_TIMEOUT", "-0.5", fraction, true},
      {"TALVERO_DB_PORT", "33o6", port, true},
      {"TALVERO_DB_REQUIRED", "yes", "must be 1 or 0", true},
      {"TALVERO_DB_PASSWORD_FILE", "/nonexistent/talvero-db-password",
       "cannot read the file it names: No such file or directory", true},
      {"TALVERO_USER_DATA_URL", "ftp://user-data.example/", url, false},
      {"TALVERO_USER_DATA_URL", "http:///no-host", url, false},
      {"TALVERO_CURL_TIMEOUT", "abc", fraction, false},
      {"TALVERO_CURL_TIMEOUT", "-7.25", fraction, false},
      {"TALVERO_CURL_MAX_BODY", "abc", bytes, false},
      {"TALVERO_CURL_MAX_BODY", "12x7", bytes, false},
      {"TALVERO_CURL_MEMORY_BUDGET", "0", bytes, false},
      {"TALVERO_CURL_MEMORY_BUDGET", "256MiB", bytes, false},
      {"TALVERO_CURL_MAX_IDLE_PER_HOST", "0", count, false},
      {"TALVERO_CURL_MAX_IDLE_PER_HOST", "65537", count, false},
      {"TALVERO_CURL_MAX_IDLE", "1e3", count, false},
      {"TALVERO_PORT", "99999", port, false},
      {"TALVERO_READ_HEADER_TIMEOUT", "1m", seconds, false},
      {"TALVERO_IDLE_TIMEOUT", "-300", seconds, false},
      {"TALVERO_MAX_WORKERS", "0", workers, false},
      {"TALVERO_MAX_WORKERS", "1000000", workers, false},
      {"TALVERO_MAX_IN_FLIGHT", "-1", inFlight, false},
      {"TALVERO_MAX_IN_FLIGHT", "many", inFlight, false},
      {"TALVERO_ADMIN_ADDR", "127.0.0.1:65536", address, false},
      {"TALVERO_LOG_FORMAT", "json", "must be text or journal", true},
      {"TALVERO_LOG_FORMAT", "Journal", "must be text or journal", true},
      {"TALVERO_ACCESS_LOG", "yes", "must be 1 or 0", false},
      {"TALVERO_ACCESS_LOG", "2", "must be 1 or 0", false},
  };
  DatabaseStandIn database;
  for (const auto& c : cases) {
    const std::string label = c.name + "=" + c.value;
    const int taken = database.Taken();
    tests::support::Process api;
    // The case's own setting comes last, so that it wins over the defaults before it; port 0
    // in case a setting were taken after all, so that no fixed port is ever opened.
    ASSERT_EQ(api.Start(TALVERO_API_BINARY, {},
                        {"TALVERO_PORT=0", "TALVERO_HOST=127.0.0.1",
                         "TALVERO_DB_PORT=" + std::to_string(database.Port()), label})
                  .error(),
              "");
    ASSERT_TRUE(api.Wait(60s)) << label;
    EXPECT_EQ(api.ExitCode(), 1) << label;
    EXPECT_EQ(api.Stderr(), c.name + ": " + c.problem + "\n") << label;
    EXPECT_EQ(api.Stderr().find(c.value), std::string::npos) << "the value is shown: " << label;
    EXPECT_EQ(database.Taken() == taken, c.beforeDatabase)
        << label << ": the database check " << (c.beforeDatabase ? "ran" : "did not run");
  }
}

TEST(PortTaken, TheServiceLogsTheListenErrorAndExitsWithStatus1) {
  int holder = tests::support::BindFreePort("0.0.0.0");
  ASSERT_EQ(::listen(holder, 1), 0);
  std::string port = std::to_string(tests::support::LocalPort(holder));

  ClosedPort noDatabase;
  tests::support::Process api;
  ASSERT_EQ(api.Start(TALVERO_API_BINARY, {},
                      {"TALVERO_PORT=" + port, "TALVERO_HOST=127.0.0.1",
                       "TALVERO_DB_PORT=" + std::to_string(noDatabase.Port())})
                .error(),
            "");
  ASSERT_TRUE(api.Wait(60s));
  ::close(holder);
  EXPECT_EQ(api.ExitCode(), 1);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :)" + port +
                        ": bind: address already in use\n");
  EXPECT_TRUE(std::regex_match(api.Stderr(), line)) << api.Stderr();
}

}  // namespace
