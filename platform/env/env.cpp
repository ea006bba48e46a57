#include "platform/env/env.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/text/text.h"

namespace platform::env {

namespace {

using result::Fail;
using result::Failure;

// The failure of a setting: its line names it and what a value must be, never the value.
Failure refused(std::string_view name, std::string_view problem) {
  return Fail(std::string(name) + ": " + std::string(problem));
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

// The prefix UsePrefix chose; read at every setting's read, which may be on any thread.
struct Chosen {
  std::mutex mutex;
  std::string prefix{DeclaredPrefix};
};

Chosen& chosen() {
  static Chosen* const c = new Chosen;
  return *c;
}

bool prefixWord(std::string_view prefix) {
  return !prefix.empty() && text::IsUpper(prefix[0]) &&
         std::all_of(prefix.begin(), prefix.end(),
                     [](char c) { return text::IsUpper(c) || text::IsDigit(c) || c == '_'; });
}

}  // namespace

result::Status UsePrefix(std::string_view prefix) {
  if (!prefixWord(prefix)) {
    return Fail("settings prefix " + text::Quote(prefix) +
                ": must be an upper-case letter followed by upper-case letters, digits and '_'");
  }
  std::lock_guard<std::mutex> lock(chosen().mutex);
  chosen().prefix = prefix;
  return {};
}

std::string Variable(std::string_view declared) {
  const std::string start = std::string(DeclaredPrefix) + "_";
  if (!declared.starts_with(start)) return std::string(declared);
  std::lock_guard<std::mutex> lock(chosen().mutex);
  return chosen().prefix + "_" + std::string(declared.substr(start.size()));
}

std::string Get(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

result::Result<Text::Value> Text::Read(std::string_view name, std::string_view fallback) {
  return Get(name, fallback);
}

result::Result<Secret::Value> Secret::Read(std::string_view name, std::string_view fallback) {
  std::string fileSetting = std::string(name) + "_FILE";
  std::string path = Get(fileSetting, "");
  if (path.empty()) return Get(name, fallback);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return refused(fileSetting,
                   std::string("cannot read the file it names: ") + std::strerror(errno));
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::string secret = content.str();
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return secret;
}

result::Result<Switch::Value> Switch::Read(std::string_view name, Value fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  if (value != "1" && value != "0") return refused(name, "must be 1 or 0");
  return value == "1";
}

result::Result<Seconds::Value> Seconds::Read(std::string_view name, Value fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<long long> seconds = numberIn<long long>(value);
  if (!seconds || *seconds <= 0) return refused(name, "must be a positive whole number of seconds");
  return Value(*seconds);
}

result::Result<SecondsOrZero::Value> SecondsOrZero::Read(std::string_view name, Value fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<long long> seconds = numberIn<long long>(value);
  if (!seconds || *seconds < 0)
    return refused(name, "must be a whole number of seconds, 0 or more");
  return Value(*seconds);
}

result::Result<FractionalSeconds::Value> FractionalSeconds::Read(std::string_view name,
                                                                 Value fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<double> seconds = numberIn<double>(value);
  if (!seconds || !(*seconds > 0) || !std::isfinite(*seconds)) {
    return refused(name, "must be a positive number of seconds");
  }
  return Value(*seconds);
}

result::Result<Bytes::Value> Bytes::Read(std::string_view name, Value fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<unsigned long long> bytes = numberIn<unsigned long long>(value);
  if (!bytes || *bytes == 0) return refused(name, "must be a positive whole number of bytes");
  return static_cast<Value>(*bytes);
}

result::Result<Port::Value> Port::Read(std::string_view name, Value fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<int> port = numberIn<int>(value);
  if (!port || *port < 0 || *port > 65535) {
    return refused(name, "must be a port number from 0 to 65535");
  }
  return *port;
}

result::Result<std::size_t> ReadCount(std::string_view name, std::size_t fallback,
                                      std::size_t least, std::size_t most) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::optional<unsigned long long> count = numberIn<unsigned long long>(value);
  if (!count || *count < least || *count > most) {
    return refused(name, "must be a whole number from " + std::to_string(least) + " to " +
                             std::to_string(most));
  }
  return static_cast<std::size_t>(*count);
}

result::Result<std::size_t> ReadChoice(std::string_view name,
                                       std::initializer_list<std::string_view> words,
                                       std::size_t fallback) {
  std::string value = Get(name, "");
  if (value.empty()) return fallback;
  std::string listed;
  std::size_t index = 0;
  for (const std::string_view word : words) {
    if (value == word) return index;
    if (index > 0) listed += index + 1 == words.size() ? " or " : ", ";
    listed += word;
    ++index;
  }
  return refused(name, "must be " + listed);
}

result::Result<ListenAddress::Value> ListenAddress::Read(std::string_view name,
                                                         std::string_view fallback) {
  std::string value = Get(name, fallback);
  if (value.empty()) return value;
  auto split = text::SplitHostPort(value);
  std::optional<int> port;
  if (split && split->port.size() <= 5) port = numberIn<int>(split->port);
  if (!printableWord(value) || !port || *port < 0 || *port > 65535) {
    return refused(name, "must be host:port with a port number from 0 to 65535");
  }
  return value;
}

result::Result<HttpAddress::Value> HttpAddress::Read(std::string_view name,
                                                     std::string_view fallback) {
  std::string value = Get(name, fallback);
  auto startsWith = [&value](std::string_view scheme) {
    return value.size() > scheme.size() &&
           text::EqualFold(std::string_view(value).substr(0, scheme.size()), scheme);
  };
  std::size_t hostStart = startsWith("http://") ? 7 : startsWith("https://") ? 8 : 0;
  if (hostStart == 0 || !printableWord(value) || value[hostStart] == '/' ||
      value[hostStart] == '?' || value[hostStart] == '#') {
    return refused(name, "must be an http:// or https:// address with a host");
  }
  return value;
}

std::string Written(std::string_view text) { return std::string(text); }

std::string Written(const char* text) { return text; }

std::string Written(bool on) { return on ? "1" : "0"; }

std::string Written(std::chrono::seconds seconds) { return std::to_string(seconds.count()); }

// The shortest decimal that reads back as the same number: "1", "0.5".
std::string Written(std::chrono::duration<double> seconds) {
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seconds.count());
  return std::string(digits, ec == std::errc() ? end : digits);
}

std::string Written(std::size_t bytes) { return std::to_string(bytes); }

std::string Written(int number) { return std::to_string(number); }

}  // namespace platform::env
