#include "platform/env/env.h"

#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::env {

namespace {

// Reports a broken setting on standard error and exits. The logger is not used here so that
// this package stays free of dependencies; the text never holds the setting's value.
[[noreturn]] void fail(std::string_view name, std::string_view problem) {
  std::string line = std::string(name) + ": " + std::string(problem) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(1);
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
  std::string text = Get(name, "");
  if (text.empty()) return fallback;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) {
    fail(name, "must be a positive whole number of seconds");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace platform::env
