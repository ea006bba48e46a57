/*
 * Turns numeric hosts into socket addresses and binds TCP sockets to ports that the kernel picks.
 * NumericAddress fills the storage that bindFree hands to bind, and LocalPort asks the kernel
 * afterwards which port it chose. BoundPort keeps the descriptor open from construction to
 * destruction, which is what reserves the port; no socket here ever listens.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tests::support {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// Binds a fresh socket to `host`, port 0; with `shared`, SO_REUSEADDR is set first.
int bindFree(const std::string& host, bool shared) {
  std::optional<SocketAddress> address = NumericAddress(host, 0);
  if (!address) throw std::runtime_error("not a numeric address: " + host);
  const int fd = ::socket(address->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", errno);
  const int on = 1;
  if ((shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, address->Raw(), address->length) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    fail("bind " + host + ":0", error);
  }
  return fd;
}

}  // namespace

int SocketAddress::Port() const {
  if (Family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::optional<SocketAddress> NumericAddress(const std::string& host, int port) {
  SocketAddress a;
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    a.length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    a.length = sizeof *v4;
  }
  return a;
}

int BindFreePort(const std::string& host) { return bindFree(host, false); }

int LocalPort(int fd) {
  SocketAddress a;
  // getsockname reads length as the room available, then stores the actual size there.
  a.length = sizeof a.storage;
  if (::getsockname(fd, a.Raw(), &a.length) != 0) return -1;
  return a.Port();
}

// fd_ is declared before port_, so it is bound by the time LocalPort reads it.
BoundPort::BoundPort(bool shared) : fd_(bindFree("127.0.0.1", shared)), port_(LocalPort(fd_)) {}

BoundPort::~BoundPort() { ::close(fd_); }

}  // namespace tests::support
