// A scriptable HTTP/1.1 peer for tests, on a free loopback port: it records every request exactly
// as it arrived and answers each with a raw reply chosen by the test. It serves each connection on
// a thread of its own and keeps connections alive; its destructor stops and joins every thread.
// Its accessors may be called from any thread while it serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tests::support {

// One request as the peer read it.
struct Received {
  std::string requestLine;  // "POST /x HTTP/1.1"
  std::string method;
  std::string target;       // "/x?y", or the whole address when sent to a proxy
  std::string headerBlock;  // the header lines exactly as received, after the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;
  size_t connection = 0;  // 0-based number of the accepted connection that carried it

  // Every value of header `name`, compared without case.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value of header `name`, if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// What the peer does with one request.
struct Reply {
  enum class Then {
    Serve,  // keep the connection for the next request
    Close,  // close the connection (after `raw`, which may end mid-body)
    Reset,  // close with a TCP reset
    Hang,   // write `raw`, then neither answer nor close until the peer stops
  };
  std::string raw;  // bytes written as they are
  Then then = Then::Serve;
  // When set, runs on the connection's thread once `raw` is out, and `rest` is written when it
  // returns (before `then`): an answer that stops midway until the test lets it go on.
  std::function<void()> pause = {};
  std::string rest = {};
};

// A whole answer with its "Content-Length"; `headers` are added as given.
Reply Respond(int status, std::string_view body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {});
// A whole answer in chunked framing, `body` in one chunk; `headers` are added as given, and
// name the framing themselves ("Transfer-Encoding: chunked" or any other).
Reply RespondChunked(int status, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& headers);
// An answer with status `status` and "Location: location".
Reply Redirect(int status, std::string_view location);

class Peer {
 public:
  using Script = std::function<Reply(const Received& request)>;

  // Starts serving on `address` (a loopback address such as "127.0.0.1" or "::1"), port 0.
  // `script` runs on the connection threads, possibly at the same time.
  explicit Peer(Script script, std::string address = "127.0.0.1");
  // A peer that gives every request the same reply.
  explicit Peer(Reply always, std::string address = "127.0.0.1");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string HostPort() const;
  // "http://" + HostPort() + path.
  std::string Url(std::string_view path = "/") const;

  std::vector<Received> Requests() const;
  size_t Connections() const;
  // Waits until at least `count` requests have arrived; false when `timeout` passes first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until at most `count` connections are still open (the client closes the others);
  // false when `timeout` passes first.
  bool WaitForOpenConnections(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Client {
    int fd;
    std::thread thread;
    bool done = false;
  };

  void acceptLoop();
  void serve(Client* client, size_t number);
  bool readRequest(int fd, std::string* buffer, Received* out);
  void reapFinished();

  Script script_;
  std::string address_;
  int listener_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Received> requests_;
  size_t connections_ = 0;
  size_t open_ = 0;
  std::list<Client> clients_;
  std::thread acceptor_;
};

}  // namespace tests::support
