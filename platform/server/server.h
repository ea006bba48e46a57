// The HTTP/1.1 server: the requests of a connection are served one after another, each by a
// worker thread taken only while the request is read, handled and answered; between requests
// a connection holds no thread. A Server owns its listener, connections and threads; Shutdown
// (or the destructor) closes them all and joins the threads. Listen and Serve are called from
// one thread; Shutdown may be called from any.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/result/result.h"

namespace platform::server {

struct Options {
  // Time allowed for receiving a whole request header, from its first byte.
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(60);
  // Time an idle keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  // Time the peer has to take each piece of an answer once its sending has begun. A peer that
  // reads too slowly, or not at all, loses the connection instead of holding a worker for ever.
  std::chrono::milliseconds writeTimeout = std::chrono::minutes(5);
  // Largest request header block accepted; a larger one is answered 431.
  std::size_t maxHeaderBytes = 1 << 20;
  // Time a spare worker, started beside one that blocked, stays once it is not needed, ready to
  // be called back, before it ends.
  std::chrono::milliseconds spareIdleTimeout = std::chrono::seconds(10);
  // Whether the server's requests, connections and worker threads are counted in the process's
  // metrics (platform/metrics). The admin listener's are not, so that reading them moves none.
  bool counted = true;
  // How many epoll sets, each with a standing worker, the server keeps; 0 for one per core the
  // process may use. A listener with little traffic needs one.
  unsigned standingWorkers = 0;
};

class Server {
 public:
  // `handler` answers every request; an empty one means the default multiplexer.
  explicit Server(http::Handler handler = {}, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on `address` (":8081" for every address of the host, or
  // "127.0.0.1:0" for a free loopback port). Returns "" on success, else the error text in
  // the form "listen tcp :8081: bind: address already in use".
  std::string Listen(std::string_view address);
  // The port the listener is bound to, once Listen has succeeded.
  int Port() const;
  // Accepts and serves until Shutdown or a permanent accept failure; returns the error text
  // ("" after Shutdown).
  std::string Serve();
  // Stops accepting, closes every open connection and joins the connection threads.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Marks the calling thread, while the scope lives, as waiting on something other than its own
// connection (an outbound call, say). On a server's worker this hands its share of the cores
// on: if no other worker waits for events, one is started at once, so that other connections
// are never held up behind the wait. Elsewhere it does nothing.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  void* pool_;
};

// Raises the process's soft limit of open descriptors to its hard limit, so that as many
// connections fit as the system allows.
result::Status RaiseOpenFileLimit();

// Listens on `address` and serves with the default multiplexer; returns only on failure,
// with the error text.
std::string ListenAndServe(std::string_view address, Options options = {});

}  // namespace platform::server
