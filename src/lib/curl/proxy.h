// The proxy choice for an outbound call, from the usual environment variables, which are read
// once, at the first call, for the life of the process. Private to package curl; safe to use
// from many threads.
#pragma once

#include <string>

#include "platform/result/result.h"
#include "platform/url/url.h"

namespace src::lib::curl {

// The proxy for `target` as libcurl takes it (scheme and port written out), "" to go direct;
// fails when the call must fail instead (a refused or unusable proxy).
platform::result::Result<std::string> proxyFor(const platform::url::Address& target);

}  // namespace src::lib::curl
