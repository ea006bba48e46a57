#include "src/access/access.h"

#include <cstdio>

#include "platform/log/log.h"
#include "src/lib/auth/auth.h"

namespace src::access {

namespace {

// `field` with every byte outside printable ASCII, the space and the backslash as \xNN; "-"
// for an empty one, so that every field stays in its place.
void appendField(std::string& out, std::string_view field) {
  if (field.empty()) {
    out += '-';
    return;
  }
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
}

// "1.2ms", with three decimals below a millisecond.
std::string milliseconds(std::chrono::nanoseconds duration) {
  const double ms = static_cast<double>(duration.count()) / 1e6;
  char text[32];
  std::snprintf(text, sizeof text, ms < 1 ? "%.3fms" : "%.1fms", ms);
  return text;
}

}  // namespace

std::string Line(const platform::server::Answered& request, std::string_view lookup) {
  std::string line = "access: ";
  appendField(line, request.method);
  line += ' ';
  appendField(line, request.path);
  line += ' ';
  line += request.status == 0 ? "-" : std::to_string(request.status);
  line += ' ';
  line += std::to_string(request.bodyBytes);
  line += ' ';
  line += milliseconds(request.duration);
  line += " lookup=";
  line += lookup;
  return line;
}

void Write(const platform::server::Answered& request) {
  platform::log::Print(Line(request, src::lib::auth::TakeOutcome()));
}

}  // namespace src::access
