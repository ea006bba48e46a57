// Loopback sockets for tests: addresses of 127.0.0.1 and ::1, a port that refuses connections,
// and a port held for a program that binds it itself. No port a test hands on is ever released
// before its user has it, so no other program on the host can take it in between. Each object
// is made, used and destroyed by one thread.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace tests::support {

// A numeric socket address, IPv4 or IPv6.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int Family() const { return storage.ss_family; }
  sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int Port() const;
};

// `host` ("127.0.0.1" or "::1", any numeric address) with `port`; nullopt when `host` is not
// a numeric IPv4 or IPv6 address.
std::optional<SocketAddress> NumericAddress(const std::string& host, int port);

// A TCP socket (close-on-exec) bound to `host` on a port that the system picks; its port is
// found with LocalPort. Throws std::runtime_error naming the failed call.
int BindFreePort(const std::string& host = "127.0.0.1");
// The local port of socket `fd`, -1 when it has none.
int LocalPort(int fd);

// A port of 127.0.0.1 bound, and not listened on, for as long as the object lives.
class BoundPort {
 public:
  ~BoundPort();
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;

  int Port() const { return port_; }

 protected:
  // With `shared`, the socket has SO_REUSEADDR set. Throws std::runtime_error when no port can
  // be bound.
  explicit BoundPort(bool shared);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port where connecting is refused for as long as the object lives, and that no other
// program can take meanwhile.
class ClosedPort : public BoundPort {
 public:
  ClosedPort() : BoundPort(false) {}
};

// A port held for a program that cannot be asked to bind port 0 and report it (MariaDB takes 0
// for its default port). The hold is bound with SO_REUSEADDR: the system gives that port to
// no one who asks for a free one, while the program, which binds with SO_REUSEADDR too, can
// still take it and listen.
class HeldPort : public BoundPort {
 public:
  HeldPort() : BoundPort(true) {}
};

}  // namespace tests::support
