#include "platform/env/env.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/text/text.h"

namespace platform::env {

namespace {

// Reports a broken setting on standard error and exits. The logger is not used here so that
// this package needs no other but the text toolkit; the text never holds the setting's value.
[[noreturn]] void fail(std::string_view name, std::string_view problem) {
  std::string line = std::string(name) + ": " + std::string(problem) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(1);
}

// The number that `value` spells out whole, or none when it spells none. from_chars reads the
// decimal point whatever the locale says.
template <class T>
std::optional<T> numberIn(std::string_view value) {
  T number{};
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

// Whether `value` holds no space and no control byte.
bool printableWord(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

}  // namespace

std::string Get(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::string Secret(std::string_view name) {
  std::string fileSetting = std::string(name) + "_FILE";
  std::string path = Get(fileSetting, "");
  if (path.empty()) return Get(name, "");
  std::ifstream file(path, std::ios::binary);
  if (!file)
    fail(fileSetting, std::string("cannot read the file it names: ") + std::strerror(errno));
  std::ostringstream content;
  content << file.rdbuf();
  std::string secret = content.str();
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return secret;
}

std::chrono::seconds Seconds(std::string_view name, std::chrono::seconds fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<long long> seconds = numberIn<long long>(value);
  if (!seconds || *seconds <= 0) fail(name, "must be a positive whole number of seconds");
  return std::chrono::seconds(*seconds);
}

std::chrono::duration<double> FractionalSeconds(std::string_view name,
                                                std::chrono::duration<double> fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<double> seconds = numberIn<double>(value);
  if (!seconds || !(*seconds > 0) || !std::isfinite(*seconds)) {
    fail(name, "must be a positive number of seconds");
  }
  return std::chrono::duration<double>(*seconds);
}

std::size_t Bytes(std::string_view name, std::size_t fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<unsigned long long> bytes = numberIn<unsigned long long>(value);
  if (!bytes || *bytes == 0) fail(name, "must be a positive whole number of bytes");
  return static_cast<std::size_t>(*bytes);
}

int Port(std::string_view name, int fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<int> port = numberIn<int>(value);
  if (!port || *port < 0 || *port > 65535) fail(name, "must be a port number from 0 to 65535");
  return *port;
}

std::string ListenAddress(std::string_view name) {
  std::string value = Get(name, "");
  if (value.empty()) return value;
  auto split = text::SplitHostPort(value);
  std::optional<int> port;
  if (split && split->port.size() <= 5) port = numberIn<int>(split->port);
  if (!printableWord(value) || !port || *port < 0 || *port > 65535) {
    fail(name, "must be host:port with a port number from 0 to 65535");
  }
  return value;
}

std::string HttpAddress(std::string_view name, std::string_view fallback) {
  std::string value = Get(name, fallback);
  auto startsWith = [&value](std::string_view scheme) {
    return value.size() > scheme.size() &&
           text::EqualFold(std::string_view(value).substr(0, scheme.size()), scheme);
  };
  std::size_t hostStart = startsWith("http://") ? 7 : startsWith("https://") ? 8 : 0;
  if (hostStart == 0 || !printableWord(value) || value[hostStart] == '/' ||
      value[hostStart] == '?' || value[hostStart] == '#') {
    fail(name, "must be an http:// or https:// address with a host");
  }
  return value;
}

}  // namespace platform::env
