/// \file
/// UTF-8 as the JSON writer, the router and the message quoting read text: each byte that does
/// not belong to a valid sequence stands alone, as one replacement character. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::utf8 {

/// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when its first
/// byte starts none: overlong forms, surrogates, values past U+10FFFF and truncated sequences
/// all count as invalid. `s` must not be empty.
std::size_t ValidSequence(std::string_view s);

/// The replacement character, U+FFFD.
inline constexpr char32_t RuneError = 0xFFFD;

/// A code point decoded from the start of a text, with the bytes it took.
struct Rune {
  char32_t value;     ///< the code point, or RuneError for a byte that starts no valid sequence
  std::size_t width;  ///< bytes taken from the text, 1 to 4
};

/// The code point at the start of `s` (not empty). A byte that starts no valid sequence is
/// decoded alone as RuneError with width 1, so a caller can tell it from a real U+FFFD.
Rune DecodeRune(std::string_view s);

/// Whether `r` prints as a visible glyph or a plain space: not a control, not white space other
/// than " ", not a format character, not unassigned. Only code points below U+0800 are told
/// apart; everything above counts as printable.
bool IsPrintable(char32_t r);

}  // namespace platform::utf8
