// Socket activation: the listening socket that the service manager opened and handed over at
// start, found through LISTEN_FDS and LISTEN_PID, checked, and taken out of the environment.
#include "platform/server/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/env/env.h"
#include "platform/server/server.h"
#include "platform/text/text.h"

namespace platform::server {

namespace {

using result::Fail;

// The first descriptor handed over; the others would follow it.
constexpr int firstHandedOver = 3;

// The decimal number that `digits` spells out whole, below a million; -1 for anything else.
long number(const std::string& digits) {
  if (digits.empty() || digits.size() > 6 ||
      !std::all_of(digits.begin(), digits.end(), text::IsDigit)) {
    return -1;
  }
  return std::stol(digits);
}

}  // namespace

result::Result<std::optional<int>> ActivatedSocket() {
  const std::string fds = env::Get("LISTEN_FDS", "");
  const std::string pid = env::Get("LISTEN_PID", "");
  // Taken out whoever they were meant for: a child started later must not take the socket
  // for its own.
  for (const char* name : {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"}) ::unsetenv(name);
  if (fds.empty() || pid.empty()) return std::optional<int>();
  // Meant for another process, which handed its environment on: nothing was handed to us.
  if (number(pid) != static_cast<long>(::getpid())) return std::optional<int>();
  const long count = number(fds);
  if (count < 0) return Fail("socket activation: LISTEN_FDS is not a number of descriptors");
  if (count == 0) return std::optional<int>();
  if (count > 1) {
    return Fail("socket activation: " + std::to_string(count) +
                " descriptors handed over; only one listening TCP socket is supported");
  }
  if (auto checked = detail::CheckListeningTcp(firstHandedOver); !checked) {
    return Fail("socket activation: " + checked.error());
  }
  ::fcntl(firstHandedOver, F_SETFD, ::fcntl(firstHandedOver, F_GETFD) | FD_CLOEXEC);
  return std::optional<int>(firstHandedOver);
}

}  // namespace platform::server

namespace platform::server::detail {

namespace {

std::string errnoText(int e) { return text::LowerAscii(std::system_category().message(e)); }

}  // namespace

result::Status CheckListeningTcp(int fd) {
  const std::string which = "descriptor " + std::to_string(fd);
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    return result::Fail(errno == ENOTSOCK ? which + " is not a socket"
                                          : which + ": " + errnoText(errno));
  }
  sockaddr_storage local{};
  length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return result::Fail(which + ": getsockname: " + errnoText(errno));
  }
  if (type != SOCK_STREAM || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return result::Fail(which + " is not a TCP socket");
  }
  int listening = 0;
  length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) {
    return result::Fail(which + " is a TCP socket that does not listen");
  }
  return {};
}

}  // namespace platform::server::detail
