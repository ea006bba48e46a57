// The life of one connection: read a request, run the handler, answer, and again while the
// connection may be kept.
#include <cxxabi.h>
#include <execinfo.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "platform/log/log.h"
#include "platform/server/internal.h"

namespace platform::server::detail {

namespace {

namespace asio = boost::asio;

// Go's rstAvoidanceDelay: long enough for the peer to read our last bytes before the close.
constexpr std::chrono::milliseconds closeLinger(500);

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
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next read or write report it
  }
}

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// "mangled+0x12" inside a backtrace_symbols line, made readable.
std::string demangleLine(const char* line) {
  std::string text(line);
  std::size_t open = text.find('(');
  std::size_t plus = text.find('+', open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) text.replace(open + 1, mangled.size(), name);
  std::free(name);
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

void logPanic(const Conn& conn, std::string_view failure) {
  log::Print("http: panic serving " + conn.RemoteAddr() + ": " + std::string(failure) + "\n" +
             stackTrace());
}

// "OPTIONS *" asks about the server itself: nothing to say but an empty 200.
void serveOptionsStar(Response& w, Exchange& exchange) {
  constexpr std::size_t maxBody = 4 << 10;
  w.Header().Set("Content-Length", "0");
  if (exchange.contentLength == 0) return;
  char buffer[4096];
  std::size_t total = 0;
  std::string err;
  while (total <= maxBody) {
    std::size_t n = exchange.body->Read(buffer, sizeof buffer, err);
    if (n == 0) return;
    total += n;
  }
  w.RequestTooLarge();
}

// Runs the handler; false when it failed and the connection is to be dropped unanswered.
bool runHandler(Conn& conn, const http::Handler& handler, Response& w, Exchange& exchange) {
  http::Request& r = exchange.request;
  try {
    if (r.target == "*" && r.method == "OPTIONS") {
      serveOptionsStar(w, exchange);
    } else if (handler) {
      handler(w, r);
    } else {
      http::DefaultServeMux().ServeHTTP(w, r);
    }
    return true;
  } catch (const std::exception& e) {
    logPanic(conn, e.what());
  } catch (...) {
    logPanic(conn, "unknown exception");
  }
  return false;
}

}  // namespace

ReadStatus Conn::ReadSome(Deadline deadline) {
  char buffer[16 << 10];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (!ec) {
      in.append(buffer, n);
      return ReadStatus::data;
    }
    if (ec == asio::error::eof) return ReadStatus::eof;
    if (ec == asio::error::interrupted) continue;
    if (!wouldBlock(ec)) return ReadStatus::failed;
    if (!waitReady(socket_.native_handle(), POLLIN, deadline)) return ReadStatus::timeout;
  }
}

bool Conn::WriteAll(std::string_view data) {
  while (!writeFailed_ && !data.empty()) {
    boost::system::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!ec) {
      data.remove_prefix(n);
    } else if (wouldBlock(ec)) {
      waitReady(socket_.native_handle(), POLLOUT, std::nullopt);
    } else if (ec != asio::error::interrupted) {
      writeFailed_ = true;
    }
  }
  return !writeFailed_;
}

void Conn::CloseWrite(std::chrono::milliseconds linger) {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  Deadline until = Clock::now() + linger;
  while (ReadSome(until) == ReadStatus::data) in.clear();
}

void ServeConn(Conn& conn, const http::Handler& handler, const Options& options,
               Clock::time_point accepted) {
  auto limit = [](std::chrono::milliseconds d, Clock::time_point from) -> Deadline {
    if (d.count() <= 0) return std::nullopt;
    return from + d;
  };
  Clock::time_point start = accepted;
  bool afterPost = false;
  for (;;) {
    ReadResult read =
        ReadRequest(conn, options, limit(options.readHeaderTimeout, start), afterPost);
    if (read.kind == ReadResult::Kind::closed) return;
    if (read.kind == ReadResult::Kind::rejected) {
      conn.WriteAll(read.reply);
      conn.CloseWrite(closeLinger);
      return;
    }
    Exchange& exchange = read.exchange;
    afterPost = exchange.request.method == "POST";
    Response w(conn, exchange);
    if (exchange.expectationFailed) {
      w.Header().Set("Connection", "close");
      w.WriteHeader(417);
    } else if (!runHandler(conn, handler, w, exchange)) {
      conn.CloseWrite(closeLinger);
      return;
    }
    bool keep = w.Finish();
    exchange.body->Detach();
    if (!keep) {
      conn.CloseWrite(closeLinger);
      return;
    }
    // Idle: wait for the first byte of the next request; its header time starts then.
    if (conn.in.empty() &&
        conn.ReadSome(limit(options.idleTimeout, Clock::now())) != ReadStatus::data) {
      return;
    }
    start = Clock::now();
  }
}

}  // namespace platform::server::detail
