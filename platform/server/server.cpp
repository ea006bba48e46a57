// The listener and the accept loop: each accepted connection is handed to the pool, which
// serves it until it ends.
#include "platform/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/log/log.h"
#include "platform/server/activation.h"
#include "platform/server/limits.h"
#include "platform/server/pool.h"
#include "platform/text/text.h"

namespace platform::server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using result::Fail;

// An error number as the listener's messages show it, in lower case: "address already in use".
std::string errnoText(int e) { return text::LowerAscii(std::system_category().message(e)); }

// "ip:port" as messages and peers' addresses show a TCP address: IPv6 in brackets, IPv4-mapped
// addresses as IPv4, an unspecified listen address as nothing.
std::string formatAddress(const asio::ip::address& address, unsigned short port, bool wildcard) {
  std::string host;
  if (!wildcard) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      host = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    } else if (address.is_v6()) {
      host = "[" + address.to_string() + "]";
    } else {
      host = address.to_string();
    }
  }
  return host + ":" + std::to_string(port);
}

// Accept failures that pass: the process is short of descriptors or memory, or the network
// hiccupped for one connection.
bool temporaryAcceptError(int e) {
  static constexpr int temporary[] = {
      EMFILE,    ENFILE,       ENOBUFS,    ENOMEM,      EPROTO,    ENETDOWN,   ENOPROTOOPT,
      EHOSTDOWN, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT, ECONNRESET, EPERM};
  return std::find(std::begin(temporary), std::end(temporary), e) != std::end(temporary);
}

// Every connection already completed and waiting in the queue of the listener `listenFd`, taken
// just before the drain closes it: a close resets the connections left in the queue, and their
// clients may have sent a request already. Where new handshakes go on until the close, one
// completed between the last accept and the close is still reset: the caller closes the listener
// at once, holding no other work between the two.
std::vector<int> takeQueued(int listenFd, std::vector<int> queued = {}) {
  while (queued.size() < detail::maxQueuedAtDrain) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      queued.push_back(fd);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      break;  // the queue is empty, or the process is out of descriptors for the rest
    }
  }
  return queued;
}

// Makes the listener `listenFd` drop every handshake's first packet (SYN without ACK) from now
// on, while the packets of handshakes under way still reach it. A client whose first packet is
// dropped sends it again a second later and then finds the port closed: refused before it sent
// anything, which is always safe to try elsewhere. False when the system refuses the filter.
bool refuseNewHandshakes(int listenFd) {
  constexpr std::uint32_t tcpFlagsOffset = 13;
  constexpr std::uint32_t syn = 0x02;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, tcpFlagsOffset),  // the TCP header's flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, syn, 0, 1),     // SYN set: the next, else the last
      BPF_STMT(BPF_RET | BPF_K, 0),                        // drop
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),               // keep the whole packet
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(listenFd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// takeQueued for a listener whose new handshakes are refused: it goes on taking connections
// until none has completed for `handshakeSettle`, so that every handshake under way when the
// refusal began is taken too, and the close that follows resets nothing.
std::vector<int> takeUntilSettled(int listenFd) {
  std::vector<int> queued;
  for (;;) {
    queued = takeQueued(listenFd, std::move(queued));
    if (queued.size() >= detail::maxQueuedAtDrain) break;
    pollfd ready{listenFd, POLLIN, 0};
    const int settle = static_cast<int>(detail::handshakeSettle.count());
    int n;
    while ((n = ::poll(&ready, 1, settle)) < 0 && errno == EINTR) {
    }
    if (n <= 0) break;
  }
  return queued;
}

// A wait of whole milliseconds as the accept retry line shows it: "5ms", "1s".
std::string durationText(std::chrono::milliseconds d) {
  if (d < std::chrono::seconds(1)) return std::to_string(d.count()) + "ms";
  return std::to_string(d.count() / 1000) + "s";
}

// TCP keep-alive probes after 3 minutes of silence, then every 3 minutes.
void setKeepAlive(int fd) {
  int on = 1;
  int period = 180;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
#else
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &period, sizeof period);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A new descriptor that child processes do not inherit, in non-blocking mode.
void setDescriptorFlags(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

struct ListenAddress {
  asio::ip::address ip;
  unsigned short port = 0;
  bool wildcard = false;  // "" host: every address of the host
};

// The address a host name stands for. Names other than localhost are looked up; an IPv4 address
// is preferred, as it is what a name that also has IPv6 addresses most often means for a local
// listener.
result::Result<asio::ip::address> lookUp(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) return ip;
  if (host == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  asio::io_context io;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, port, ec);
  if (ec || found.empty()) return Fail("listen tcp: lookup " + host + ": no such host");
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  return found.begin()->endpoint().address();
}

// "host:port", where the host may be bracketed IPv6, a name, or empty for every address.
result::Result<ListenAddress> parseListenAddress(std::string_view address) {
  auto split = text::SplitHostPort(address);
  if (!split) {
    return Fail("listen tcp: address " + std::string(address) + ": " + split.error());
  }
  const std::string& port = split->port;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), text::IsDigit) ||
      std::stoi(port) > 65535) {
    return Fail("listen tcp: address " + port + ": invalid port");
  }
  ListenAddress result;
  result.port = static_cast<unsigned short>(std::stoi(port));
  if (split->host.empty()) {
    result.wildcard = true;
    return result;
  }
  auto ip = lookUp(split->host, port);
  if (!ip) return ip.failure();
  result.ip = *ip;
  return result;
}

}  // namespace

struct Server::Impl {
  http::Handler handler;
  Options options;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::string listenText;  // the listener as printed in errors, "[::]:8081"
  int port = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::unique_ptr<detail::Pool> pool;

  std::mutex mutex;                // guards everything below
  std::condition_variable served;  // Serve has left its loop
  bool shuttingDown = false;
  bool draining = false;
  detail::Clock::time_point drainBegan;
  bool serving = false;
  bool boundHere = false;  // the listener was bound by Listen, not handed over

  result::Status listen(std::string_view address);
  // Takes `socket`, listening, as the server's listener; `shown` names it in errors, `bound`
  // tells whether this server bound it.
  result::Status take(std::unique_ptr<tcp::acceptor> socket, const std::string& shown, bool bound);
  void startConnection(int fd);
  void closeListener();
  // Takes the listener's queue, then closes the listener; the connections taken, to be started.
  std::vector<int> takeQueueAndClose();
  // Wakes Serve; the listener is closed once Serve has left its loop, or at once when it does
  // not run. Caller holds the mutex.
  void stopAccepting();
};

result::Status Server::Impl::listen(std::string_view address) {
  auto parsed = parseListenAddress(address);
  if (!parsed) return parsed.failure();
  const ListenAddress& where = *parsed;

  boost::system::error_code ec;
  auto socket = std::make_unique<tcp::acceptor>(io);
  tcp protocol = (where.wildcard || where.ip.is_v6()) ? tcp::v6() : tcp::v4();
  socket->open(protocol, ec);
  if (ec == asio::error::address_family_not_supported && where.wildcard) {
    protocol = tcp::v4();  // a host without IPv6 still takes IPv4 on every address
    socket->open(protocol, ec);
  }
  const std::string shown = formatAddress(where.ip, where.port, where.wildcard);
  auto failed = [&](std::string_view op) {
    return Fail("listen tcp " + shown + ": " + std::string(op) + ": " + errnoText(ec.value()));
  };
  if (ec) return failed("socket");
  setDescriptorFlags(socket->native_handle());
  socket->set_option(asio::socket_base::reuse_address(true), ec);
  if (protocol == tcp::v6()) socket->set_option(asio::ip::v6_only(false), ec);
  asio::ip::address ip = where.ip;
  if (where.wildcard) {
    ip = protocol == tcp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                               : asio::ip::address(asio::ip::address_v4::any());
  }
  socket->bind(tcp::endpoint(ip, where.port), ec);
  if (ec) return failed("bind");
  socket->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");

  return take(std::move(socket), shown, true);
}

result::Status Server::Impl::take(std::unique_ptr<tcp::acceptor> socket, const std::string& shown,
                                  bool bound) {
  boost::system::error_code ec;
  socket->non_blocking(true, ec);
  const tcp::endpoint local = socket->local_endpoint(ec);
  port = local.port();
  listenText = formatAddress(local.address(), local.port(), false);
  int fds[2];
  if (::pipe(fds) != 0) return Fail("listen tcp " + shown + ": pipe: " + errnoText(errno));
  setDescriptorFlags(fds[0]);
  setDescriptorFlags(fds[1]);
  wakeRead = fds[0];
  wakeWrite = fds[1];
  // The pool's descriptors and threads are taken here, so that serving needs none but the
  // connections' own.
  auto workers = std::make_unique<detail::Pool>(handler, options);
  if (auto started = workers->Start(); !started) {
    return Fail("listen tcp " + shown + ": " + started.error());
  }
  std::lock_guard<std::mutex> lock(mutex);
  pool = std::move(workers);
  acceptor = std::move(socket);
  boundHere = bound;
  return {};
}

// "ip:port" of the peer of `fd`, or "" when it is gone already.
std::string peerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    asio::ip::address_v4 address(ntohl(in.sin_addr.s_addr));
    return formatAddress(address, ntohs(in.sin_port), false);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    asio::ip::address_v6 address(bytes, in6.sin6_scope_id);
    return formatAddress(address, ntohs(in6.sin6_port), false);
  }
  return {};
}

void Server::Impl::startConnection(int fd) {
  setKeepAlive(fd);
#ifdef SO_NOSIGPIPE
  // Where send() knows no MSG_NOSIGNAL (macOS), a write to a dropped peer would raise SIGPIPE
  // and end the process.
  int noSigpipe = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &noSigpipe, sizeof noSigpipe);
#endif
  std::string remoteAddr = peerAddress(fd);
  if (remoteAddr.empty()) {
    ::close(fd);
    return;
  }
  pool->Add(fd, std::move(remoteAddr), detail::Clock::now());
}

void Server::Impl::closeListener() {
  boost::system::error_code ignored;
  if (acceptor) acceptor->close(ignored);
}

std::vector<int> Server::Impl::takeQueueAndClose() {
  std::vector<int> queued;
  if (acceptor && acceptor->is_open()) {
    const int fd = acceptor->native_handle();
    // A socket handed over outlives this process, and the next one takes up its queue: a filter
    // would stay on it and refuse that one's clients.
    const bool settles = boundHere && refuseNewHandshakes(fd);
    queued = settles ? takeUntilSettled(fd) : takeQueued(fd);
  }
  closeListener();
  return queued;
}

void Server::Impl::stopAccepting() {
  if (wakeWrite >= 0) {
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  }
  if (!serving) closeListener();
}

Server::Server(http::Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  if (!handler) throw std::invalid_argument("server: empty handler");
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Server::~Server() {
  Shutdown();
  impl_->closeListener();
  if (impl_->wakeRead >= 0) ::close(impl_->wakeRead);
  if (impl_->wakeWrite >= 0) ::close(impl_->wakeWrite);
}

result::Status Server::Listen(std::string_view address) {
  if (impl_->acceptor) return Fail("listen tcp " + std::string(address) + ": already listening");
  return impl_->listen(address);
}

result::Status Server::ListenOn(int fd) {
  Impl& s = *impl_;
  const std::string shown = "descriptor " + std::to_string(fd);
  if (s.acceptor) return Fail("listen tcp " + shown + ": already listening");
  if (auto checked = detail::CheckListeningTcp(fd); !checked) {
    return Fail("listen tcp: " + checked.error());
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  auto socket = std::make_unique<tcp::acceptor>(s.io);
  boost::system::error_code ec;
  socket->assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return Fail("listen tcp " + shown + ": " + errnoText(ec.value()));
  setDescriptorFlags(fd);
  return s.take(std::move(socket), shown, false);
}

int Server::Port() const { return impl_->port; }

const std::string& Server::Address() const { return impl_->listenText; }

result::Status Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.acceptor) return Fail("http: Serve called before a successful Listen");
    if (s.shuttingDown || s.draining) return {};
    s.serving = true;
  }
  const int listenFd = s.acceptor->native_handle();
  std::chrono::milliseconds delay(0);
  result::Status failure;
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {s.wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      failure = Fail("accept tcp " + s.listenText + ": poll: " + errnoText(errno));
      break;
    }
    if (fds[1].revents != 0) break;  // Shutdown or BeginDrain
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      std::string err = "accept tcp " + s.listenText + ": accept4: " + errnoText(e);
      if (!temporaryAcceptError(e)) {
        failure = Fail(std::move(err));
        break;
      }
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      log::Print(log::Priority::warning,
                 "http: Accept error: " + err + "; retrying in " + durationText(delay));
      pollfd wake{s.wakeRead, POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(delay.count())) > 0) break;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    s.startConnection(fd);
  }
  std::vector<int> queued;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.draining && !s.shuttingDown) {
      queued = s.takeQueueAndClose();
    } else {
      s.closeListener();
    }
  }
  // Before BeginDrain goes on, so that the drain counts and sorts them with the others.
  for (int fd : queued) s.startConnection(fd);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.serving = false;
  s.served.notify_all();
  return failure;
}

void Server::Shutdown() {
  Impl& s = *impl_;
  detail::Pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.shuttingDown = true;
    s.stopAccepting();
    pool = s.pool.get();
  }
  // Connections accepted meanwhile are closed by the stopping pool.
  if (pool != nullptr) pool->Stop();
}

void Server::BeginLameDuck() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.pool != nullptr) s.pool->BeginLameDuck();
}

std::size_t Server::BeginDrain() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.draining) {
    lock.unlock();
    return InFlight();
  }
  s.draining = true;
  s.drainBegan = detail::Clock::now();
  // The connections taken from the listener's queue are answered as draining ones.
  if (s.pool != nullptr) s.pool->BeginLameDuck();
  // Where Serve does not run, its taking of the queue is done here.
  std::vector<int> queued;
  if (!s.serving) queued = s.takeQueueAndClose();
  s.stopAccepting();
  // Closed before the return: a connection tried after it is refused (or, on a socket handed
  // over, waits for the next process), never accepted here to be cut. One accepted just before
  // still reaches the pool, which takes it in as a draining one.
  s.served.wait(lock, [&s] { return !s.serving; });
  lock.unlock();
  for (int fd : queued) s.startConnection(fd);
  return s.pool != nullptr ? s.pool->BeginDrain() : 0;
}

std::size_t Server::Drain(std::chrono::milliseconds grace) {
  BeginDrain();
  Impl& s = *impl_;
  detail::Pool* pool = nullptr;
  detail::Clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    pool = s.pool.get();
    deadline = s.drainBegan + grace;
  }
  return pool != nullptr ? pool->FinishDrain(deadline) : 0;
}

std::size_t Server::InFlight() const {
  Impl& s = *impl_;
  detail::Pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    pool = s.pool.get();
  }
  return pool != nullptr ? pool->InFlight() : 0;
}

result::Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("getrlimit: " + errnoText(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("setrlimit: " + errnoText(errno));
  return {};
}

std::string ListenAndServe(std::string_view address, Options options) {
  Server server(
      [](http::ResponseWriter& w, http::Request& r) { http::DefaultMultiplexer().Serve(w, r); },
      options);
  if (result::Status listening = server.Listen(address); !listening) return listening.error();
  return server.Serve().error();
}

}  // namespace platform::server
