// Address parsing follows the URL grammar strictly, because which texts count as "does not
// parse" (a construction error) and which parse but cannot be sent (a send error) is part of
// the helper's contract.
#include "src/lib/curl/url.h"

#include <algorithm>
#include <cctype>

namespace src::lib::curl {
namespace {

// The component a text belongs to, which decides what shouldEscape, unescape and escape do with
// each byte. Zone is the part of a bracketed host from "%25" up to the closing bracket, and it
// accepts more escapes than Host does.
enum class Mode { Path, Host, Zone, UserPassword, Fragment };

// Compares ASCII ranges directly, so unlike std::isalnum the answer does not change with the
// locale, and bytes of 0x80 and above are not letters.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool in(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// True when `c` must be written as %XX in `mode`. unescape also uses it to find characters that
// may not stand raw in a host, so a change here alters which addresses parse as well as how they
// are printed.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c) || in("-_.~", c)) return false;
  // A host takes the sub-delimiters, the ":" of a port, the brackets of an IPv6 literal, and the
  // few characters left that it could never write escaped.
  if ((mode == Mode::Host || mode == Mode::Zone) && in("!$&'()*+,;=:[]<>\"", c)) return false;
  if (in("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::Path:
        return c == '?';
      case Mode::UserPassword:
        // These four would end the user info or split it at the wrong place: a username "a:b" is
        // written "a%3Ab" so that its colon is not read as the start of the password.
        return in("@/?:", c);
      case Mode::Fragment:
        return false;
      default:
        // Host and Zone get here with just "/", "?" and "@", since the other characters of this
        // set were accepted above.
        return true;
    }
  }
  return !(mode == Mode::Fragment && in("!()*", c));
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHex(char c) { return unhex(c) >= 0; }

// Decodes %XX escapes, refusing bad escapes and, in hosts, characters a host cannot hold.
std::optional<std::string> unescape(std::string_view s, Mode mode, std::string* error) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c == '%') {
      const std::string escapeText(s.substr(i, 3));
      // Needs two hex digits after the "%". The bounds test comes first because s[i + 1] and s[i +
      // 2] would otherwise read past a text ending in "%" or "%4"; substr merely clips the excerpt
      // for the message.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        *error = "invalid URL escape \"" + escapeText + "\"";
        return std::nullopt;
      }
      const int v = unhex(s[i + 1]) * 16 + unhex(s[i + 2]);
      // Hosts may escape only non-ASCII bytes, and "%25" opens an IPv6 zone.
      const bool hostRefuses = mode == Mode::Host && v < 0x80 && escapeText != "%25";
      // A zone may escape a space or whatever a host could also hold raw: "%20" and "%41" pass,
      // while "%2F" is refused because a host cannot contain "/".
      const bool zoneRefuses =
          mode == Mode::Zone && escapeText != "%25" && v != ' ' && shouldEscape(v, Mode::Host);
      if (hostRefuses || zoneRefuses) {
        *error = "invalid URL escape \"" + escapeText + "\"";
        return std::nullopt;
      }
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    // Raw bytes of 0x80 and above pass through unchanged; escape later writes them as %XX.
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      *error = "invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name";
      return std::nullopt;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Without the unsigned conversion, a byte of 0x80 or more could be negative and index outside
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Tells EscapedPath whether a path can go out as written. A "%" is accepted without looking at its
// digits; parseAddress has already checked those through unescape. Characters such as "!" and "["
// are let through although escape would encode them, so the written form survives.
bool validEncodedPath(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return in("!$&'()*+,;=:@[]%", c) || !shouldEscape(c, Mode::Path);
  });
}

// Accepts an empty text, a bare ":" and ":" followed by digits. The characters are tested, not the
// size of the number.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return isAlnum(c) || in("-._:~!$&'()*+,;=%@", c);
  });
}

// Checks the port, then decodes the host with its brackets and port still attached; splitHostPort
// takes them apart later. Returns nothing and sets `*error` on failure.
std::optional<std::string> parseHost(std::string_view host, std::string* error) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *error = "missing ']' in host";
      return std::nullopt;
    }
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      *error = "invalid port \"" + std::string(colonPort) + "\" after host";
      return std::nullopt;
    }
    // The zone follows different escape rules, so the host is decoded in three pieces:
    // "[fe80::1%25en0]:80" becomes "[fe80::1", "%25en0" and "]:80", joined as "[fe80::1%en0]:80".
    // escape turns that "%" back into "%25" when the address is printed.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Mode::Host, error);
      if (!a) return std::nullopt;
      auto b = unescape(host.substr(zone, close - zone), Mode::Zone, error);
      if (!b) return std::nullopt;
      auto c = unescape(host.substr(close), Mode::Host, error);
      if (!c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      *error = "invalid port \"" + std::string(colonPort) + "\" after host";
      return std::nullopt;
    }
  }
  return unescape(host, Mode::Host, error);
}

// Fills the host and user info of `*out`. A failure can leave it partly filled, which does no harm
// in parseAddress because the address is then dropped.
bool parseAuthority(std::string_view authority, Address* out, std::string* error) {
  // The last "@" ends the user info, so "a@b@h" has user "a@b" and host "h".
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), error);
  if (!host) return false;
  out->host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    *error = "curl: invalid userinfo";
    return false;
  }
  // Split at the first colon and before decoding, so "a:b:c" gives user "a" and password "b:c",
  // and an escaped "%3A" in the name does not split it. "a:" sets hasPassword with an empty
  // password.
  const size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::UserPassword, error);
  if (!user) return false;
  out->hasUser = true;
  out->username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::UserPassword, error);
    if (!password) return false;
    out->hasPassword = true;
    out->password = std::move(*password);
  }
  return true;
}

// Splits a leading "scheme:"; a text that cannot start with a scheme has none.
bool splitScheme(std::string_view raw, std::string* scheme, std::string_view* rest,
                 std::string* error) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" is treated as having none; parseAddress then
      // refuses it for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *error = "missing protocol scheme";
        return false;
      }
      // Whatever precedes the colon counts as a scheme if its characters fit: "example.com:8080"
      // yields scheme "example.com" and rest "8080", which parseAddress stores as opaque.
      scheme->assign(raw.substr(0, i));
      // Lower case lets CanonicalHostPort compare the scheme with plain literals. The lambda takes
      // unsigned char because std::tolower is undefined for negative values other than EOF.
      std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                     [](unsigned char x) { return std::tolower(x); });
      *rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  *rest = raw;
  return true;
}

std::string userinfoText(const Address& a, bool hidePassword) {
  std::string out = escape(a.username, Mode::UserPassword);
  // The mask is added after escaping, since escape would turn "***" into "%2A%2A%2A". An empty
  // password is masked too, as hasPassword decides and not the text.
  if (a.hasPassword)
    out += ":" + (hidePassword ? std::string("***") : escape(a.password, Mode::UserPassword));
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
        out += escape(a.host, Mode::Host);
      }
    }
    const std::string path = a.EscapedPath();
    if (!path.empty() && path[0] != '/' && !a.host.empty()) out += '/';
    // With nothing written before it, a path such as "a:b" would be read back as scheme "a";
    // "./a:b" keeps it a path.
    if (out.empty()) {
      const std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  // forceQuery preserves a bare "?" that an empty rawQuery alone could not represent.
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
    // Keeps the base up to and including its last slash: "/a/b" with "c" gives "/a/c". A base
    // without a slash contributes nothing.
    const size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  // `dst` starts with its own slash, and a leading "/" in the input yields an empty first element,
  // so the result runs one slash ahead: "/a/b/../c" grows as "//a", "//a/b", "//a", "//a/c" and is
  // trimmed to "/a/c" at the end.
  std::string dst = "/";
  bool first = true;
  // `remaining` and `elem` point into `full`, which must not change until the last use of `elem`
  // after the loop.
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
      // Nothing is left to remove, so ".." stops at the root. Resetting `first` avoids a doubled
      // slash before the next element: "/../b" gives "/b".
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
  // A final dot segment names a directory, so its slash is kept: "/a/b/.." becomes "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Either output may be null when the caller does not want it.
void splitHostPort(std::string_view hostPort, std::string* host, std::string* port) {
  std::string_view h = hostPort;
  std::string_view p;
  const size_t colon = h.rfind(':');
  // The port test keeps a bare IPv6 literal whole: in "[::1]" the last colon is followed by "1]",
  // which is no port, so the text stays intact and just loses its brackets.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (host) host->assign(h);
  if (port) port->assign(p);
}

}  // namespace

std::string Address::Hostname() const {
  std::string name;
  splitHostPort(host, &name, nullptr);
  return name;
}

std::string Address::Port() const {
  std::string port;
  splitHostPort(host, nullptr, &port);
  return port;
}

std::string Address::CanonicalHostPort() const {
  std::string name = Hostname();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char x) { return std::tolower(x); });
  std::string port = Port();
  // A host written as "h:" also has an empty port and gets the default. Schemes other than "https"
  // and "socks5" fall to "80".
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "socks5" ? "1080" : "80";
  // Hostname removed the brackets; without them the colons of an IPv6 address would run into the
  // port.
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return name + ":" + port;
}

// A path that is not fit to send is decoded first so that its existing escapes are not escaped
// twice: "/a b%20c" becomes "/a%20b%20c". If decoding fails, the raw text is escaped instead,
// which turns its "%" into "%25".
std::string Address::EscapedPath() const {
  if (validEncodedPath(path)) return path;
  std::string ignored;
  const auto decoded = unescape(path, Mode::Path, &ignored);
  return escape(decoded.value_or(path), Mode::Path);
}

std::string Address::RequestUri() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string Address::Redacted() const { return toText(*this, true, true, true); }

std::string Address::WithoutUserinfo() const { return toText(*this, false, false, false); }

std::optional<Address> parseAddress(std::string_view raw, std::string* error) {
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    *error = "curl: invalid control character in URL";
    return std::nullopt;
  }
  Address a;
  // The fragment is cut off before the rest is examined, so "?", "/" or ":" inside it cannot be
  // taken for structure. It is decoded just to check its escapes and is stored as written.
  const size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view fragment = raw.substr(hash + 1);
    if (!unescape(fragment, Mode::Fragment, error)) return std::nullopt;
    a.fragment = fragment;
    raw = raw.substr(0, hash);
  }
  if (raw == "*") {
    a.path = "*";
    return a;
  }
  std::string_view rest;
  if (!splitScheme(raw, &a.scheme, &rest, error)) return std::nullopt;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    a.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    a.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  // Without a leading slash, a text with a scheme is opaque ("mailto:x") and returns before any
  // host or path is parsed. Without a scheme it is a relative path, whose first segment may hold
  // no colon: "a/b:c" parses, "1a:b" does not.
  if (rest.empty() || rest[0] != '/') {
    if (!a.scheme.empty()) {
      a.opaque = rest;
      return a;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      *error = "first path segment in URL cannot contain colon";
      return std::nullopt;
    }
  }

  if ((!a.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, &a, error)) return std::nullopt;
  } else if (!a.scheme.empty() && !rest.empty() && rest[0] == '/') {
    a.omitHost = true;
  }
  // The check decodes the path but the written form is kept, so an escaped "%2F" is not confused
  // with a real "/" when EscapedPath sends it.
  if (!unescape(rest, Mode::Path, error)) return std::nullopt;
  a.path = rest;
  return a;
}

Address resolveReference(const Address& base, const Address& ref) {
  Address url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  // A reference with its own scheme, host or user info takes nothing further from `base`. The
  // empty second argument makes resolvePath just clean up the dot segments of its path.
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
  // A reference without an authority stays on the base host and carries its user name and password
  // along.
  url.host = base.host;
  url.hasUser = base.hasUser;
  url.hasPassword = base.hasPassword;
  url.username = base.username;
  url.password = base.password;
  url.path = resolvePath(base.EscapedPath(), ref.EscapedPath());
  return url;
}

std::string redactText(std::string_view raw) {
  const size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  const size_t authorityStart = start + 2;
  const size_t authorityEnd = raw.find_first_of("/?#", authorityStart);
  // When no delimiter follows, authorityEnd is npos and the length is huge; substr clips it to the
  // end of the text.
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

std::string escapeUserinfo(std::string_view s) { return escape(s, Mode::UserPassword); }

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes form 24 bits, written as four groups of six: "Man" gives "TWFu". The test adds to
  // `i` because data.size() - 2 would wrap around for short input.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=". Empty input yields an empty string.
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace src::lib::curl
