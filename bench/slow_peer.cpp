// talvero-bench-slow-peer: a user-data peer that holds every lookup, so the benchmark suite can
// see what the service does while its outbound calls wait. It answers
// POST /api/sign/user_data with a valid user record --delay-ms milliseconds (default 2000)
// after the request has arrived, and any other request at once with 404. With --body-bytes N
// the record is padded to N bytes (its "avatar" a run of letters), made as the socket takes it,
// so that huge answers cost the peer no memory. Connections are kept alive; the requests of one
// connection are answered in order. It listens on 127.0.0.1 only,
// prints "talvero-bench-slow-peer listening on 127.0.0.1:<port>" once it accepts connections
// (--port 0 picks a free port), and exits by itself after --seconds (default 600, at most
// 3600); SIGTERM stops it sooner. One thread, one epoll loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bench/loopback.h"

namespace {

using bench::Clock;
using std::chrono::milliseconds;

const char* const usage =
    "usage: talvero-bench-slow-peer [--port P] [--delay-ms MS] [--seconds S] [--body-bytes N]\n";

const std::string record =
    R"({"id_user":"7","email":"ana@example.com","name":"Ana Souza","username":"ana",)"
    R"("token":"slow-peer-token","url_token":"slow-peer-url-token","avatar":"",)"
    R"("language":"pt-BR","errors":[]})";

// The padded record's ends, around the letters of its "avatar".
const std::string paddedStart = R"({"id_user":"7","username":"ana","avatar":")";
const std::string paddedEnd = R"(","errors":[]})";

std::string head(int status, const char* reason, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::string answer(int status, const char* reason, const std::string& body) {
  return head(status, reason, body.size()) + body;
}

struct Conn {
  std::uint64_t id = 0;  // tells a reused descriptor from the connection a hold was made for
  std::string in;
  std::string out;
  std::size_t padding = 0;  // letters of a padded record still to send after `out`
  bool held = false;        // a request of its waits for its answer
};

// A held request: its connection and when it is to be answered. The delay is the same for all,
// so a queue in arrival order is also in order of due time.
struct Hold {
  Clock::time_point due;
  int fd;
  std::uint64_t id;
};

class Peer {
 public:
  Peer(int listener, milliseconds delay, std::size_t bodyBytes)
      : listener_(listener), delay_(delay), bodyBytes_(bodyBytes) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(listener_, EPOLLIN);
  }

  void Run(Clock::time_point end) {
    epoll_event events[512];
    while (Clock::now() < end) {
      const auto next = holds_.empty() ? end : std::min(end, holds_.front().due);
      const auto wait = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count();
      const int n = epoll_wait(epoll_, events, 512, wait < 0 ? 0 : static_cast<int>(wait) + 1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == listener_) {
          acceptAll();
        } else {
          serve(events[i].data.fd, events[i].events);
        }
      }
      answerDue();
    }
  }

 private:
  void watch(int fd, std::uint32_t events) {
    epoll_event ev{events, {.fd = fd}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void acceptAll() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_[fd] = Conn{++lastId_, {}, {}, false};
      watch(fd, EPOLLIN | EPOLLRDHUP);
    }
  }

  void serve(int fd, std::uint32_t events) {
    const auto found = conns_.find(fd);
    if (found == conns_.end()) return;
    Conn& c = found->second;
    if ((events & EPOLLOUT) && !flush(fd, c)) return;
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      next(fd, c);  // a padded answer may have just gone out whole
      return;
    }
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        drop(fd);
        return;
      }
      c.in.append(buffer, static_cast<std::size_t>(n));
    }
    next(fd, c);
  }

  // Takes the next whole request of the connection, unless one is already held or a padded
  // answer is still going out.
  void next(int fd, Conn& c) {
    while (!c.held && c.padding == 0) {
      bench::Request request;
      const long used = bench::ReadRequest(c.in, request);
      if (used == 0) return;
      if (used < 0) {
        drop(fd);
        return;
      }
      c.in.erase(0, static_cast<std::size_t>(used));
      if (request.method == "POST" && request.target == "/api/sign/user_data") {
        c.held = true;
        holds_.push_back({Clock::now() + delay_, fd, c.id});
        return;
      }
      c.out += answer(404, "Not Found", R"({"errors":[]})");
      if (!flush(fd, c)) return;
    }
  }

  void answerDue() {
    const auto now = Clock::now();
    while (!holds_.empty() && holds_.front().due <= now) {
      const Hold hold = holds_.front();
      holds_.pop_front();
      const auto found = conns_.find(hold.fd);
      if (found == conns_.end() || found->second.id != hold.id) continue;  // closed meanwhile
      Conn& c = found->second;
      c.held = false;
      if (bodyBytes_ == 0) {
        c.out += answer(200, "OK", record);
      } else {
        c.out += head(200, "OK", bodyBytes_) + paddedStart;
        c.padding = bodyBytes_ - paddedStart.size() - paddedEnd.size();
      }
      if (flush(hold.fd, c)) next(hold.fd, c);
    }
  }

  // Writes what the socket takes; false when the connection has been dropped.
  bool flush(int fd, Conn& c) {
    static const std::string letters(64 * 1024, 'a');
    while (!c.out.empty() || c.padding > 0) {
      const bool padding = c.out.empty();
      const std::string_view next =
          padding ? std::string_view(letters).substr(0, std::min(c.padding, letters.size()))
                  : std::string_view(c.out);
      const ssize_t n = send(fd, next.data(), next.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        drop(fd);
        return false;
      }
      if (!padding) {
        c.out.erase(0, static_cast<std::size_t>(n));
      } else if ((c.padding -= static_cast<std::size_t>(n)) == 0) {
        c.out = paddedEnd;
      }
    }
    const bool pending = !c.out.empty() || c.padding > 0;
    epoll_event ev{EPOLLIN | EPOLLRDHUP | (pending ? EPOLLOUT : 0u), {.fd = fd}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    return true;
  }

  void drop(int fd) {
    conns_.erase(fd);
    close(fd);
  }

  const int listener_;
  const milliseconds delay_;
  const std::size_t bodyBytes_;
  int epoll_ = -1;
  std::unordered_map<int, Conn> conns_;
  std::deque<Hold> holds_;
  std::uint64_t lastId_ = 0;
};

int listenLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = bench::LoopbackAddress(port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    std::perror("talvero-bench-slow-peer: listen");
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Flags flags(argc, argv, 1, {"port", "delay-ms", "seconds", "body-bytes"}, usage);
  const int port = static_cast<int>(flags.Number("port", 0, 0, 65535));
  const milliseconds delay(flags.Number("delay-ms", 2000, 0, 600'000));
  const auto lifetime = std::chrono::seconds(flags.Number("seconds", 600, 1, 3600));
  // 0 keeps the plain record; a padded one needs room for its two ends.
  const auto bodyBytes = static_cast<std::size_t>(flags.Number("body-bytes", 0, 0, 1L << 40));
  if (bodyBytes != 0 && bodyBytes < paddedStart.size() + paddedEnd.size()) {
    std::fputs(usage, stderr);
    return 2;
  }
  bench::RaiseOpenFiles(65536);

  const int listener = listenLoopback(port);
  if (listener < 0) return 1;
  std::printf("talvero-bench-slow-peer listening on 127.0.0.1:%d\n", boundPort(listener));
  std::fflush(stdout);
  Peer(listener, delay, bodyBytes).Run(Clock::now() + lifetime);
  return 0;
}
