#include "platform/version/version.h"

#include "revision.h"

namespace platform::version {

std::string_view Number() { return TALVERO_VERSION; }

std::string_view Revision() { return TALVERO_REVISION; }

std::string Text() {
  std::string text(Number());
  if (!Revision().empty()) text.append(" (").append(Revision()).append(")");
  return text;
}

}  // namespace platform::version
