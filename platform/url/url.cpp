// The written forms of an address and the resolution of references. An address is written back
// with the escapes it came with wherever they are valid, so that what goes on the wire is what
// the caller wrote.
#include "platform/url/url.h"

#include <algorithm>

#include "platform/text/text.h"
#include "platform/url/internal.h"

namespace platform::url {

namespace detail {

namespace {
bool in(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

bool ShouldEscape(unsigned char c, Mode mode) {
  if (text::IsAlpha(static_cast<char>(c)) || text::IsDigit(static_cast<char>(c)) || in("-_.~", c))
    return false;
  // A host takes the sub-delimiters, the ":" of a port, the brackets of an IPv6 literal, and the
  // few characters left that it could never write escaped.
  if ((mode == Mode::host || mode == Mode::zone) && in("!$&'()*+,;=:[]<>\"", c)) return false;
  if (in("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::path:
        return c == '?';
      case Mode::userPassword:
        return in("@/?:", c);
      case Mode::fragment:
        return false;
      default:
        return true;
    }
  }
  return !(mode == Mode::fragment && in("!()*", c));
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      out += '%';
      text::AppendHex(out, c, 2, true);
    } else {
      out += ch;
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), text::IsDigit);
}

}  // namespace detail

namespace {

using detail::Escape;
using detail::Mode;

// Whether `ch` may stand in a written path as it is ("%" as the start of an escape).
bool pathByte(char ch) {
  return std::string_view("!$&'()*+,;=:@[]%").find(ch) != std::string_view::npos ||
         !detail::ShouldEscape(static_cast<unsigned char>(ch), Mode::path);
}

bool validEncodedPath(std::string_view s) { return std::all_of(s.begin(), s.end(), pathByte); }

// "example.com:80" as name and port, "[::1]" as "::1": the port of an address's host is the
// digits after its last colon, and may be absent.
text::HostPort cutPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && detail::ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

std::string userinfoText(const Address& a, bool hidePassword) {
  std::string out = Escape(a.username, Mode::userPassword);
  if (a.hasPassword)
    out += ":" + (hidePassword ? std::string("***") : Escape(a.password, Mode::userPassword));
  return out;
}

std::string toText(const Address& a, bool withUserinfo, bool hidePassword, bool withFragment) {
  std::string out;
  if (!a.scheme.empty()) out += a.scheme + ":";
  if (!a.opaque.empty()) {
    out += a.opaque;
  } else {
    const bool user = a.hasUser && withUserinfo;
    if (!a.scheme.empty() || !a.host.empty() || user) {
      if (!(a.omitHost && a.host.empty() && !user)) {
        if (!a.host.empty() || !a.path.empty() || user) out += "//";
        if (user) out += userinfoText(a, hidePassword) + "@";
        out += Escape(a.host, Mode::host);
      }
    }
    const std::string path = a.EscapedPath();
    if (!path.empty() && path[0] != '/' && !a.host.empty()) out += '/';
    if (out.empty()) {
      const std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (a.forceQuery || !a.rawQuery.empty()) out += "?" + a.rawQuery;
  if (withFragment && !a.fragment.empty()) out += "#" + a.fragment;
  return out;
}

// Joins a reference path to a base path and removes "." and ".." segments.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string str = dst.substr(1);
      const size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string Address::Hostname() const { return cutPort(host).host; }

std::string Address::Port() const { return cutPort(host).port; }

std::string Address::CanonicalHostPort() const {
  text::HostPort split = cutPort(host);
  std::string name = text::LowerAscii(split.host);
  std::string port = std::move(split.port);
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "socks5" ? "1080" : "80";
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return name + ":" + port;
}

std::string Address::EscapedPath() const {
  if (validEncodedPath(path)) return path;
  // A "%" that opens no escape is a byte of the path like any other.
  if (!text::PercentDecode(path)) return Escape(path, Mode::path);
  // The bytes that may not stand are escaped. An escape of a letter, a digit or "-_~" means
  // the same as the character and is written as it; any other escape stays as written, so that
  // an escaped "/" ("%2F") stays a byte of its segment instead of becoming a separator, and an
  // escaped "." stays one, since a segment of "%2E%2E" written as ".." would step up the path.
  std::string out;
  out.reserve(path.size() + 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char ch = path[i];
    if (ch == '%') {
      const char byte =
          static_cast<char>(text::HexValue(path[i + 1]) << 4 | text::HexValue(path[i + 2]));
      if (text::IsAlpha(byte) || text::IsDigit(byte) ||
          std::string_view("-_~").find(byte) != std::string_view::npos) {
        out += byte;
      } else {
        out.append(path, i, 3);
      }
      i += 2;
    } else if (pathByte(ch)) {
      out += ch;
    } else {
      out += '%';
      text::AppendHex(out, static_cast<unsigned char>(ch), 2, true);
    }
  }
  return out;
}

std::string Address::RequestUri() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string Address::Redacted() const { return toText(*this, true, true, true); }

std::string Address::WithoutUserinfo() const { return toText(*this, false, false, false); }

Address ResolveReference(const Address& base, const Address& ref) {
  Address url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    url.path = resolvePath(ref.EscapedPath(), "");
    return url;
  }
  if (!ref.opaque.empty()) {
    url.hasUser = url.hasPassword = false;
    url.username.clear();
    url.password.clear();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    if (ref.fragment.empty()) url.fragment = base.fragment;
  }
  url.host = base.host;
  url.hasUser = base.hasUser;
  url.hasPassword = base.hasPassword;
  url.username = base.username;
  url.password = base.password;
  url.path = resolvePath(base.EscapedPath(), ref.EscapedPath());
  return url;
}

std::string RedactText(std::string_view raw) {
  const size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  const size_t authorityStart = start + 2;
  const size_t authorityEnd = raw.find_first_of("/?#", authorityStart);
  const std::string_view authority = raw.substr(authorityStart, authorityEnd - authorityStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, authorityStart + colon + 1));
  out += "***";
  out += raw.substr(authorityStart + at);
  return out;
}

std::string EscapeUserinfo(std::string_view s) { return Escape(s, Mode::userPassword); }

std::string EscapePathSegment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    if (text::IsAlpha(ch) || text::IsDigit(ch) || ch == '-' || ch == '.' || ch == '_' ||
        ch == '~') {
      out += ch;
    } else {
      out += '%';
      text::AppendHex(out, static_cast<unsigned char>(ch), 2, true);
    }
  }
  return out;
}

}  // namespace platform::url
