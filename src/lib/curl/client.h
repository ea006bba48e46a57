// The process-wide client under the helper: libcurl set up once, and the pool of idle
// connections (the process's one, or one with bounds of its own for a test). Each pooled connection
// is held by the one libcurl easy handle that opened it, so that the pool, not libcurl, decides how
// many stay open per host and in all. Private to package curl; the pool locks inside and is safe to
// use from many threads, while a handle taken from it belongs to one call until it is given back.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/result/result.h"
#include "src/lib/curl/curl.h"

namespace src::lib::curl {

// One easy handle and the state its socket callbacks need, which must outlive any one call.
class Connection {
 public:
  explicit Connection(CURLSH* share);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  CURL* Handle() const { return handle_; }

  // Clears every option of the last transfer (the connection itself stays) and sets the socket
  // callbacks again: done when the handle is made and when it goes back to the pool, so that
  // each transfer starts from a reset handle.
  void Reset();
  // Sockets opened by the current transfer and still open.
  const std::vector<curl_socket_t>& OpenedNow() const { return openedNow_; }
  // The errno of the current transfer's last socket that could not be opened; 0 for none.
  int OpenFailure() const { return openFailure_; }

 private:
  static curl_socket_t open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close(void* self, curl_socket_t socket);

  CURL* handle_;
  std::vector<curl_socket_t> openedNow_;
  int openFailure_ = 0;
};

// How many idle connections a pool keeps: per host (scheme, host, port and proxy) and in all.
struct PoolBounds {
  size_t perHost = 0;
  size_t total = 0;
};

// The bounds that MaxIdlePerHost and MaxIdle set, or the failure of the first that does not
// parse.
platform::result::Result<PoolBounds> readPoolBounds();

class Pool {
 public:
  static constexpr std::chrono::seconds idleTimeout{90};

  // A pool that keeps at most `bounds` idle connections; libcurl is initialised with the first.
  explicit Pool(PoolBounds bounds);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The one pool of the process, made at its first use with the bounds that the settings give
  // then. Fails with the line of a setting that does not parse; the pool is then made at a later
  // use.
  static platform::result::Result<Pool*> Get();

  // The most recently used idle connection for `key`, or a fresh handle without one.
  std::unique_ptr<Connection> Take(const std::string& key);
  // Keeps `c`, whose connection is open and idle, for `key` when the limits allow; otherwise
  // closes it. The oldest idle connection makes room when the pool as a whole is full.
  void Give(const std::string& key, std::unique_ptr<Connection> c);

 private:
  class State;
  std::unique_ptr<State> state_;
};

// As Curl(input), through `pool` rather than the process's: for a caller that needs a pool with
// bounds of its own, such as a test.
std::pair<std::string, std::string> curlThrough(Pool& pool, const Request& input);

}  // namespace src::lib::curl
