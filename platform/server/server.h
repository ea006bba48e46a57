/// \file
/// The HTTP/1.1 server: the requests of a connection are served one after another, each by a
/// worker thread taken only while the request is read, handled and answered; between requests
/// a connection holds no thread. A Server owns its listener, connections and threads; Shutdown
/// (or the destructor) closes them all and joins the threads. Listen (or ListenOn) and Serve are
/// called from one thread; Shutdown, BeginLameDuck, BeginDrain, Drain and InFlight may be called
/// from any.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/result/result.h"

namespace platform::server {

/// What a server tells of one request once it is over (Options::answered).
struct Answered {
  std::string_view method;      ///< as the request line gave it
  std::string_view path;        ///< the decoded path, without the query; outside input, any bytes
  int status = 0;               ///< the answer's status; 0 when the connection closed unanswered
  std::uint64_t bodyBytes = 0;  ///< the body bytes of the answer sent, framing left out
  std::chrono::nanoseconds duration{};  ///< from the whole header to the end of the answer
};

/// How a server serves: its time limits, its bound on a request header, its worker threads and
/// their bound, its bound on requests in flight and whether it is counted in the metrics.
struct Options {
  /// Time allowed for receiving a whole request header, from its first byte.
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(60);
  /// Time an idle keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  /// While draining, an idle keep-alive connection is closed only once it has waited this long
  /// since its last answer with nothing arrived: a client that sends its next request at once,
  /// before it could read that the server stops, gets it answered with "Connection: close"
  /// instead of losing it to a close that crosses it.
  std::chrono::milliseconds drainIdleAfter = std::chrono::seconds(1);
  /// Time the peer has to take each piece of an answer once its sending has begun. A peer that
  /// reads too slowly, or not at all, loses the connection instead of holding a worker for ever.
  std::chrono::milliseconds writeTimeout = std::chrono::minutes(5);
  /// Largest request header block accepted; a larger one is answered 431.
  std::size_t maxHeaderBytes = 1 << 20;
  /// Time a spare worker, started beside one that blocked, stays once it is not needed, ready to
  /// be called back, before it ends.
  std::chrono::milliseconds spareIdleTimeout = std::chrono::seconds(10);
  /// Whether the server's requests, connections and worker threads are counted in the process's
  /// metrics (platform/metrics). The admin listener's are not, so that reading them moves none.
  bool counted = true;
  /// How many epoll sets, each with a standing worker, the server keeps; 0 for one per core the
  /// process may use. A listener with little traffic needs one. Never more than maxWorkers.
  unsigned standingWorkers = 0;
  /// Most worker threads the server runs at once, spares included; 0 for no bound. At the bound
  /// no thread is started: a request waits in its connection until a worker of its epoll set is
  /// free, as it does when the system refuses a thread. With fewer than the standing workers,
  /// the server keeps that many epoll sets instead. The default leaves room under a service
  /// manager's usual task limit for the process's other threads.
  std::size_t maxWorkers = 512;
  /// Most requests handled at once; 0 for no bound. Past it a new request is not given to the
  /// handler: it is answered at once by `overloaded`, with "Retry-After: 1" and
  /// "Connection: close" set, and its connection ends.
  std::size_t maxInFlight = 0;
  /// Writes the answer to a request past maxInFlight, status 503 with a body of the
  /// application's; when null, the plain-text error reply "Service Unavailable" with 503.
  void (*overloaded)(http::ResponseWriter& w, http::Request& r) = nullptr;
  /// Told of every request once its answer has been sent, or its connection closed unanswered
  /// after its handler failed: on the thread that served it, the one its handler ran on, right
  /// after. Null for none, which costs a request one check.
  void (*answered)(const Answered& request) = nullptr;
};

/// One HTTP server: its listener, its connections and the worker threads that serve them.
class Server {
 public:
  /// `handler` answers every request. An empty handler is a fault (std::invalid_argument): a
  /// server dispatches to no multiplexer of its own accord.
  explicit Server(http::Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the listener on `address` (":8081" for every address of the host, or
  /// "127.0.0.1:0" for a free loopback port). Fails with a message in the form
  /// "listen tcp :8081: bind: address already in use".
  result::Status Listen(std::string_view address);
  /// Serves on `fd`, a listening TCP socket made elsewhere (one handed over at start, see
  /// ActivatedSocket), instead of opening one; the server owns the descriptor from then on and
  /// makes it non-blocking and close-on-exec. Fails with a message in the form
  /// "listen tcp: descriptor 3 is not a socket".
  result::Status ListenOn(int fd);
  /// The port the listener is bound to, once Listen has succeeded.
  int Port() const;
  /// The listener as the log shows it, "[::]:8081" or "127.0.0.1:8081", once it is open.
  const std::string& Address() const;
  /// Accepts and serves until Shutdown, BeginDrain or a permanent accept failure. Succeeds when
  /// Shutdown or BeginDrain ended it; fails with the accept failure's message, or when no
  /// Listen has succeeded.
  result::Status Serve();
  /// Stops accepting, closes every open connection and joins the connection threads.
  void Shutdown();

  /// The graceful stop's optional first step, the lame duck: from now on every answer carries
  /// "Connection: close" and ends its connection, while the server goes on accepting and serving
  /// as before. Clients so move to other instances one finished request at a time, while the
  /// load balancer learns that this one stops. BeginDrain follows.
  void BeginLameDuck();
  /// The graceful stop, in two steps. BeginDrain stops accepting at once: the connections
  /// already in the listener's queue are accepted, then the listener is closed before it returns
  /// (a socket handed over stays open in whoever handed it over), and Serve returns a success.
  /// Every answer from now on carries "Connection: close" and ends its connection. An idle
  /// keep-alive connection is closed once it has waited a second since its last answer with
  /// nothing arrived; a request that arrives before then is answered. A connection
  /// accepted that has not sent a byte yet has FreshGrace more to begin its request. Returns the
  /// requests in flight: being served, received in part, or arrived and not taken yet. A later
  /// call only counts.
  std::size_t BeginDrain();
  /// Waits until every connection has closed, or until `grace` has passed since BeginDrain
  /// (which it calls first when nobody did); then closes every connection still open. Returns
  /// the requests cut that way. Their handlers may still be running: after a drain that cut,
  /// the process is to exit without destroying the server, whose destructor would wait for them.
  std::size_t Drain(std::chrono::milliseconds grace);
  /// The requests in flight now, counted as BeginDrain counts them.
  std::size_t InFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// How long a draining server waits for the first byte of a request on a connection that it
/// accepted before the drain and that has sent nothing yet: the client's request is most likely
/// on its way, and a connection closed unanswered under it would fail it.
inline constexpr std::chrono::seconds FreshGrace(1);

/// Marks the calling thread, while the scope lives, as waiting on something other than its own
/// connection (an outbound call, say). On a server's worker this hands its share of the cores
/// on: if no other worker waits for events, one is started at once, so that other connections
/// are never held up behind the wait. Elsewhere it does nothing.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  void* pool_;
};

/// The listening socket handed over by the service manager that started the process (socket
/// activation): LISTEN_PID naming this process and LISTEN_FDS=1 hand over descriptor 3. Checks
/// that it is a listening TCP stream socket (IPv4 or IPv6) and makes it close-on-exec; LISTEN_FDS,
/// LISTEN_PID and LISTEN_FDNAMES leave the environment whether they were meant for this process
/// or not, so that no child takes them for its own; so it is called at start, before other
/// threads read the environment. nullopt when nothing was handed over; a failure for more than
/// one descriptor, a malformed count or a descriptor of another kind.
result::Result<std::optional<int>> ActivatedSocket();

/// Raises the process's soft limit of open descriptors to its hard limit, so that as many
/// connections fit as the system allows.
result::Status RaiseOpenFileLimit();

/// Listens on `address` and serves with the default multiplexer; returns only on failure,
/// with the failure's message (the message of Listen or Serve).
std::string ListenAndServe(std::string_view address, Options options = {});

}  // namespace platform::server
