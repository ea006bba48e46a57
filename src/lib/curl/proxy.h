// The proxy choice for an outbound call, from the usual environment variables, which are read
// once, at the first call, for the life of the process. Private to package curl; safe to use
// from many threads.
#pragma once

#include <string>

#include "src/lib/curl/url.h"

namespace src::lib::curl {

struct ProxyChoice {
  std::string proxy;  // libcurl proxy address with scheme and port; empty: go direct
  std::string error;  // set when the call must fail instead
};

ProxyChoice proxyFor(const Address& target);

}  // namespace src::lib::curl
