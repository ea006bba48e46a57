#include "support/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tests::support {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the status line and header fields of `head` (without its final CRLF CRLF).
bool parseHead(std::string_view head, Response& r) {
  std::size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  r.proto = std::string(line.substr(0, sp1));
  std::size_t sp2 = line.find(' ', sp1 + 1);
  std::string code(line.substr(sp1 + 1, sp2 == std::string_view::npos ? line.npos : sp2 - sp1 - 1));
  if (code.size() != 3) return false;
  r.status = std::atoi(code.c_str());
  r.reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
  while (end != std::string_view::npos) {
    std::size_t start = end + 2;
    end = head.find("\r\n", start);
    std::string_view field =
        head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    r.headers.emplace_back(std::string(field.substr(0, colon)),
                           std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

bool Response::Has(std::string_view name) const {
  for (const auto& field : headers) {
    if (equalFold(field.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Response::Names() const {
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

Client::Client(int port, std::string host) {
  bool v6 = host.find(':') != std::string::npos;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) error_ = "bad address " + host;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) error_ = "bad address " + host;
    length = sizeof *a;
  }
  if (!error_.empty()) return;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

int Client::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool Client::Send(std::string_view bytes) {
  error_.clear();
  while (!bytes.empty()) {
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
      return Fill::closed;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Fill::data;
  }
}

std::optional<Response> Client::Read(bool head, Timeout timeout) {
  error_.clear();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Makes `buffer_` hold at least `n` bytes.
  auto need = [&](std::size_t n) {
    while (buffer_.size() < n) {
      Fill f = fill(deadline);
      if (f != Fill::data) {
        error_ = f == Fill::closed ? "connection closed" : "timed out";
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
  bool noBody = head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (noBody) {
  } else if (equalFold(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::optional<std::size_t> next = line(end);
      if (!next) return std::nullopt;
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

}  // namespace tests::support
