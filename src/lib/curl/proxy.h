// The proxy choice for an outbound call, from the usual environment variables. The process's
// rules are read from its environment once, at the first call, for the life of the process;
// a ProxyRules value is built from given values, is immutable once built, and is safe to use
// from many threads. Private to package curl.
#pragma once

#include <memory>
#include <string>

#include "platform/result/result.h"
#include "platform/url/url.h"

namespace src::lib::curl {

// The values of the proxy variables, empty where a variable is unset.
struct ProxyEnvironment {
  std::string http;     // HTTP_PROXY, else http_proxy
  std::string https;    // HTTPS_PROXY, else https_proxy
  std::string noProxy;  // NO_PROXY, else no_proxy
  bool cgi = false;     // REQUEST_METHOD is set: the process serves a CGI request
};

// The proxy rules of one set of values. Each proxy address is checked when the rules are
// built; an address libcurl could not use is kept as the failure of every call it would carry.
class ProxyRules {
 public:
  explicit ProxyRules(const ProxyEnvironment& environment);
  ~ProxyRules();
  ProxyRules(ProxyRules&&) noexcept;

  // The proxy for `target` as libcurl takes it (scheme and port written out), "" to go direct;
  // fails when the call must fail instead (a refused or unusable proxy).
  platform::result::Result<std::string> For(const platform::url::Address& target) const;

 private:
  struct Impl;
  std::unique_ptr<const Impl> impl_;
};

// The environment's proxy variables as they stand now.
ProxyEnvironment proxyEnvironment();

// For(target) of the rules read from the environment at the first call.
platform::result::Result<std::string> proxyFor(const platform::url::Address& target);

}  // namespace src::lib::curl
