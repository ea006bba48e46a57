// The server's graceful stop, seen from outside: the lame duck ends each connection after its
// answer while the server still accepts; BeginDrain answers the connections queued on the
// listener, closes it, closes idle connections once idle for a second, and counts the requests
// in flight; Drain lets them finish, each answered with its connection's end, and cuts those
// still running when the grace period ends. Also the listening socket made elsewhere (ListenOn)
// and the search for one handed over at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/server.h"
#include "support/client.h"
#include "support/gate.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/server.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::server::Options;
using tests::support::Client;
using tests::support::Gate;
using tests::support::RunningServer;

// A path under /hold waits at the gate and then answers "held"; any other answers its path.
class Drain : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // A new server, with a gate of its own, that keeps an idle connection `drainIdleAfter` into
  // the drain. A case whose client sends on a kept connection after the drain began asks for a
  // minute, so that it does not depend on how fast the test thread runs.
  void Start(std::chrono::milliseconds drainIdleAfter = 1s) {
    Options options;
    options.readHeaderTimeout = 60s;
    options.idleTimeout = 60s;
    options.drainIdleAfter = drainIdleAfter;
    gate_ = std::make_unique<Gate>();
    server_ = std::make_unique<RunningServer>(
        [gate = gate_.get()](ResponseWriter& w, Request& r) {
          if (r.path.rfind("/hold", 0) == 0) {
            w.Write(gate->Pass() ? "held" : "gate timed out");
            return;
          }
          w.Write(r.path);
        },
        options);
    ASSERT_TRUE(server_->Ready()) << server_->Failure();
  }
  // The gate opens first, so that no handler holds the server's stop up.
  void Stop() {
    gate_->Open();
    server_.reset();
  }

  int Port() const { return server_->Port(); }
  platform::server::Server& Server() { return server_->Server(); }

  // Sends `request` to /hold on `client` and waits until its handler is inside the gate.
  void Hold(Client& client, const std::string& request, int inside = 1) {
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send(request)) << client.Error();
    ASSERT_TRUE(gate_->WaitInside(inside)) << "the handler never started";
  }
  // Makes sure every connection opened before this call has been accepted: the listener hands
  // connections over in the order they came, and this one has been answered. Then waits until
  // `inFlight` requests are. The probe asks for its connection's end: a kept one would be taken
  // by a worker again when the client leaves, and count as served while it is.
  void AcceptedSoFar(std::size_t inFlight = 0) {
    auto answer = tests::support::RoundTripOnce(
        Port(), "GET /probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "/probe");
    Settled(inFlight);
  }
  // Waits until `inFlight` requests are in flight: the worker that wrote an answer lets its
  // connection go a little later, which the client cannot see.
  void Settled(std::size_t inFlight = 0) {
    ASSERT_TRUE(tests::support::Eventually(
        [this, inFlight] { return Server().InFlight() == inFlight; }, 10s))
        << Server().InFlight() << " requests in flight";
  }

  std::unique_ptr<Gate> gate_;
  std::unique_ptr<RunningServer> server_;
};

// Drain on a thread of its own, as the process's main thread runs it while others look on.
std::future<std::size_t> drainAsync(platform::server::Server& server,
                                    std::chrono::milliseconds grace) {
  return std::async(std::launch::async, [&server, grace] { return server.Drain(grace); });
}

TEST_F(Drain, TheRequestInFlightGetsItsWholeAnswerAndItsConnectionEnds) {
  struct Case {
    const char* name;
    std::string request;
    std::string connection;  // the answer's Connection field
  };
  const Case cases[] = {
      {"HTTP/1.1", "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", "close"},
      // An HTTP/1.0 answer without "keep-alive" is the connection's last.
      {"HTTP/1.0 keep-alive", "GET /hold HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    Start();
    Client held(Port());
    Hold(held, c.request);
    EXPECT_EQ(Server().BeginDrain(), 1u);
    auto drained = drainAsync(Server(), 60s);
    gate_->Open();
    auto answer = held.Read();
    ASSERT_TRUE(answer) << held.Error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "held");
    EXPECT_EQ(answer->Header("Connection"), c.connection);
    EXPECT_TRUE(held.WaitClosed());
    EXPECT_EQ(held.Pending(), "");
    EXPECT_EQ(drained.get(), 0u) << "nothing was cut";
  }
}

TEST_F(Drain, IdleConnectionsCloseOnceIdleLongEnoughAndNewOnesAreRefused) {
  Stop();
  Start(10ms);
  Client idle(Port());
  auto first = idle.RoundTrip("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(first) << idle.Error();
  Settled();
  Client held(Port());
  Hold(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");

  EXPECT_EQ(Server().BeginDrain(), 1u) << "the idle connection carries no request";
  // While the held request still runs: the drain closed the idle connection without a word.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(idle.Pending(), "");
  Client late(Port());
  EXPECT_FALSE(late.Connected());
  EXPECT_NE(late.Error().find("Connection refused"), std::string::npos) << late.Error();
  EXPECT_EQ(Server().InFlight(), 1u);

  auto drained = drainAsync(Server(), 60s);
  gate_->Open();
  auto answer = held.Read();
  ASSERT_TRUE(answer) << held.Error();
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_EQ(drained.get(), 0u);
}

// The next request on a kept connection, sent after the drain began (within the time an idle
// connection is kept), is answered and ends the connection; so is each of a
// client that sends request after request on one connection all through the drain's start.
TEST_F(Drain, AKeptConnectionThatSendsAsTheDrainBeginsIsAnsweredNotCut) {
  Stop();
  Start(60s);
  Client kept(Port());
  auto first = kept.RoundTrip("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(first) << kept.Error();
  EXPECT_EQ(first->Header("Connection"), "");
  Settled();
  EXPECT_EQ(Server().BeginDrain(), 0u);
  auto next = kept.RoundTrip("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(next) << kept.Error();
  EXPECT_EQ(next->body, "/next");
  EXPECT_EQ(next->Header("Connection"), "close");
  EXPECT_TRUE(kept.WaitClosed());
  EXPECT_EQ(Server().Drain(60s), 0u);
}

TEST_F(Drain, AClientLoopingOnAKeptConnectionGetsConnectionCloseAndIsNeverCut) {
  Stop();
  Start(60s);
  constexpr int most = 100000;  // the loop's bound, far past the few the drain needs
  std::atomic<int> answered{0};
  std::string failure;
  std::string lastConnection;
  std::thread looping([&] {
    Client kept(Port());
    for (int i = 0; i < most; ++i) {
      auto answer = kept.RoundTrip("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n");
      if (!answer || answer->body != "/loop") {
        failure = "request " + std::to_string(i) + ": " + kept.Error();
        return;
      }
      answered.fetch_add(1);
      lastConnection = answer->Header("Connection");
      if (lastConnection == "close") {
        if (!kept.WaitClosed()) failure = "still open after Connection: close";
        return;
      }
    }
  });
  ASSERT_TRUE(tests::support::Eventually([&] { return answered.load() >= 3; }, 10s));
  Server().BeginDrain();
  looping.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(lastConnection, "close") << answered.load() << " answers";
  EXPECT_EQ(Server().Drain(60s), 0u);
}

TEST_F(Drain, TheEndOfTheGracePeriodCutsWhatStillRuns) {
  Client first(Port()), second(Port());
  Hold(first, "GET /hold/1 HTTP/1.1\r\nHost: x\r\n\r\n", 1);
  Hold(second, "GET /hold/2 HTTP/1.1\r\nHost: x\r\n\r\n", 2);
  EXPECT_EQ(Server().Drain(100ms), 2u);
  // Cut without an answer, while both handlers still wait at the gate.
  for (Client* c : {&first, &second}) {
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(c->Pending(), "");
  }
  EXPECT_EQ(gate_->Inside(), 2);
}

TEST_F(Drain, ARequestReceivedInPartIsWaitedFor) {
  Client partial(Port());
  ASSERT_TRUE(partial.Send("GET /part HTTP/1.1\r\nHo"));
  AcceptedSoFar(1);
  EXPECT_EQ(Server().BeginDrain(), 1u);
  auto drained = drainAsync(Server(), 60s);
  auto answer = partial.RoundTrip("st: x\r\n\r\n");
  ASSERT_TRUE(answer) << partial.Error();
  EXPECT_EQ(answer->body, "/part");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_EQ(drained.get(), 0u);
}

TEST_F(Drain, AFreshConnectionMayStillSendItsRequest) {
  Client fresh(Port());
  ASSERT_TRUE(fresh.Connected()) << fresh.Error();
  AcceptedSoFar();
  EXPECT_EQ(Server().BeginDrain(), 0u) << "no byte of a request has come";
  // Sent well within FreshGrace of the drain's start.
  auto answer = fresh.RoundTrip("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer) << fresh.Error();
  EXPECT_EQ(answer->body, "/fresh");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_EQ(Server().Drain(60s), 0u);
}

TEST_F(Drain, AFreshConnectionThatSendsNothingIsClosedAndNotCountedAsCut) {
  Client silent(Port());
  ASSERT_TRUE(silent.Connected()) << silent.Error();
  AcceptedSoFar();
  // Closed once FreshGrace has passed, long before the grace period.
  EXPECT_EQ(Server().Drain(600s), 0u);
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_EQ(silent.Pending(), "");
}

// Connections whose handshake is done but that wait in the listener's queue, not accepted yet,
// when the drain begins (no Serve runs here, so every one waits there), each with its request
// sent: each is taken in before the listener closes, rather than reset by its close, and its
// request is answered with the connection's end.
TEST(DrainQueue, TheConnectionsQueuedOnTheListenerAreAnsweredNotReset) {
  const int listening = tests::support::BindFreePort();
  ASSERT_EQ(::listen(listening, 64), 0);
  const int port = tests::support::LocalPort(listening);
  platform::server::Server server([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  ASSERT_TRUE(server.ListenOn(listening));
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 8; ++i) {
    queued.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(queued.back()->Connected()) << queued.back()->Error();
    ASSERT_TRUE(
        queued.back()->Send("GET /queued/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Counted as in flight unless a worker has answered it already.
  EXPECT_LE(server.BeginDrain(), queued.size());
  Client late(port);
  EXPECT_FALSE(late.Connected()) << "the listener is still open";
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    const std::string path = "/queued/" + std::to_string(i);
    auto answer = queued[i]->Read();
    ASSERT_TRUE(answer) << queued[i]->Error();
    EXPECT_EQ(answer->body, path);
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(queued[i]->WaitClosed());
  }
  EXPECT_EQ(server.Drain(60s), 0u);
}

// The lame duck: every answer ends its connection, a new connection is still accepted and
// answered, and an idle kept connection waits on as before; the drain follows.
TEST_F(Drain, TheLameDuckAnswersWithConnectionCloseAndStillAccepts) {
  Client idle(Port());
  ASSERT_TRUE(idle.RoundTrip("GET /before HTTP/1.1\r\nHost: x\r\n\r\n")) << idle.Error();
  Client kept(Port());
  ASSERT_TRUE(kept.RoundTrip("GET /before HTTP/1.1\r\nHost: x\r\n\r\n")) << kept.Error();
  Server().BeginLameDuck();
  Client fresh(Port());
  for (Client* client : {&kept, &fresh}) {
    auto answer = client->RoundTrip("GET /during HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answer) << client->Error();
    EXPECT_EQ(answer->body, "/during");
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(client->WaitClosed());
  }
  // An HTTP/1.0 client asking to keep its connection is told it ends.
  auto old =
      tests::support::RoundTripOnce(Port(), "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Header("Connection"), "");
  EXPECT_FALSE(idle.WaitClosed(0ms)) << "the lame duck closed an idle connection";
  EXPECT_EQ(Server().Drain(60s), 0u);
  EXPECT_TRUE(idle.WaitClosed());
}

// A listening socket made by the test, and sockets of other kinds.
TEST(ListenOn, ServesOnAListeningTcpSocketAndRefusesOtherKinds) {
  const int listening = tests::support::BindFreePort();
  ASSERT_EQ(::listen(listening, 16), 0);
  const int port = tests::support::LocalPort(listening);
  {
    platform::server::Server server([](ResponseWriter& w, Request& r) { w.Write(r.path); });
    const platform::result::Status listened = server.ListenOn(listening);
    ASSERT_TRUE(listened) << listened.error();
    EXPECT_EQ(server.Port(), port);
    EXPECT_EQ(server.Address(), "127.0.0.1:" + std::to_string(port));
    platform::result::Status served = platform::result::Fail("not served");
    std::thread serving([&] { served = server.Serve(); });
    auto answer = tests::support::RoundTripOnce(port, "GET /on HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answer && answer->body == "/on");
    EXPECT_EQ(server.Drain(10s), 0u);
    serving.join();
    EXPECT_TRUE(served) << served.error();
  }

  struct Case {
    const char* name;
    int fd;
    std::string error;
  };
  const int bound = tests::support::BindFreePort();
  const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const Case cases[] = {
      {"bound, not listening", bound,
       "listen tcp: descriptor " + std::to_string(bound) + " is a TCP socket that does not listen"},
      {"datagram", datagram,
       "listen tcp: descriptor " + std::to_string(datagram) + " is not a TCP socket"},
      {"pipe", pipeFds[0],
       "listen tcp: descriptor " + std::to_string(pipeFds[0]) + " is not a socket"},
  };
  for (const Case& c : cases) {
    platform::server::Server server([](ResponseWriter&, Request&) {});
    const platform::result::Status listened = server.ListenOn(c.fd);
    EXPECT_FALSE(listened) << c.name;
    EXPECT_EQ(listened.error(), c.error) << c.name;
  }
  for (int fd : {bound, datagram, pipeFds[0], pipeFds[1]}) ::close(fd);
}

// The variables of socket activation, other than a real descriptor 3 (the end-to-end tests hand
// over real ones): each leaves the environment, and only a count for this process counts.
TEST(ActivatedSocket, TakesTheVariablesOutAndHeedsOnlyACountForThisProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* fds;
    std::string pid;
    std::string error;  // "" when nothing was handed over
  };
  const Case cases[] = {
      {"1", std::to_string(::getpid() + 1), ""},
      {"1", "not-a-pid", ""},
      {"0", self, ""},
      {"2", self,
       "socket activation: 2 descriptors handed over; only one listening TCP socket "
       "is supported"},
      {"one", self, "socket activation: LISTEN_FDS is not a number of descriptors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fds) + " for " + c.pid);
    ::setenv("LISTEN_FDS", c.fds, 1);
    ::setenv("LISTEN_PID", c.pid.c_str(), 1);
    ::setenv("LISTEN_FDNAMES", "web", 1);
    auto found = platform::server::ActivatedSocket();
    EXPECT_EQ(found.error(), c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(found);
      EXPECT_FALSE(found->has_value());
    }
    for (const char* name : {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
  }
  auto none = platform::server::ActivatedSocket();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace

// Descriptor numbers need not come in order: other pools and outbound calls take numbers too.
// A connection accepted on a high descriptor, alone or beside one accepted later on a low one,
// is still found by the drain, which closes both idle ones.
TEST(SparseDescriptors, TheDrainFindsEveryConnectionHoweverFarApartTheirNumbers) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 4096) GTEST_SKIP() << "the hard limit of open files is below 4096";
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  for (const bool alsoLow : {false, true}) {
    SCOPED_TRACE(alsoLow ? "a high and a low descriptor" : "a high descriptor alone");
    RunningServer server([](ResponseWriter& w, Request& r) { w.Write(r.path); });
    ASSERT_TRUE(server.Ready()) << server.Failure();
    // The low numbers are held while the first connection is accepted, so it gets a high one.
    std::vector<int> held;
    while (held.size() < 2100) held.push_back(::dup(STDERR_FILENO));
    ASSERT_GE(held.back(), 2048);
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(std::make_unique<Client>(server.Port()));
    for (int fd : held) ::close(fd);
    if (alsoLow) clients.push_back(std::make_unique<Client>(server.Port()));
    for (auto& client : clients) {
      auto answer = client->RoundTrip("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(answer) << client->Error();
      EXPECT_EQ(answer->body, "/kept");
    }
    server.Server().BeginDrain();
    for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(10s));
    EXPECT_EQ(server.Server().Drain(5s), 0u);
  }
}

// What one client of a stream of new connections saw of one connection.
enum class Outcome { answered, notConnected, cut };

// Connects to 127.0.0.1:`port` and, once connected, sends one request and reads its answer to
// the end. A connect still under way when `stop` is set is given up: it sent nothing.
Outcome connectAndAsk(int port, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd writable{fd, POLLOUT, 0};
  while (::poll(&writable, 1, 10) == 0 && !stop.load()) {
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if ((writable.revents & POLLOUT) == 0 || error != 0) {
    ::close(fd);
    return Outcome::notConnected;
  }
  const std::string request = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answer;
  bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  char buffer[4096];
  pollfd readable{fd, POLLIN, 0};
  while (sent && ::poll(&readable, 1, 10000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.find("\r\n\r\n/stream") != std::string::npos) break;
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("\r\n\r\n/stream") != std::string::npos
             ? Outcome::answered
             : Outcome::cut;
}

// Clients open new connections as fast as they can and send at once while the drain closes a
// listener the server bound itself: each is answered or never connects; none is cut after it
// sent. Handshakes keep completing up to the close, so without care one that completes between
// the drain's last accept and the close is reset; the window is short, hence several rounds.
TEST(DrainQueue, ANewConnectionAsTheListenerClosesIsAnsweredOrNeverConnects) {
  constexpr int rounds = 10;
  constexpr int clients = 4;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunningServer server([](ResponseWriter& w, Request& r) { w.Write(r.path); });
    ASSERT_TRUE(server.Ready()) << server.Failure();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> cut{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          const Outcome seen = connectAndAsk(server.Port(), stop);
          if (seen == Outcome::answered) ++answered;
          if (seen == Outcome::cut) ++cut;
        }
      });
    }
    // The stream is under way once some connections were answered.
    EXPECT_TRUE(tests::support::Eventually([&] { return answered.load() >= 200; }, 10s));
    EXPECT_EQ(server.Server().Drain(10s), 0u);
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cut.load(), 0) << "of " << answered.load() << " answered";
  }
}
