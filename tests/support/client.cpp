/*
 * Speaks HTTP/1.1 over one blocking TCP socket. Received bytes go through fill, which appends them
 * to buffer_ under a deadline; Read parses one response from the front of that buffer and erases
 * just its bytes, so what follows stays for the next Read. A failed send or read leaves its reason
 * in error_, which the next one clears, while the end of the connection stays recorded in closed_
 * and closedBy_.
 */
#include "support/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "platform/text/text.h"
#include "support/ports.h"

namespace tests::support {

using platform::text::EqualFold;

namespace {

// Parses the status line and header fields of `head` (without its final CRLF CRLF).
bool parseHead(std::string_view head, Response& r) {
  std::size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  r.proto = std::string(line.substr(0, sp1));
  std::size_t sp2 = line.find(' ', sp1 + 1);
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the code is the 3 characters from 9. A
  // line that ends after the code has no second space and gets an empty reason.
  std::string code(line.substr(sp1 + 1, sp2 == std::string_view::npos ? line.npos : sp2 - sp1 - 1));
  if (code.size() != 3) return false;
  r.status = std::atoi(code.c_str());
  r.reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
  // `end` is the CRLF before the next field, or npos when none is left; a head that is a status
  // line alone skips the loop.
  while (end != std::string_view::npos) {
    std::size_t start = end + 2;
    end = head.find("\r\n", start);
    std::string_view field =
        head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    r.headers.emplace_back(std::string(field.substr(0, colon)),
                           std::string(platform::text::Trim(field.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::string WithoutDate(const Response& response) {
  static const std::regex form(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  const std::string date = response.Header("Date");
  EXPECT_TRUE(std::regex_match(date, form)) << "Date: " << date;
  const std::string field = "Date: " + date + "\r\n";
  std::string raw = response.raw;
  // The form check above is non-fatal, so an absent Date still gets here. The replacement needs
  // the field spelled exactly "Date: value"; otherwise raw comes back unchanged.
  if (auto at = raw.find(field); !date.empty() && at != std::string::npos) {
    raw.replace(at, field.size(), "Date: <date>\r\n");
  }
  return raw;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

bool Response::Has(std::string_view name) const {
  for (const auto& field : headers) {
    if (EqualFold(field.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Response::Names() const {
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

Client::Client(int port, std::string host) {
  std::optional<SocketAddress> address = NumericAddress(host, port);
  if (!address) {
    error_ = "bad address " + host;
    return;
  }
  fd_ = ::socket(address->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, address->Raw(), address->length) != 0) {
    // The error text is taken before close, which may change errno; fd_ goes back to -1 so that
    // Connected is false and the destructor does not close it again.
    error_ = std::string("connect: ") + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

int Client::LocalPort() const { return support::LocalPort(fd_); }

bool Client::Send(std::string_view bytes) {
  error_.clear();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; a SIGPIPE would by default end
    // the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t Client::SendAvailable(std::string_view bytes) {
  error_.clear();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full socket buffer is no error here: a short count with an empty Error means just that.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        error_ = std::string("send: ") + std::strerror(errno);
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

Client::Fill Client::fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return Fill::closed;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return Fill::timeout;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Fill::timeout;
    char chunk[16 << 10];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;  // end of stream, or reset
      if (n < 0) closedBy_ = std::strerror(errno);
      return Fill::closed;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Fill::data;
  }
}

std::optional<Response> Client::Read(bool head, Timeout timeout) {
  error_.clear();
  // One deadline covers the whole response, however many reads it takes. buffer_ is erased only on
  // success, so after a timeout the bytes remain and another Read starts again at the status line.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Makes `buffer_` hold at least `n` bytes.
  auto need = [&](std::size_t n) {
    while (buffer_.size() < n) {
      Fill f = fill(deadline);
      if (f != Fill::data) {
        error_ = f == Fill::timeout  ? "timed out"
                 : closedBy_.empty() ? "connection closed"
                                     : "connection closed: " + closedBy_;
        return false;
      }
    }
    return true;
  };
  // The offset just past the next CRLF at or after `from`.
  auto line = [&](std::size_t from) -> std::optional<std::size_t> {
    for (;;) {
      std::size_t at = buffer_.find("\r\n", from);
      if (at != std::string::npos) return at + 2;
      if (!need(buffer_.size() + 1)) return std::nullopt;
    }
  };

  std::size_t headEnd = 0;
  for (std::size_t from = 0;;) {
    std::optional<std::size_t> next = line(from);
    if (!next) return std::nullopt;
    // An empty line ends the head: its CRLF starts right where the line before ended. A CRLF at
    // offset 0 does not count, which keeps headEnd at 4 or more for the subtraction below.
    if (*next == from + 2 && from > 0) {
      headEnd = *next;
      break;
    }
    from = *next;
  }
  Response r;
  if (!parseHead(std::string_view(buffer_).substr(0, headEnd - 4), r)) {
    error_ = "malformed response head";
    return std::nullopt;
  }
  std::size_t end = headEnd;
  // An interim 1xx comes back as a response of its own; the final one takes another Read.
  bool noBody = head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (noBody) {
  } else if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::optional<std::size_t> next = line(end);
      if (!next) return std::nullopt;
      // With "5\r\nhello\r\n0\r\n\r\n" at offset 0, the size line ends at 3, the data needs 3 + 5
      // + 2 = 10 bytes, and the next size line starts at 10; its 0 leads to the empty line that
      // ends the body at 15. stoul stops at the first non-hex character, so a chunk extension is
      // ignored.
      std::size_t size = std::stoul(buffer_.substr(end, *next - 2 - end), nullptr, 16);
      end = *next;
      if (size == 0) {
        std::optional<std::size_t> trailerEnd = line(end);  // no trailers expected
        if (!trailerEnd) return std::nullopt;
        end = *trailerEnd;
        break;
      }
      if (!need(end + size + 2)) return std::nullopt;
      r.body += buffer_.substr(end, size);
      end += size + 2;
    }
  } else if (r.Has("Content-Length")) {
    std::size_t size = std::stoul(r.Header("Content-Length"));
    if (!need(end + size)) return std::nullopt;
    r.body = buffer_.substr(end, size);
    end += size;
  } else {
    while (fill(deadline) == Fill::data) {
    }
    if (!closed_) {
      error_ = "timed out waiting for the end of a close-delimited body";
      return std::nullopt;
    }
    r.body = buffer_.substr(end);
    end = buffer_.size();
  }
  r.raw = buffer_.substr(0, end);
  buffer_.erase(0, end);
  return r;
}

// Read starts at the front of the buffer, so a response left unread from an earlier request would
// be taken as the answer to this one.
std::optional<Response> Client::RoundTrip(std::string_view request, bool head, Timeout timeout) {
  if (!Send(request)) return std::nullopt;
  return Read(head, timeout);
}

bool Client::WaitClosed(Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Fill f = fill(deadline);
    if (f == Fill::closed) return true;
    if (f == Fill::timeout) return false;
  }
}

void Client::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<Response> RoundTripOnce(int port, std::string_view request, bool head) {
  Client client(port);
  return client.RoundTrip(request, head);
}

}  // namespace tests::support
