// The redirect policy of a call: which answers lead on, where the next request goes, with
// which method, body and headers, and when the chain stops. Private to package curl; pure
// functions, safe from many threads.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/result/result.h"
#include "platform/url/url.h"
#include "src/lib/curl/request.h"
#include "src/lib/curl/transfer.h"

namespace src::lib::curl {

// Whether an answer with `status` is a redirect that the chain goes on from (followed, or
// failed for want of a "Location"), so that its body is not the call's result.
bool isFollowed(long status, bool hasLocation);

// What the call's first request set, which every follow-up starts from.
struct Chain {
  const platform::url::Address& first;
  const HeaderMap& callerHeaders;
};

// The request that follows `answer` to `hop`, which was the chain's `sent`-th request; none
// when `answer` is the call's result. Fails, as "address: cause", when the chain must stop.
platform::result::Result<std::optional<Hop>> followUp(const Hop& hop, const HopAnswer& answer,
                                                      const Chain& chain, size_t sent);

}  // namespace src::lib::curl
