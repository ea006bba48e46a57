// A raw-socket HTTP/1.1 client for end-to-end tests: sends bytes exactly as given and reads
// responses exactly as they arrive, each read bounded by a deadline. One Client is one TCP
// connection, used by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tests::support {

// One response as read off the wire.
struct Response {
  std::string proto;                                         // "HTTP/1.1"
  int status = 0;                                            // 200
  std::string reason;                                        // "OK"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;  // de-chunked when the response was chunked
  std::string raw;   // every byte of the response, status line to body end

  // The first value of `name` (compared without case), "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The header field names in arrival order.
  std::vector<std::string> Names() const;
};

// The raw response with its Date value replaced by "<date>", after checking that the value has
// the IMF-fixdate form ("Sun, 20 Dec 2026 22:40:43 GMT"): the whole answer can then be compared
// byte for byte.
std::string WithoutDate(const Response& response);

class Client {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout defaultTimeout{10000};

  // Connects to `host` ("127.0.0.1" or "::1") on `port`; see Connected and Error.
  explicit Client(int port, std::string host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // The client's own port, as the server sees it in the peer address.
  int LocalPort() const;
  // What went wrong with the last operation, "" when nothing did.
  const std::string& Error() const { return error_; }

  // Sends all of `bytes`; false when the connection refused them.
  bool Send(std::string_view bytes);
  // Sends as much of `bytes` as the connection takes without waiting; the count sent.
  std::size_t SendAvailable(std::string_view bytes);
  // Reads one response. For an answer to HEAD pass `head`, as no body follows its header.
  // A response with neither Content-Length nor chunking ends where the connection ends.
  std::optional<Response> Read(bool head = false, Timeout timeout = defaultTimeout);
  // Sends `request` and reads its response.
  std::optional<Response> RoundTrip(std::string_view request, bool head = false,
                                    Timeout timeout = defaultTimeout);
  // Waits until the server ends the connection (end of stream or reset); bytes that arrive
  // meanwhile are kept, see Pending. False when the connection stays open for `timeout`.
  bool WaitClosed(Timeout timeout = defaultTimeout);
  // Bytes received and not yet taken by Read.
  const std::string& Pending() const { return buffer_; }
  // Half-closes: the server sees the end of the request stream.
  void CloseWrite();

 private:
  enum class Fill { data, closed, timeout };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;   // the server ended the connection
  std::string closedBy_;  // the error that ended it, "" for an end of stream
  std::string buffer_;
  std::string error_;
};

// Sends `request` to 127.0.0.1:`port` on a connection of its own and reads its response.
std::optional<Response> RoundTripOnce(int port, std::string_view request, bool head = false);

}  // namespace tests::support
