// The request target ("/a%20b?x=1", "http://host/p", "*", or CONNECT's "host:443") read by the
// one URL grammar with the request-target options: an origin-form path, an absolute URL, "*",
// or an authority, and nothing else.
#include "platform/server/request.h"

#include <algorithm>

#include "platform/text/text.h"
#include "platform/url/url.h"

namespace platform::server::detail {

namespace {

// A path from the root with nothing to decode and no query: the grammar would give it back
// as it is, both decoded and as sent.
bool plainPath(std::string_view target) {
  return !target.empty() && target[0] == '/' &&
         std::none_of(target.begin(), target.end(), [](char ch) {
           auto c = static_cast<unsigned char>(ch);
           return c < 0x20 || c == 0x7f || c == '%' || c == '?';
         });
}

}  // namespace

result::Result<Target> ParseTarget(std::string_view method, std::string_view target) {
  if (plainPath(target)) return Target{std::string(target), std::string(target), "", ""};
  // CONNECT names only an authority ("host:443"), read as the host of an absolute URL.
  const bool authorityForm =
      method == "CONNECT" && !target.empty() && target[0] != '/' && target != "*";
  const std::string raw = authorityForm ? "http://" + std::string(target) : std::string(target);
  result::Result<url::Address> address = url::Parse(raw, url::RequestTarget);
  if (!address) return address.failure();
  result::Result<std::string> path = text::PercentDecode(address->path);
  if (!path) return path.failure();
  return Target{std::move(*path), std::move(address->path), std::move(address->rawQuery),
                std::move(address->host)};
}

}  // namespace platform::server::detail
