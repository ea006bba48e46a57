/// \file
/// Addresses taken apart by one strict URL grammar (scheme, user info, host, path, query,
/// fragment), references resolved against a base, and the textual forms for the wire and for
/// messages. The server reads its request targets with it and the outbound helper its
/// addresses; what differs between the two is a ParseOptions value. Plain values, safe to use
/// from many threads.
#pragma once

#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::url {

/// An address taken apart, each part as the grammar read it; the functions write it again.
struct Address {
  std::string scheme;        ///< lower case, may be empty
  std::string opaque;        ///< "scheme:rest" without "//": rest
  bool hasUser = false;      ///< user info was written ("user@"), even an empty one
  bool hasPassword = false;  ///< the user info holds a ":" and a password, even an empty one
  std::string username;      ///< decoded
  std::string password;      ///< decoded
  std::string host;  ///< decoded (or as sent, see ParseOptions), "example.com:8080", "[::1]:80"
  std::string path;  ///< escaped form, as written
  bool forceQuery = false;  ///< the address ends in a lone "?", which is written again
  std::string rawQuery;     ///< the part after "?", still escaped, without the "?"
  std::string fragment;     ///< as written
  /// A scheme and a path from the root without "//" ("http:/a"): written again without it.
  bool omitHost = false;

  /// The host name without port or brackets ("::1" for "[::1]:80").
  std::string Hostname() const;
  /// The port as written, or empty.
  std::string Port() const;
  /// Host name in lower case, ":" and the port (the scheme's default when none is written).
  std::string CanonicalHostPort() const;
  /// The path as sent on the wire: the written path when it is validly escaped; else with each
  /// byte that may not stand escaped, escapes of unreserved characters written as the
  /// characters, and every other escape kept as written.
  std::string EscapedPath() const;
  /// Path and query of the request line ("/" for an empty path).
  std::string RequestUri() const;
  /// The whole address; the password, if any, shown as "***".
  std::string Redacted() const;
  /// The whole address without user info and fragment, as carried in "Referer".
  std::string WithoutUserinfo() const;
};

/// What the grammar takes beyond "*", a path from the root and an absolute address. The
/// defaults read an address to call; RequestTarget reads the target of a request line.
struct ParseOptions {
  /// "#" opens a fragment; otherwise it is a byte of the path or query like any other.
  bool fragment = true;
  /// A relative reference ("a/b", "../c") is an address; otherwise it does not parse.
  bool relative = true;
  /// "//host/path" names a host even with no scheme before it; otherwise it is a path.
  bool networkPath = true;
  /// The user info is checked and decoded and the host decoded, and a bracketed host may carry
  /// a zone ("[fe80::1%25eth0]"). Otherwise the user info is passed over and the host kept as
  /// sent, checked only for bytes a host may hold, its brackets closed by the first "]".
  bool decodeAuthority = true;
};

/// A request line's target: no fragment, no relative reference, a path that may begin with "//",
/// and the host of an absolute-form target as the client sent it.
inline constexpr ParseOptions RequestTarget{false, false, false, false};

/// `raw` taken apart, or the cause ("missing protocol scheme", "invalid URL escape \"%zz\"").
result::Result<Address> Parse(std::string_view raw, const ParseOptions& options = {});

/// `ref` resolved against `base`, as a browser resolves a link.
Address ResolveReference(const Address& base, const Address& ref);

/// `raw` with the password of its user info, if it has one, replaced by "***"; works on text
/// that does not parse.
std::string RedactText(std::string_view raw);

/// `s` escaped for the user or password part of an address.
std::string EscapeUserinfo(std::string_view s);

/// `segment` escaped to stand as one path segment between two "/": every byte but the unreserved
/// ones (letters, digits, "-", ".", "_", "~") written as "%XX", so that "/", "?", "#", "%" and
/// non-ASCII bytes stay data ("a/../b" gives "a%2F..%2Fb"). A whole segment "." or ".." is
/// written "%2E" or "%2E%2E": left as it is, any peer or proxy that resolves the path (as
/// ResolveReference does) would read it as a step to the same or the parent folder and the
/// request would name another resource; dot-segments are removed from the path as written, so
/// the escaped form is a name. An empty segment stays empty.
std::string EscapePathSegment(std::string_view segment);

}  // namespace platform::url
