// Redirects are followed here, not by libcurl: libcurl would send the caller's headers to every
// host and count the hops differently.
#include "src/lib/curl/redirect.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace src::lib::curl {
namespace {

using platform::result::Fail;
using platform::result::Result;
namespace text = platform::text;
namespace url = platform::url;

constexpr size_t maxRequests = 10;  // the first and nine follow-ups

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // An IPv6 address (or its zone) is never a subdomain of anything.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > parent.size() &&
         sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Credentials travel on a redirect only to the first host or its subdomains. "Auth" is this
// system's own credential header and is kept as close as "Authorization".
bool copiesOnRedirect(const std::string& name, const url::Address& first,
                      const url::Address& next) {
  static constexpr std::string_view credentials[] = {"Authorization", "Www-Authenticate", "Cookie",
                                                     "Cookie2", "Auth"};
  if (std::find(std::begin(credentials), std::end(credentials), name) == std::end(credentials)) {
    return true;
  }
  return isDomainOrSubdomain(text::LowerAscii(next.Hostname()), text::LowerAscii(first.Hostname()));
}

// The headers of the next request: the caller's that may go to its host, and a "Referer"
// unless the chain steps down from https to http.
HeaderMap headersFor(const Hop& hop, const url::Address& next, const Chain& chain) {
  HeaderMap headers;
  for (const auto& [name, value] : chain.callerHeaders) {
    if (copiesOnRedirect(name, chain.first, next)) headers[name] = value;
  }
  if (!(hop.url.scheme == "https" && next.scheme == "http")) {
    headers["Referer"] = hop.url.WithoutUserinfo();
  }
  return headers;
}

}  // namespace

bool isFollowed(long status, bool hasLocation) {
  return isRedirect(status) && (status < 307 || hasLocation);
}

Result<std::optional<Hop>> followUp(const Hop& hop, const HopAnswer& answer, const Chain& chain,
                                    size_t sent) {
  static const std::optional<std::string> noBody;
  Hop next;
  next.method = hop.method;
  next.body = hop.body;
  next.contentType = hop.contentType;
  if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
    if (hop.method != "GET" && hop.method != "HEAD") next.method = "GET";
    next.body = &noBody;
    next.contentType.clear();
    if (!answer.hasLocation) {
      return Fail(hop.url.Redacted() + ": " + std::to_string(answer.status) +
                  " response missing Location header");
    }
  } else if (!((answer.status == 307 || answer.status == 308) && answer.hasLocation)) {
    return std::optional<Hop>();
  }

  Result<url::Address> ref = url::Parse(answer.location);
  if (!ref) {
    return Fail(hop.url.Redacted() + ": failed to parse Location header: " + ref.error());
  }
  next.url = url::ResolveReference(hop.url, *ref);
  if (sent >= maxRequests) {
    return Fail(url::RedactText(answer.location) + ": stopped after 10 redirects");
  }
  next.headers = headersFor(hop, next.url, chain);
  return std::optional<Hop>(std::move(next));
}

}  // namespace src::lib::curl
