#include "platform/json/json.h"

#include "platform/text/text.h"
#include "platform/utf8/utf8.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::json {

namespace {

// Writes `c` as \u00XX with lower-case hex digits.
void escapeByte(std::string& out, unsigned char c) {
  out += "\\u00";
  text::AppendHex(out, c, 2);
}

// Bytes that go out as they are: printable ASCII but the quote, the backslash and the three
// characters that open HTML markup.
constexpr bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Appends the escape of the byte or sequence at the start of `s`; returns how many bytes of
// `s` it took.
std::size_t appendEscaped(std::string& out, std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c >= 0x80) {
    const std::size_t n = utf8::ValidSequence(s);
    if (n == 0) {
      out += "\\ufffd";
      return 1;
    }
    // U+2028 and U+2029 end lines in the scripts of a web page, so they never travel raw.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        (static_cast<unsigned char>(s[2]) & 0xFE) == 0xA8) {
      out += s[2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, n));
    }
    return n;
  }
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // Control bytes, and '<', '>', '&' so that a body can be embedded in HTML without
      // opening a tag or an entity.
      escapeByte(out, c);
  }
  return 1;
}

// Appends `s` as a quoted JSON string: runs of plain bytes in one piece, the rest escaped.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && isPlain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i < s.size()) i += appendEscaped(out, s.substr(i));
  }
  out += '"';
}

}  // namespace

result::Result<std::string> FormatDouble(double value) {
  if (std::isnan(value)) return result::Fail("json: NaN has no JSON form");
  if (std::isinf(value)) {
    return result::Fail(value > 0 ? "json: +Inf has no JSON form" : "json: -Inf has no JSON form");
  }
  char digits[32];  // the longest shortest form of a double is 24 bytes
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string out(digits, end);
  // A plain integral form would read back as an integer: the point keeps it a double.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void Writer::separate() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

void Writer::BeginObject() {
  separate();
  out_ += '{';
}

void Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
}

void Writer::BeginArray() {
  separate();
  out_ += '[';
}

void Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
}

void Writer::Key(std::string_view key) {
  separate();
  appendQuoted(out_, key);
  out_ += ':';
}

void Writer::String(std::string_view value) {
  separate();
  appendQuoted(out_, value);
  needComma_ = true;
}

void Writer::Null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

void Writer::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
}

void Writer::Int(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  needComma_ = true;
}

result::Status Writer::Double(double value) {
  auto formatted = FormatDouble(value);
  if (!formatted) return formatted.failure();
  separate();
  out_ += *formatted;
  needComma_ = true;
  return {};
}

}  // namespace platform::json
