#include "platform/utf8/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace platform::utf8 {

std::size_t ValidSequence(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const std::uint8_t b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const std::uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const std::uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

Rune DecodeRune(std::string_view s) {
  const auto lead = static_cast<std::uint8_t>(s[0]);
  const std::size_t width = ValidSequence(s);
  if (width == 0) return {RuneError, 1};
  if (width == 1) return {lead, 1};
  // The lead byte keeps 7 - width bits; each continuation byte adds 6.
  char32_t value = lead & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i)
    value = value << 6 | (static_cast<std::uint8_t>(s[i]) & 0x3F);
  return {value, width};
}

namespace {

// Code points below U+0800 that do not print: the C1 controls and no-break space, the soft
// hyphen, and the unassigned or format points of Greek, Armenian, Hebrew, Arabic, Syriac,
// Thaana and N'Ko.
constexpr std::array<std::pair<char32_t, char32_t>, 20> notPrintable = {{
    {0x0080, 0x00a0}, {0x00ad, 0x00ad}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038b, 0x038b},
    {0x038d, 0x038d}, {0x03a2, 0x03a2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058b, 0x058c},
    {0x0590, 0x0590}, {0x05c8, 0x05cf}, {0x05eb, 0x05ee}, {0x05f5, 0x0605}, {0x061c, 0x061c},
    {0x06dd, 0x06dd}, {0x070e, 0x070f}, {0x074b, 0x074c}, {0x07b2, 0x07bf}, {0x07fb, 0x07fc},
}};

}  // namespace

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return std::none_of(notPrintable.begin(), notPrintable.end(),
                      [r](const auto& range) { return r >= range.first && r <= range.second; });
}

}  // namespace platform::utf8
