#include "platform/text/text.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/utf8/utf8.h"

namespace platform::text {

using result::Fail;
using result::Result;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, unsigned value, int digits, bool upperCase) {
  const char* digitsOf = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += digitsOf[(value >> shift) & 0xF];
}

Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace, const EscapeRule& allowed) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
      continue;
    }
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const std::string_view piece = s.substr(i, 3);
    if (piece.size() < 3 || !IsHex(piece[1]) || !IsHex(piece[2])) {
      return Fail("invalid URL escape " + Quote(piece));
    }
    const auto byte = static_cast<unsigned char>(HexValue(piece[1]) << 4 | HexValue(piece[2]));
    if (allowed && !allowed(piece, byte)) return Fail("invalid URL escape " + Quote(piece));
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

namespace {

void appendEscapedRune(std::string& out, char32_t rune) {
  static constexpr std::string_view controls = "\a\b\f\n\r\t\v", letters = "abfnrtv";
  if (const std::size_t i = controls.find(static_cast<char>(rune));
      rune < 0x80 && i != std::string_view::npos) {
    out += '\\';
    out += letters[i];
  } else if (rune < 0x80) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const utf8::Rune rune = utf8::DecodeRune(s);
    const std::string_view bytes = s.substr(0, rune.width);
    s.remove_prefix(rune.width);
    if (rune.value == utf8::RuneError && rune.width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
    } else if (rune.value == '"' || rune.value == '\\') {
      out += '\\';
      out += bytes;
    } else if (utf8::IsPrintable(rune.value)) {
      out += bytes;
    } else {
      appendEscapedRune(out, rune.value);
    }
  }
  return out + "\"";
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const std::size_t first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

Result<HostPort> SplitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    if (close + 1 == address.size()) return Fail("missing port in address");
    if (address[close + 1] != ':') return Fail("too many colons in address");
    return HostPort{std::string(address.substr(1, close - 1)),
                    std::string(address.substr(close + 2))};
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return Fail("too many colons in address");
  }
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

HostPort CutHostPort(std::string_view address) {
  if (auto split = SplitHostPort(address)) return std::move(split).value();
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return {std::string(address.substr(1, address.size() - 2)), ""};
  }
  return {std::string(address), ""};
}

bool IsTokenByte(char c) {
  // A table, since every header name of every request and answer is checked byte by byte.
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) {
      t[b] = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    }
    for (char mark : std::string_view("!#$%&'*+-.^_`|~")) {
      t[static_cast<unsigned char>(mark)] = true;
    }
    return t;
  }();
  return table[static_cast<unsigned char>(c)];
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenByte);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsToken(out)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? UpperAscii(c) : LowerAscii(c);
    upper = c == '-';
  }
  return out;
}

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < ' ' && c != '\t') || c == 0x7f;
  });
}

std::string Demangle(const std::string& mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : mangled;
  std::free(name);
  return out;
}

}  // namespace platform::text
