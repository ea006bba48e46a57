// The process-wide client under the helper: libcurl set up once, and the pool of idle
// connections. Each pooled connection is held by the one libcurl easy handle that opened it,
// so that the pool, not libcurl, decides how many stay open per host and in all. Private to
// package curl; the pool locks inside and is safe to use from many threads, while a handle taken
// from it belongs to one call until it is given back.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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
  // callbacks again; to be called before each transfer.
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

class Pool {
 public:
  static constexpr size_t idlePerHost = 2;
  static constexpr size_t idleTotal = 100;
  static constexpr std::chrono::seconds idleTimeout{90};

  // The one pool of the process; libcurl is initialised with it.
  static Pool& Get();

  // The most recently used idle connection for `key`, or a fresh handle without one.
  std::unique_ptr<Connection> Take(const std::string& key);
  // Keeps `c`, whose connection is open and idle, for `key` when the limits allow; otherwise
  // closes it. The oldest idle connection makes room when the pool as a whole is full.
  void Give(const std::string& key, std::unique_ptr<Connection> c);

  ~Pool();

 private:
  Pool();
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace src::lib::curl
