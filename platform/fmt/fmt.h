// Diagnostic printing to standard output. Each call is one write, so the pieces that
// concurrent requests print stay whole. Safe to use from many threads.
#pragma once

#include <string_view>

namespace platform::fmt {

// Writes `text` to standard output in one write, exactly as given.
void Print(std::string_view text);

}  // namespace platform::fmt
