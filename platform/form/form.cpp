#include "platform/form/form.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/text/text.h"
#include "platform/utf8/utf8.h"

namespace platform::form {

namespace {

using result::Fail;
using result::Failure;
using result::Result;
using result::Status;

// Unicode white space, the set that media-type parsing trims.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    const utf8::Rune rune = utf8::DecodeRune(s);
    if (!isSpace(rune.value)) break;
    s.remove_prefix(rune.width);
  }
  return s;
}

std::string_view trimSpace(std::string_view s) {
  s = trimLeftSpace(s);
  std::size_t end = 0;  // just past the last rune that is not white space
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune rune = utf8::DecodeRune(s.substr(i));
    i += rune.width;
    if (!isSpace(rune.value)) end = i;
  }
  return s.substr(0, end);
}

// --- Media types (RFC 2045 tokens and parameters) ---

bool isSeparator(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isSeparator(c);
}

// Splits `v` into its leading token and the rest.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  const auto end = std::find_if(v.begin(), v.end(), [](char c) { return !isTokenChar(c); });
  const auto n = static_cast<std::size_t>(end - v.begin());
  return {v.substr(0, n), v.substr(n)};
}

// A parameter value and what follows it.
struct ValuePiece {
  std::string value;
  std::string_view rest;
};

// The parameter value at the front of `v`: a token, or a quoted string that may be empty.
Result<ValuePiece> consumeValue(std::string_view v) {
  const Failure none{"mime: invalid media parameter"};
  if (v.empty()) return none;
  if (v[0] != '"') {
    const auto [token, rest] = consumeToken(v);
    if (token.empty()) return none;
    return ValuePiece{std::string(token), rest};
  }
  std::string value;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return ValuePiece{std::move(value), v.substr(i + 1)};
    // A backslash before anything but a special character is taken literally, as some
    // clients send unescaped Windows paths.
    if (c == '\\' && i + 1 < v.size() && isSeparator(v[i + 1])) {
      value += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return none;
    value += c;
  }
  return none;  // no closing quote
}

struct MediaParam {
  std::string name;  // lower-cased
  std::string value;
  std::string_view rest;
};

// One "; name=value" from the front of `v`.
Result<MediaParam> consumeMediaParam(std::string_view v) {
  const Failure malformed{"mime: invalid media parameter"};
  std::string_view rest = trimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return malformed;
  rest = trimLeftSpace(rest.substr(1));
  auto [name, afterName] = consumeToken(rest);
  if (name.empty()) return malformed;
  rest = trimLeftSpace(afterName);
  if (rest.empty() || rest[0] != '=') return malformed;
  Result<ValuePiece> value = consumeValue(trimLeftSpace(rest.substr(1)));
  if (!value) return value.failure();
  return MediaParam{text::LowerAscii(name), std::move(value->value), value->rest};
}

// Calls `visit` for each parameter of `v` (the part of a "Content-Type" value after its type)
// until `visit` returns false. Returns false when it stopped at a malformed parameter; a
// trailing ";" is none.
bool forEachParam(std::string_view v, const std::function<bool(const MediaParam&)>& visit) {
  while (!(v = trimLeftSpace(v)).empty()) {
    Result<MediaParam> param = consumeMediaParam(v);
    if (!param) return trimSpace(v) == ";";
    if (!visit(*param)) return true;
    v = param->rest;
  }
  return true;
}

Status checkMediaType(std::string_view s) {
  const auto [type, rest] = consumeToken(s);
  if (type.empty()) return Fail("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return Fail("mime: expected slash after first token");
  const auto [subtype, tail] = consumeToken(rest.substr(1));
  if (subtype.empty()) return Fail("mime: expected token after slash");
  if (!tail.empty()) return Fail("mime: unexpected content after media subtype");
  return {};
}

// A "Content-Type" value split at its first ";": the type, then its parameters.
std::pair<std::string_view, std::string_view> splitMediaType(std::string_view v) {
  const std::size_t semicolon = std::min(v.find(';'), v.size());
  return {v.substr(0, semicolon), v.substr(semicolon)};
}

// The lower-cased media type of a "Content-Type" value. A value with a malformed type, or
// with a parameter given twice with different values, has none. Parameter values are not
// needed here, only whether they clash.
Result<std::string> parseMediaType(std::string_view v) {
  const auto [base, params] = splitMediaType(v);
  std::string type(trimSpace(text::LowerAscii(base)));
  if (Status s = checkMediaType(type); !s) return s.failure();
  std::map<std::string, std::string, std::less<>> seen;
  bool clash = false;
  forEachParam(params, [&](const MediaParam& param) {
    const auto [it, inserted] = seen.try_emplace(param.name, param.value);
    clash = !inserted && it->second != param.value;
    return !clash;
  });
  if (clash) return Fail("mime: duplicate parameter name");
  return type;
}

// Whether every parameter of a "Content-Type" value is well formed. A malformed one leaves
// the type standing: such a body is still treated by its type.
Status checkMediaParams(std::string_view v) {
  if (forEachParam(splitMediaType(v).second, [](const MediaParam&) { return true; })) return {};
  return Fail("mime: invalid media parameter");
}

// The form-encoded body of POST, PUT and PATCH requests. Other media types, "multipart/form-data"
// among them, are left unread.
Status parsePostForm(http::Request& r, Values& form) {
  if (!r.body) return Fail("missing form body");
  std::string contentType = r.headers.Get("Content-Type");
  // An absent type may be taken as opaque bytes (RFC 7231, 3.1.1.5).
  if (contentType.empty()) contentType = "application/octet-stream";
  Result<std::string> type = parseMediaType(contentType);
  if (!type) return type.failure();
  // A parameter's failure comes before the body's own.
  const Status params = checkMediaParams(contentType);
  if (*type != "application/x-www-form-urlencoded") return params;

  // One byte past the bound is enough to tell a body that is too large.
  Result<std::string> data = http::ReadAll(*r.body, MaxFormBytes + 1);
  if (!data) return params ? data.failure() : params;
  if (data->size() > MaxFormBytes) return Fail("http: POST too large");
  Status query = ParseQuery(*data, form);
  return params ? query : params;
}

// The body's values (POST, PUT and PATCH only), then the query's; the body's failure comes
// before the query's.
Status parseForm(http::Request& r, Values& form) {
  Status body;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") body = parsePostForm(r, form);
  Status query = ParseQuery(r.rawQuery, form);
  return body ? query : body;
}

}  // namespace

Status ParseQuery(std::string_view query, Values& out) {
  Status first;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find_first_of("&;"), query.size());
    std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) continue;
    const std::size_t eq = std::min(pair.find('='), pair.size());
    Result<std::string> key = text::PercentDecode(pair.substr(0, eq), true);
    Result<std::string> value =
        key ? text::PercentDecode(pair.substr(std::min(eq + 1, pair.size())), true) : key;
    if (!value) {
      if (first) first = value.failure();
      continue;
    }
    out[*key].push_back(std::move(*value));
  }
  return first;
}

std::string ParseForm(http::Request& r, Values& form) { return parseForm(r, form).error(); }

std::string ParseForm(http::Request& r) {
  Values form;
  return ParseForm(r, form);
}

}  // namespace platform::form
