#include "bench/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/text/text.h"

namespace bench {

namespace {

// A header block larger than this is taken as garbage rather than waited for.
constexpr std::size_t maxHeaderBytes = 64 * 1024;

std::optional<std::size_t> parseSize(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The framing of a header block: its Content-Length and whether the body is chunked.
struct Framing {
  std::optional<std::size_t> length;
  bool chunked = false;
  bool malformed = false;
};

Framing readFraming(std::string_view head) {
  Framing f;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 <= head.size()) {
    const std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    pos = end == head.size() ? std::string_view::npos : end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = platform::text::Trim(line.substr(colon + 1));
    if (platform::text::EqualFold(name, "content-length")) {
      f.length = parseSize(value, 10);
      if (!f.length) f.malformed = true;
    } else if (platform::text::EqualFold(name, "transfer-encoding")) {
      f.chunked = platform::text::EqualFold(value, "chunked");
    }
  }
  return f;
}

// Reads a chunked body from `pos`; returns the end of the message, 0 while incomplete, -1 when
// malformed.
long readChunked(std::string_view data, std::size_t pos, std::string& body) {
  body.clear();
  for (;;) {
    const std::size_t lineEnd = data.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return 0;
    std::string_view sizeText = data.substr(pos, lineEnd - pos);
    sizeText = platform::text::Trim(sizeText.substr(0, sizeText.find(';')));
    const auto size = parseSize(sizeText, 16);
    if (!size) return -1;
    pos = lineEnd + 2;
    if (*size == 0) {
      if (data.substr(pos, 2) == "\r\n") return long(pos + 2);
      const std::size_t trailersEnd = data.find("\r\n\r\n", pos);
      return trailersEnd == std::string_view::npos ? 0 : long(trailersEnd + 4);
    }
    if (data.size() < pos + *size + 2) return 0;
    body.append(data.substr(pos, *size));
    pos += *size + 2;
  }
}

}  // namespace

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

rlim_t RaiseOpenFiles(rlim_t files) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur >= files) return limit.rlim_cur;
  if (limit.rlim_max < files) {
    rlimit raised{files, files};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return files;
  }
  limit.rlim_cur = limit.rlim_max < files ? limit.rlim_max : files;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int StartConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

int Connect(int port, Clock::time_point deadline) {
  const int fd = StartConnect(port);
  if (fd < 0) return -1;
  int error = 0;
  socklen_t size = sizeof error;
  if (!waitFor(fd, POLLOUT, deadline) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
      error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

long ReadResponse(std::string_view data, Response& out) {
  const std::size_t headerEnd = data.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return data.size() > maxHeaderBytes ? -1 : 0;
  const std::string_view head = data.substr(0, headerEnd);
  // "HTTP/1.1 200 OK": the status is the three digits after the first space.
  const std::size_t space = head.find(' ');
  if (head.substr(0, 5) != "HTTP/" || space == std::string_view::npos) return -1;
  const auto status = parseSize(head.substr(space + 1, 3), 10);
  if (!status) return -1;
  out.status = static_cast<int>(*status);

  const Framing f = readFraming(head);
  const std::size_t bodyStart = headerEnd + 4;
  if (f.malformed) return -1;
  if (f.chunked) return readChunked(data, bodyStart, out.body);
  std::size_t length = 0;
  if (f.length) {
    length = *f.length;
  } else if (!(out.status < 200 || out.status == 204 || out.status == 304)) {
    return -1;
  }
  if (data.size() < bodyStart + length) return 0;
  out.body.assign(data.substr(bodyStart, length));
  return long(bodyStart + length);
}

long ReadRequest(std::string_view data, Request& out) {
  const std::size_t headerEnd = data.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return data.size() > maxHeaderBytes ? -1 : 0;
  const std::string_view head = data.substr(0, headerEnd);
  const std::size_t first = head.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : head.find(' ', first + 1);
  if (second == std::string_view::npos) return -1;
  out.method.assign(head.substr(0, first));
  out.target.assign(head.substr(first + 1, second - first - 1));

  const Framing f = readFraming(head);
  // The peer's callers send small bodies with a length; a chunked upload is not expected.
  if (f.malformed || f.chunked) return -1;
  const std::size_t total = headerEnd + 4 + f.length.value_or(0);
  return data.size() < total ? 0 : long(total);
}

bool RoundTrip(int fd, std::string_view request, Response& out, Clock::time_point deadline) {
  while (!request.empty()) {
    const ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  std::string in;
  char buffer[16 * 1024];
  for (;;) {
    const long used = ReadResponse(in, out);
    if (used < 0) return false;
    if (used > 0) return true;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      in.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
}

std::string GetRequest(std::string_view target, std::string_view headers) {
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n").append(headers);
  return request.append("\r\n");
}

Flags::Flags(int argc, char** argv, int first, std::initializer_list<std::string_view> known,
             std::string usage)
    : usage_(std::move(usage)) {
  for (int i = first; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    bool listed = false;
    if (flag.size() > 2 && flag.substr(0, 2) == "--") {
      for (std::string_view name : known) listed = listed || flag.substr(2) == name;
    }
    if (!listed) fail("unknown flag " + std::string(flag));
    if (i + 1 >= argc) fail("no value for " + std::string(flag));
    values_[std::string(flag.substr(2))] = argv[i + 1];
  }
}

std::string Flags::Text(const std::string& name, const std::string& fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

long Flags::Number(const std::string& name, long fallback, long min, long max) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  long value = 0;
  const std::string& text = found->second;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    fail("--" + name + " must be a number from " + std::to_string(min) + " to " +
         std::to_string(max));
  }
  return value;
}

void Flags::fail(const std::string& why) const {
  std::fprintf(stderr, "%s\n%s", why.c_str(), usage_.c_str());
  std::exit(2);
}

}  // namespace bench
