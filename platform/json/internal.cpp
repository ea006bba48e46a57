// The helpers that the record decoding and the value reader share.
#include "platform/json/internal.h"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/text/text.h"
#include "platform/utf8/utf8.h"

namespace platform::json::detail {

namespace {

// Whether every byte of `s` is part of a valid UTF-8 sequence.
bool allValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8::ValidSequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The UTF-16 code unit of the \u escape at the start of `s`, or -1 when none starts there.
long unicodeEscape(std::string_view s) {
  // The size test comes first to keep the indexes in range. The four digits are not tested, as the
  // syntax check has accepted them.
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long unit = 0;
  for (const char c : s.substr(2, 4)) unit = unit << 4 | text::HexValue(c);
  return unit;
}

bool isNumberByte(char c) {
  return std::string_view("0123456789.eE+-").find(c) != std::string_view::npos;
}

}  // namespace

// The entries of `numbers` are views into `body`, which must outlive them. "[12,-3.5]" returns
// "[0,0]" and adds "12" and "-3.5".
std::string readerText(std::string_view body, std::vector<std::string_view>& numbers) {
  std::string out;
  // Enough for the whole result: a number shrinks to one byte, and a replaced escape is six bytes
  // for six.
  out.reserve(body.size());
  std::size_t kept = 0;  // body[kept, i) goes to `out` as it stands
  const auto keep = [&](std::size_t upto) { out.append(body.substr(kept, upto - kept)); };
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString && c == '\\') {
      const long unit = unicodeEscape(body.substr(i));
      std::size_t width = unit < 0 ? 2 : 6;
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const long low = unicodeEscape(body.substr(i + 6));
        if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          width = 12;
        } else {
          // Only this escape is replaced. The next one is looked at in its own turn, so a valid
          // pair after a lone surrogate survives.
          keep(i);
          out += "\\ufffd";
          kept = i + width;
        }
      }
      // The loop's own ++i adds the last byte of the width.
      i += width - 1;
    } else if (!inString && (c == '-' || text::IsDigit(c))) {
      keep(i);
      out += '0';
      const std::size_t start = i;
      while (i + 1 < body.size() && isNumberByte(body[i + 1])) ++i;
      numbers.push_back(body.substr(start, i + 1 - start));
      kept = i + 1;
    } else if (c == '"') {
      inString = !inString;
    }
  }
  keep(body.size());
  return out;
}

std::string validUtf8(std::string_view s) {
  if (allValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = utf8::ValidSequence(s);
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(0, n);
    // An invalid byte is dropped alone, so reading resumes at the very next one: "a\xFFb" keeps
    // both letters around one U+FFFD.
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::optional<std::int64_t> integerOf(std::string_view literal) {
  // "1.0" and "1e2" give none although their values are whole; ValueBuilder then reads them as
  // doubles.
  if (literal.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // 9223372036854775808, one past the largest int64, ends here with an error code and also becomes
  // a double in ValueBuilder.
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return value;
}

std::optional<double> doubleOf(std::string_view literal) {
  double value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return value;
}

std::string numberText(std::string_view literal) {
  // A literal can be as long as the text allows, so the cut keeps messages short.
  std::string out(literal.substr(0, 32));
  if (literal.size() > 32) out += "...";
  return out;
}

}  // namespace platform::json::detail
