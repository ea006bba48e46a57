// The request target ("/a%20b?x=1", "http://host/p", "*", or CONNECT's "host:443") taken
// apart strictly: an origin-form path, an absolute URL, "*", or an authority, and nothing else.
#include <algorithm>

#include "platform/server/internal.h"

namespace platform::server::detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL path; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = unhex(s[i + 1]);
    int lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool validPortSuffix(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

// The host of an absolute-form target's authority ("user@host:port"): a bracketed IPv6
// address or a name, with at most a numeric port after it, of URL host characters only.
std::optional<std::string> parseAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || !validPortSuffix(host.substr(close + 1))) {
      return std::nullopt;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPortSuffix(host.substr(colon))) return std::nullopt;
  }
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:[]<>\"%";
  for (char c : host) {
    bool ok = isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
              allowed.find(c) != std::string_view::npos;
    if (!ok) return std::nullopt;
  }
  return std::string(host);
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view method, std::string_view target) {
  Target t;
  if (target == "*") {
    t.path = t.rawPath = "*";
    return t;
  }
  // CONNECT names only an authority ("host:443").
  std::string raw(target);
  if (method == "CONNECT" && !target.empty() && target[0] != '/') raw = "http://" + raw;

  std::string_view rest = raw;
  std::string_view scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    t.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (scheme.empty()) return std::nullopt;  // neither a path nor an absolute URL
    return t;                                 // an opaque URL such as "mailto:x": no path
  }
  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::size_t slash = rest.find('/', 2);
    std::string_view authority =
        rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
    std::optional<std::string> host = parseAuthority(authority);
    if (!host) return std::nullopt;
    t.host = *host;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::optional<std::string> path = unescapePath(rest);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  t.rawPath = std::string(rest);
  return t;
}

}  // namespace platform::server::detail
