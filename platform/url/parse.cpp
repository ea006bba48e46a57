// The URL grammar is followed strictly, because which texts do not parse is part of both
// callers' contracts: for the outbound helper it makes a construction error rather than a send
// error, for the server a request it refuses.
#include <algorithm>

#include "platform/text/text.h"
#include "platform/url/internal.h"
#include "platform/url/url.h"

namespace platform::url {
namespace {

using detail::Mode;
using detail::ShouldEscape;
using result::Fail;
using result::Result;
using result::Status;

constexpr auto npos = std::string_view::npos;

bool in(std::string_view set, char c) { return set.find(c) != npos; }

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A byte that a host never holds as it is; bytes past ASCII and the "%" of an escape pass.
bool badHostByte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x80 && c != '%' && ShouldEscape(c, Mode::host);
}

Status checkHostBytes(std::string_view s) {
  const auto bad = std::find_if(s.begin(), s.end(), badHostByte);
  if (bad == s.end()) return {};
  return Fail("invalid character " + text::Quote(std::string_view(&*bad, 1)) + " in host name");
}

// A host escapes only bytes past ASCII, and "%25" opens an IPv6 zone, which may escape more:
// a space and the bytes a host holds unescaped, besides bytes past ASCII. A zone written out
// escapes each byte past ASCII, so those escapes must read back here.
Result<std::string> decodeHost(std::string_view s, Mode mode) {
  if (Status bytes = checkHostBytes(s); !bytes) return bytes.failure();
  return text::PercentDecode(s, false, [mode](std::string_view piece, unsigned char byte) {
    if (piece == "%25" || byte >= 0x80) return true;
    return mode == Mode::zone && (byte == ' ' || !ShouldEscape(byte, Mode::host));
  });
}

Status checkPort(std::string_view colonPort) {
  if (detail::ValidOptionalPort(colonPort)) return {};
  return Fail("invalid port " + text::Quote(colonPort) + " after host");
}

// The host of an authority ("[::1]:80", "example.com"), decoded or as sent.
Result<std::string> parseHost(std::string_view host, bool decode) {
  if (!host.empty() && host[0] == '[') {
    // A zone may hold "]" itself, so a literal that may carry one ends at its last "]"; a host
    // kept as sent has no zone, and its literal ends at the first.
    const size_t close = decode ? host.rfind(']') : host.find(']');
    if (close == npos) return Fail("missing ']' in host");
    if (Status port = checkPort(host.substr(close + 1)); !port) return port.failure();
    if (const size_t zone = host.substr(0, close).find("%25"); decode && zone != npos) {
      Result<std::string> address = decodeHost(host.substr(0, zone), Mode::host);
      if (!address) return address;
      Result<std::string> zoneName = decodeHost(host.substr(zone, close - zone), Mode::zone);
      if (!zoneName) return zoneName;
      Result<std::string> port = decodeHost(host.substr(close), Mode::host);
      if (!port) return port;
      return *address + *zoneName + *port;
    }
  } else if (const size_t colon = host.rfind(':'); colon != npos) {
    if (Status port = checkPort(host.substr(colon)); !port) return port.failure();
  }
  if (decode) return decodeHost(host, Mode::host);
  if (Status bytes = checkHostBytes(host); !bytes) return bytes.failure();
  return std::string(host);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return text::IsAlpha(c) || text::IsDigit(c) || in("-._:~!$&'()*+,;=%@", c);
  });
}

// "user:password@host:port" into `a`; the user info only when `decode`.
Status parseAuthority(std::string_view authority, bool decode, Address& a) {
  const size_t at = authority.rfind('@');
  Result<std::string> host = parseHost(at == npos ? authority : authority.substr(at + 1), decode);
  if (!host) return host.failure();
  a.host = std::move(*host);
  if (at == npos || !decode) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("invalid userinfo");
  const size_t colon = userinfo.find(':');
  Result<std::string> user = text::PercentDecode(userinfo.substr(0, colon));
  if (!user) return user.failure();
  a.hasUser = true;
  a.username = std::move(*user);
  if (colon != npos) {
    Result<std::string> password = text::PercentDecode(userinfo.substr(colon + 1));
    if (!password) return password.failure();
    a.hasPassword = true;
    a.password = std::move(*password);
  }
  return {};
}

// Cuts "#fragment" off `raw`, checking its escapes.
Status cutFragment(std::string_view& raw, Address& a) {
  const size_t hash = raw.find('#');
  if (hash == npos) return {};
  const std::string_view fragment = raw.substr(hash + 1);
  if (Result<std::string> decoded = text::PercentDecode(fragment); !decoded) {
    return decoded.failure();
  }
  a.fragment = fragment;
  raw = raw.substr(0, hash);
  return {};
}

struct SchemeSplit {
  std::string scheme;  // lower case; empty when the text cannot start with a scheme
  std::string_view rest;
};

Result<SchemeSplit> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (text::IsAlpha(c)) continue;
    if (text::IsDigit(c) || in("+-.", c)) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return SchemeSplit{text::LowerAscii(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{"", raw};
}

// Cuts "?query" off `rest`; a lone "?" at the end is kept as a query that is written empty.
void cutQuery(std::string_view& rest, Address& a) {
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    a.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != npos) {
    a.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
}

// What follows the scheme and the query's cut: an authority when the options allow one here,
// then the path.
Status parseHierarchy(std::string_view rest, const ParseOptions& options, Address& a) {
  const bool authority = rest.substr(0, 2) == "//" &&
                         (!a.scheme.empty() || (options.networkPath && rest.substr(0, 3) != "///"));
  if (authority) {
    std::string_view written = rest.substr(2);
    rest = {};
    if (const size_t slash = written.find('/'); slash != npos) {
      rest = written.substr(slash);
      written = written.substr(0, slash);
    }
    if (Status parsed = parseAuthority(written, options.decodeAuthority, a); !parsed) return parsed;
  } else if (!a.scheme.empty() && !rest.empty() && rest[0] == '/') {
    a.omitHost = true;
  }
  if (Result<std::string> decoded = text::PercentDecode(rest); !decoded) return decoded.failure();
  a.path = rest;
  return {};
}

}  // namespace

Result<Address> Parse(std::string_view raw, const ParseOptions& options) {
  if (std::any_of(raw.begin(), raw.end(), isControl)) {
    return Fail("invalid control character in URL");
  }
  Address a;
  if (options.fragment) {
    if (Status cut = cutFragment(raw, a); !cut) return cut.failure();
  }
  if (raw == "*") {
    a.path = "*";
    return a;
  }
  Result<SchemeSplit> split = splitScheme(raw);
  if (!split) return split.failure();
  a.scheme = std::move(split->scheme);
  std::string_view rest = split->rest;
  cutQuery(rest, a);

  if (rest.empty() || rest[0] != '/') {
    if (!a.scheme.empty()) {
      a.opaque = rest;
      return a;
    }
    if (!options.relative) return Fail("neither a path from the root nor an absolute URL");
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != npos) return Fail("first path segment in URL cannot contain colon");
  }
  if (Status parsed = parseHierarchy(rest, options, a); !parsed) return parsed.failure();
  return a;
}

}  // namespace platform::url
