// UTF-8 validity as the JSON writer and the router read text: each byte that does not belong
// to a valid sequence stands alone, as one replacement character. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::utf8 {

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when its first
// byte starts none: overlong forms, surrogates, values past U+10FFFF and truncated sequences
// all count as invalid. `s` must not be empty.
std::size_t ValidSequence(std::string_view s);

}  // namespace platform::utf8
