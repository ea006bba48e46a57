// Which bytes each part of an address writes escaped, and the port rule, shared by the parser
// and the writer of package url. Private to the package; pure functions.
#pragma once

#include <string>
#include <string_view>

namespace platform::url::detail {

enum class Mode { path, host, zone, userPassword, fragment };

// Whether `c` must be written as "%XX" in the part `mode`.
bool ShouldEscape(unsigned char c, Mode mode);

// `s` with every byte that `mode` does not take written as "%XX".
std::string Escape(std::string_view s, Mode mode);

// Whether `port` is empty or ":" and decimal digits.
bool ValidOptionalPort(std::string_view port);

}  // namespace platform::url::detail
