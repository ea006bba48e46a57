#include "platform/fmt/fmt.h"

#include <unistd.h>

#include <cerrno>

namespace platform::fmt {

void Print(std::string_view text) {
  // A pipe or terminal may take less than asked; go on from where it stopped.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace platform::fmt
