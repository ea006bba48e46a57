#include "support/holder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/ports.h"

namespace tests::support {

SocketHolder::SocketHolder() : fd_(BindFreePort("127.0.0.1")), port_(LocalPort(fd_)) {
  // The longest queue the system allows: a burst that comes during a restart waits whole.
  if (::listen(fd_, SOMAXCONN) != 0) {
    const std::string failure = std::string("listen: ") + std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error(failure);
  }
}

SocketHolder::~SocketHolder() { ::close(fd_); }

platform::result::Status SocketHolder::Start(Process& child, const std::string& program,
                                             const std::vector<std::string>& env) {
  child.HandOver(fd_);
  return child.Start(program, {}, env);
}

}  // namespace tests::support
