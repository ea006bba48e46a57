#include "platform/form/form.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace platform::form {

namespace {

constexpr char32_t runeError = 0xFFFD;

// Decodes the UTF-8 sequence at the start of `s` (not empty). An invalid or cut-off sequence
// counts as one byte, decoded as U+FFFD, so callers can tell it from a real U+FFFD by width.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t width = 0;
  char32_t rune = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {runeError, 1};
  }
  if (s.size() < width) return {runeError, 1};
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char c = byte(i);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return {runeError, 1};
    rune = (rune << 6) | (c & 0x3F);
  }
  return {rune, width};
}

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
    const auto [rune, width] = decodeRune(s);
    if (!isSpace(rune)) break;
    s.remove_prefix(width);
  }
  return s;
}

std::string_view trimSpace(std::string_view s) {
  s = trimLeftSpace(s);
  std::size_t end = 0;  // just past the last rune that is not white space
  for (std::size_t i = 0; i < s.size();) {
    const auto [rune, width] = decodeRune(s.substr(i));
    i += width;
    if (!isSpace(rune)) end = i;
  }
  return s.substr(0, end);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- Media types (RFC 2045 tokens and parameters) ---

bool isTSpecial(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}

// Splits `v` into its leading token and the rest.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  const auto end = std::find_if(v.begin(), v.end(), [](char c) { return !isTokenChar(c); });
  const auto n = static_cast<std::size_t>(end - v.begin());
  return {v.substr(0, n), v.substr(n)};
}

// A parameter value: a token or a quoted string. An empty value with `rest` equal to `v`
// means nothing could be taken.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    const auto [token, rest] = consumeToken(v);
    return {std::string(token), rest};
  }
  std::string value;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return {value, v.substr(i + 1)};
    // A backslash before anything but a special character is taken literally, as some
    // clients send unescaped Windows paths.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      value += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v};
    value += c;
  }
  return {"", v};  // no closing quote
}

struct mediaParam {
  std::string name;  // lower-cased; empty when `v` holds no parameter
  std::string value;
  std::string_view rest;
};

// One "; name=value" from the front of `v`.
mediaParam consumeMediaParam(std::string_view v) {
  std::string_view rest = trimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return {"", "", v};
  rest = trimLeftSpace(rest.substr(1));
  auto [name, afterName] = consumeToken(rest);
  if (name.empty()) return {"", "", v};
  rest = trimLeftSpace(afterName);
  if (rest.empty() || rest[0] != '=') return {"", "", v};
  rest = trimLeftSpace(rest.substr(1));
  auto [value, afterValue] = consumeValue(rest);
  if (value.empty() && afterValue == rest) return {"", "", v};
  return {lowerASCII(name), std::move(value), afterValue};
}

std::string checkMediaType(std::string_view s) {
  const auto [type, rest] = consumeToken(s);
  if (type.empty()) return "mime: no media type";
  if (rest.empty()) return "";
  if (rest[0] != '/') return "mime: expected slash after first token";
  const auto [subtype, tail] = consumeToken(rest.substr(1));
  if (subtype.empty()) return "mime: expected token after slash";
  if (!tail.empty()) return "mime: unexpected content after media subtype";
  return "";
}

// Parses a "Content-Type" value. `mediaType` gets the lower-cased type, which stays set when
// only a parameter is malformed: such a body is still treated by its type.
std::string parseMediaType(std::string_view v, std::string& mediaType) {
  const std::string_view base = v.substr(0, v.find(';'));
  mediaType = std::string(trimSpace(lowerASCII(base)));
  if (std::string err = checkMediaType(mediaType); !err.empty()) {
    mediaType.clear();
    return err;
  }
  // Parameter values are not needed here, only whether they parse; names are kept to catch
  // a parameter given twice with different values.
  std::map<std::string, std::string, std::less<>> params;
  v.remove_prefix(base.size());
  while (!(v = trimLeftSpace(v)).empty()) {
    mediaParam param = consumeMediaParam(v);
    if (param.name.empty()) {
      if (trimSpace(param.rest) == ";") break;  // a trailing ";" is allowed
      return "mime: invalid media parameter";
    }
    const auto [it, inserted] = params.try_emplace(param.name, param.value);
    if (!inserted && it->second != param.value) {
      mediaType.clear();
      return "mime: duplicate parameter name";
    }
    v = param.rest;
  }
  return "";
}

// --- Query strings ---

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Code points below U+0800 that are not printable (white space, controls, format characters
// and unassigned ones). An escape piece is at most three bytes starting with "%", so no
// larger rune can occur whole in it.
constexpr std::array<std::pair<char32_t, char32_t>, 20> notPrintable = {{
    {0x0080, 0x00a0}, {0x00ad, 0x00ad}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038b, 0x038b},
    {0x038d, 0x038d}, {0x03a2, 0x03a2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058b, 0x058c},
    {0x0590, 0x0590}, {0x05c8, 0x05cf}, {0x05eb, 0x05ee}, {0x05f5, 0x0605}, {0x061c, 0x061c},
    {0x06dd, 0x06dd}, {0x070e, 0x070f}, {0x074b, 0x074c}, {0x07b2, 0x07bf}, {0x07fb, 0x07fc},
}};

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return std::none_of(notPrintable.begin(), notPrintable.end(),
                      [r](const auto& range) { return r >= range.first && r <= range.second; });
}

void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// `s` in double quotes, with quotes, backslashes, bytes outside UTF-8 and runes that cannot be
// printed written as escapes (\n, \x01, \xff, \u00a0), so an error text stays one clean line.
std::string quote(std::string_view s) {
  static constexpr std::string_view controls = "\a\b\f\n\r\t\v", letters = "abfnrtv";
  std::string out = "\"";
  while (!s.empty()) {
    const auto [rune, width] = decodeRune(s);
    const std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    if (rune == runeError && width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += bytes;
    } else if (isPrint(rune)) {
      out += bytes;
    } else if (const std::size_t i = controls.find(static_cast<char>(rune));
               rune < 0x80 && i != std::string_view::npos) {
      out += '\\';
      out += letters[i];
    } else if (rune < 0x80) {
      out += "\\x";
      appendHex(out, rune, 2);
    } else if (rune < 0x10000) {
      out += "\\u";
      appendHex(out, rune, 4);
    } else {
      out += "\\U";
      appendHex(out, rune, 8);
    }
  }
  return out + "\"";
}

// Decodes one key or value of a query: "+" is a space, "%XY" the byte 0xXY.
std::string queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      return "invalid URL escape " + quote(s.substr(i, 3));
    }
  }
  return "";
}

// The body of a form post, read to its end but never more than MaxFormBytes + 1 bytes.
std::string readBody(http::Body& body, std::string& data) {
  std::array<char, 32 * 1024> chunk;
  while (data.size() <= MaxFormBytes) {
    std::string err;
    const std::size_t want = std::min(chunk.size(), MaxFormBytes + 1 - data.size());
    const std::size_t n = body.Read(chunk.data(), want, err);
    data.append(chunk.data(), n);
    if (!err.empty()) return err;
    if (n == 0) break;
  }
  return "";
}

// The form-encoded body of POST, PUT and PATCH requests. Other media types, "multipart/form-data"
// among them, are left unread.
std::string parsePostForm(http::Request& r, Values& form) {
  if (!r.body) return "missing form body";
  std::string contentType = r.headers.Get("Content-Type");
  // An absent type may be taken as opaque bytes (RFC 7231, 3.1.1.5).
  if (contentType.empty()) contentType = "application/octet-stream";
  std::string mediaType;
  std::string err = parseMediaType(contentType, mediaType);
  if (mediaType != "application/x-www-form-urlencoded") return err;

  std::string data;
  if (std::string readErr = readBody(*r.body, data); !readErr.empty()) {
    return err.empty() ? readErr : err;
  }
  if (data.size() > MaxFormBytes) return "http: POST too large";
  std::string queryErr = ParseQuery(data, form);
  return err.empty() ? queryErr : err;
}

}  // namespace

std::string ParseQuery(std::string_view query, Values& out) {
  std::string firstErr;
  std::string key, value;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find_first_of("&;"), query.size());
    std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) continue;
    const std::size_t eq = std::min(pair.find('='), pair.size());
    std::string err = queryUnescape(pair.substr(0, eq), key);
    if (err.empty()) err = queryUnescape(pair.substr(std::min(eq + 1, pair.size())), value);
    if (!err.empty()) {
      if (firstErr.empty()) firstErr = std::move(err);
      continue;
    }
    out[key].push_back(value);
  }
  return firstErr;
}

std::string ParseForm(http::Request& r, Values& form) {
  std::string err;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") err = parsePostForm(r, form);
  std::string queryErr = ParseQuery(r.rawQuery, form);
  return err.empty() ? queryErr : err;
}

std::string ParseForm(http::Request& r) {
  Values form;
  return ParseForm(r, form);
}

}  // namespace platform::form
