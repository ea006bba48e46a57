/// \file
/// What this build is: the release number the project declares, and the source revision it was
/// built from, when it was built from a checkout.
#pragma once

#include <string>
#include <string_view>

namespace platform::version {

/// The release number, "0.9.0".
std::string_view Number();
/// The short source revision ("7c84500", with "-dirty" after it when the checkout had changes),
/// or "" when the build did not come from a checkout.
std::string_view Revision();
/// Both in one line, "0.9.0 (7c84500)", or the number alone.
std::string Text();

}  // namespace platform::version
