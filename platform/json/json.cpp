#include "platform/json/json.h"

#include "platform/utf8/utf8.h"

#include <cstddef>
#include <cstdint>

namespace platform::json {

namespace {

// Writes `c` as \u00XX with lower-case hex digits.
void escapeByte(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::ValidSequence(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript source, so they never travel raw.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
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
      // Escaped so that a body can be embedded in HTML without opening a tag or an entity.
      case '<':
      case '>':
      case '&':
        escapeByte(out, c);
        break;
      default:
        if (c < 0x20) {
          escapeByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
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
  out_ += Quote(key);
  out_ += ':';
}

void Writer::String(std::string_view value) {
  separate();
  out_ += Quote(value);
  needComma_ = true;
}

void Writer::Null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

}  // namespace platform::json
