// Loopback plumbing shared by the benchmark suite's load client and slow peer: a monotonic
// clock, socket set-up, the open-file limit, command-line flags and a small reader of HTTP/1.1
// messages. Nothing here holds state of its own; every function is safe to call from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

// Milliseconds from `start` to now.
double MillisSince(Clock::time_point start);

// Raises the soft open-file limit (and the hard one too, where allowed) to at least `files`;
// returns the soft limit then in force.
rlim_t RaiseOpenFiles(rlim_t files);

// The IPv4 loopback address 127.0.0.1:port.
sockaddr_in LoopbackAddress(int port);

// A non-blocking TCP socket with TCP_NODELAY whose connect to 127.0.0.1:port has been started;
// -1 when the socket could not be made or the connect failed at once.
int StartConnect(int port);

// Connects to 127.0.0.1:port, waiting until `deadline`; the socket stays non-blocking. -1 on
// failure or time-out.
int Connect(int port, Clock::time_point deadline);

// A whole response read from the start of a buffer.
struct Response {
  int status = 0;
  std::string body;
};

// Reads one whole response from the start of `data`. Returns the bytes it takes up, 0 while it
// is incomplete, -1 when it is malformed or has no length (Content-Length or chunked).
long ReadResponse(std::string_view data, Response& out);

// Reads one whole request from the start of `data`: its method and target. Returns the bytes
// it takes up (header and Content-Length body), 0 while incomplete, -1 when malformed.
struct Request {
  std::string method;
  std::string target;
};
long ReadRequest(std::string_view data, Request& out);

// Sends `request` on the non-blocking socket `fd` and reads one response into `out`, all
// before `deadline`. False on a socket error, a close, a malformed answer or the time-out.
bool RoundTrip(int fd, std::string_view request, Response& out, Clock::time_point deadline);

// "GET <target> HTTP/1.1" for 127.0.0.1 with the extra header lines in `headers` (each ending
// in CRLF).
std::string GetRequest(std::string_view target, std::string_view headers = "");

// Command-line flags of the form "--name value", from argv[first] on. A flag not in `known`, a
// missing value or a bad number ends the program with the usage text.
class Flags {
 public:
  Flags(int argc, char** argv, int first, std::initializer_list<std::string_view> known,
        std::string usage);
  // The flag's value, or `fallback` when it was not given.
  std::string Text(const std::string& name, const std::string& fallback) const;
  // The flag's value as a whole number from `min` to `max`, or `fallback`.
  long Number(const std::string& name, long fallback, long min, long max) const;

 private:
  [[noreturn]] void fail(const std::string& why) const;
  std::map<std::string, std::string> values_;
  std::string usage_;
};

}  // namespace bench
