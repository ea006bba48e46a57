// The life of one connection between waits: read what arrived, run the handler for each whole
// request, answer, and again while the connection may be kept.
#include "platform/server/conn.h"

#include <execinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "platform/log/log.h"
#include "platform/server/counters.h"
#include "platform/server/request.h"
#include "platform/server/response.h"
#include "platform/text/text.h"

namespace platform::server::detail {

namespace {

// Waits until `fd` is ready for `events` or `deadline` passes; false on time-out.
bool waitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    // A real wait (a slow body, a full send buffer): other connections go on meanwhile.
    BlockingScope waiting;
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next read or write report it
  }
}

// "mangled+0x12" inside a backtrace_symbols line, made readable.
std::string demangleLine(const char* line) {
  std::string text(line);
  std::size_t open = text.find('(');
  std::size_t plus = text.find('+', open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  text.replace(open + 1, mangled.size(), platform::text::Demangle(mangled));
  return text;
}

// The serving thread's stack, at most 64 KiB of it.
std::string stackTrace() {
  constexpr std::size_t maxTrace = 64 << 10;
  void* frames[128];
  int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; symbols != nullptr && i < count && trace.size() < maxTrace; ++i) {
    trace += demangleLine(symbols[i]);
    trace += '\n';
  }
  std::free(symbols);
  if (trace.size() > maxTrace) trace.resize(maxTrace);
  return trace;
}

// Whether `failure` tells of the process's own limits (no thread to be had, no descriptor
// left) rather than of a fault in the code that threw it.
bool ownLimit(const std::exception& failure) {
  const auto* system = dynamic_cast<const std::system_error*>(&failure);
  if (system == nullptr) return false;
  const std::error_code code = system->code();
  return code == std::errc::resource_unavailable_try_again ||
         code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
}

// The failure line of a request whose handler threw; a stack trace follows unless the cause is
// the process's own limits, where it would only repeat itself for every request.
void logPanic(const Conn& conn, std::string_view failure, bool withTrace) {
  std::string line = "http: panic serving " + conn.RemoteAddr() + ": " + std::string(failure);
  if (withTrace) line += "\n" + stackTrace();
  log::Print(log::Priority::error, line);
}

// Runs `serve`; false when it threw, which is logged, and the connection is to be dropped
// unanswered.
template <class Serve>
bool guarded(const Conn& conn, Serve serve) {
  try {
    serve();
    return true;
  } catch (const std::exception& e) {
    logPanic(conn, e.what(), !ownLimit(e));
  } catch (...) {
    logPanic(conn, "unknown exception", true);
  }
  return false;
}

// "OPTIONS *" asks about the server itself: nothing to say but an empty 200.
void serveOptionsStar(Response& w, Exchange& exchange) {
  constexpr std::size_t maxBody = 4 << 10;
  w.Header().Set("Content-Length", "0");
  if (exchange.contentLength == 0) return;
  char buffer[4096];
  std::size_t total = 0;
  while (total <= maxBody) {
    const auto n = exchange.body->Read(buffer, sizeof buffer);
    if (!n.ok() || *n == 0) return;
    total += *n;
  }
  w.RequestTooLarge();
}

// Runs the handler; false when it failed and the connection is to be dropped unanswered.
bool runHandler(Conn& conn, const http::Handler& handler, Response& w, Exchange& exchange) {
  http::Request& r = exchange.request;
  return guarded(conn, [&] {
    if (r.target == "*" && r.method == "OPTIONS") {
      serveOptionsStar(w, exchange);
    } else {
      handler(w, r);
    }
  });
}

// A request's place among those the handler runs at once, while options.maxInFlight bounds
// them: taken as the request comes and given back once it is answered; none past the bound.
class Admission {
 public:
  Admission(Handling& handling, std::size_t bound) : handling_(bound > 0 ? &handling : nullptr) {
    if (handling_ != nullptr && handling_->fetch_add(1, std::memory_order_relaxed) >= bound) {
      handling_->fetch_sub(1, std::memory_order_relaxed);
      handling_ = nullptr;
      admitted_ = false;
    }
  }
  ~Admission() {
    if (handling_ != nullptr) handling_->fetch_sub(1, std::memory_order_relaxed);
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  bool Admitted() const { return admitted_; }

 private:
  Handling* handling_;
  bool admitted_ = true;
};

// The answer to a request past options.maxInFlight, at once instead of the handler's: the
// client is to come back a second later, on a connection of its own. False as runHandler.
bool answerOverloaded(Conn& conn, Response& w, Exchange& exchange, const Options& options) {
  CountShed(options);
  w.Header().Set("Retry-After", "1");
  w.Header().Set("Connection", "close");
  if (options.overloaded == nullptr) {
    http::Error(w, "Service Unavailable", 503);
    return true;
  }
  return guarded(conn, [&] { options.overloaded(w, exchange.request); });
}

}  // namespace

void Conn::Open(int fd, std::string remoteAddr, Clock::time_point accepted,
                std::chrono::milliseconds writeTimeout, const std::atomic<bool>& stopping) {
  fd_ = fd;
  stopping_ = &stopping;
  remoteAddr_ = std::move(remoteAddr);
  writeTimeout_ = writeTimeout;
  writeFailed_ = false;
  drained_ = false;
  in.clear();
  scan = {};
  phase = Phase::header;
  since = accepted;
  afterPost = false;
}

void Conn::Reset() {
  fd_ = -1;
  std::string().swap(in);
  std::string().swap(remoteAddr_);
}

ReadStatus Conn::ReadSome(Deadline deadline) {
  // One buffer per thread: a waiting connection holds only the bytes it has received.
  thread_local char buffer[16 << 10];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A read that did not fill the buffer took all the socket held: what comes next is a new
    // arrival, which the pool hears of.
    drained_ = n < static_cast<ssize_t>(sizeof buffer);
    if (n > 0) {
      if (phase == Phase::idle) {
        phase = Phase::header;  // the next request's header time starts with its first byte
        since = Clock::now();
      }
      in.append(buffer, static_cast<std::size_t>(n));
      return ReadStatus::data;
    }
    if (n == 0) return ReadStatus::eof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::failed;
    if (!waitReady(fd_, POLLIN, deadline)) return ReadStatus::timeout;
  }
}

bool Conn::WriteAll(std::string_view data) {
  const Clock::time_point deadline = Clock::now() + writeTimeout_;
  while (!writeFailed_ && !data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A peer that does not take the piece in time is treated as gone: the rest is dropped.
      if (!waitReady(fd_, POLLOUT, deadline)) writeFailed_ = true;
    } else if (errno != EINTR) {
      writeFailed_ = true;
    }
  }
  return !writeFailed_;
}

void Conn::CloseWrite() {
  ::shutdown(fd_, SHUT_WR);
  phase = Phase::linger;
  since = Clock::now();
}

bool HasArrived(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

bool Conn::DiscardArrived() {
  for (;;) {
    ReadStatus status = ReadNow();
    in.clear();
    if (status != ReadStatus::data) return status == ReadStatus::timeout;
  }
}

namespace {

// Tells options.answered, when set, of the request of `exchange` once it is over.
class AnswerReport {
 public:
  AnswerReport(const Options& options, const Exchange& exchange)
      : options_(options), exchange_(exchange) {
    if (options_.answered != nullptr) start_ = Clock::now();
  }
  void Tell(int status, std::uint64_t bodyBytes) const {
    if (options_.answered == nullptr) return;
    const http::Request& r = exchange_.request;
    options_.answered({r.method, r.path, status, bodyBytes, Clock::now() - start_});
  }

 private:
  const Options& options_;
  const Exchange& exchange_;
  Clock::time_point start_{};
};

// Serves one request whose header has been read; false when the connection is to be closed.
bool serveOne(Conn& conn, const http::Handler& handler, Exchange& exchange, const Options& options,
              Handling& handling) {
  conn.afterPost = exchange.request.method == "POST";
  RequestCount counted(options, exchange.request.method);
  const AnswerReport report(options, exchange);
  Response w(conn, exchange);
  const Admission admission(handling, options.maxInFlight);
  bool served = true;
  if (exchange.expectationFailed) {
    w.Header().Set("Connection", "close");
    w.WriteHeader(417);
  } else if (!admission.Admitted()) {
    served = answerOverloaded(conn, w, exchange, options);
  } else {
    served = runHandler(conn, handler, w, exchange);
  }
  if (!served) {
    report.Tell(0, 0);
    return false;
  }
  bool keep = w.Finish();
  counted.Answered(w.Status());
  report.Tell(w.Status(), w.BodyBytes());
  exchange.body->Detach();
  return keep;
}

}  // namespace

Next ServeArrived(Conn& conn, const http::Handler& handler, const Options& options,
                  Handling& handling) {
  for (;;) {
    Exchange exchange;
    result::Result<Arrival> read = ReadRequest(conn, options, exchange);
    if (!read) {
      conn.WriteAll(read.error());
      return Next::linger;
    }
    switch (*read) {
      case Arrival::waiting:
        return Next::wait;  // the socket has been read to its end
      case Arrival::closed:
        return Next::close;
      case Arrival::request:
        break;
    }
    if (!serveOne(conn, handler, exchange, options, handling)) return Next::linger;
    // A request that came with the last one is served at once; its header time starts now.
    conn.phase = conn.in.empty() ? Phase::idle : Phase::header;
    conn.since = Clock::now();
    if (conn.phase == Phase::idle && conn.Drained()) return Next::wait;
  }
}

Next LingerArrived(Conn& conn) { return conn.DiscardArrived() ? Next::linger : Next::close; }

}  // namespace platform::server::detail
