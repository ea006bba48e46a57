// The request target ("/a%20b?x=1", "http://host/p", "*", or CONNECT's "host:443") read by the
// one URL grammar with the request-target options: an origin-form path, an absolute URL, "*",
// or an authority, and nothing else.
#include "platform/server/request.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace platform::server::detail {

result::Result<Target> ParseTarget(std::string_view method, std::string_view target) {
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
