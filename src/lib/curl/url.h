// Addresses as the outbound helper reads them: parsing with the usual web-client grammar
// (scheme, user info, host, path, query), resolving a redirect target against the current
// address, and the textual forms used on the wire and in messages. Private to package curl;
// plain values, safe to use from many threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace src::lib::curl {

struct Address {
  std::string scheme;  // lower case, may be empty
  std::string opaque;  // "scheme:rest" without "//": rest
  bool hasUser = false;
  bool hasPassword = false;
  std::string username;  // decoded
  std::string password;  // decoded
  std::string host;      // decoded, as written: "example.com:8080", "[::1]:80"
  std::string path;      // escaped form, as written
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;  // as written
  bool omitHost = false;

  // The host name without port or brackets ("::1" for "[::1]:80").
  std::string Hostname() const;
  // The port as written, or empty.
  std::string Port() const;
  // Host name in lower case, ":" and the port (the scheme's default when none is written).
  std::string CanonicalHostPort() const;
  // The path as sent on the wire: the written path when it is validly escaped, else escaped.
  std::string EscapedPath() const;
  // Path and query of the request line ("/" for an empty path).
  std::string RequestUri() const;
  // The whole address; the password, if any, shown as "***".
  std::string Redacted() const;
  // The whole address without user info and fragment, as carried in "Referer".
  std::string WithoutUserinfo() const;
};

// Parses `raw`. On failure returns nothing and sets `*error` to the cause.
std::optional<Address> parseAddress(std::string_view raw, std::string* error);

// `ref` resolved against `base`, as a browser resolves a link.
Address resolveReference(const Address& base, const Address& ref);

// `raw` with the password of its user info, if it has one, replaced by "***"; works on text
// that does not parse.
std::string redactText(std::string_view raw);

// `s` escaped for the user or password part of an address.
std::string escapeUserinfo(std::string_view s);

// Standard base64 of `data`, for Basic credentials.
std::string base64(std::string_view data);

}  // namespace src::lib::curl
