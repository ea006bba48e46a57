// The proxy rules are those that web clients commonly share, not libcurl's own: libcurl
// ignores upper-case HTTP_PROXY and knows nothing of refusing it under CGI (where a request's
// "Proxy:" header would set it), so the helper decides here and tells libcurl the proxy, or ""
// for direct, on every transfer.
#include "src/lib/curl/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "platform/utf8/utf8.h"

namespace src::lib::curl {
namespace {

using platform::result::Fail;
using platform::result::Result;
using platform::url::Address;
namespace text = platform::text;
namespace url = platform::url;

struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> parseIp(const std::string& text) {
  Ip ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::copy(v4, v4 + 4, ip.bytes.begin() + 12);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::equal(mapped, mapped + 12, ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

struct Cidr {
  Ip network;
  int bits = 0;  // over the 16-byte form

  bool Contains(const Ip& ip) const {
    if (ip.v4 != network.v4) return false;
    for (int i = 0; i < 16; ++i) {
      const int left = bits - i * 8;
      if (left <= 0) break;
      const unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
      if ((ip.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto ip = parseIp(text.substr(0, slash));
  const std::string bitsText = text.substr(slash + 1);
  if (!ip || bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), text::IsDigit)) {
    return std::nullopt;
  }
  // An IPv4 address in IPv6 notation keeps IPv6 prefix lengths.
  const bool v4Text = text.find(':') == std::string::npos;
  const int bits = std::stoi(bitsText);
  if (bits > (v4Text ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4Text ? bits + 96 : bits};
}

// "host:port" or "[host]:port"; fails when there is no port part, or when a bracket or a colon
// stands where none belongs (in a port after brackets, a bracket in a host outside them).
Result<text::HostPort> splitHostPort(std::string_view address) {
  Result<text::HostPort> split = text::SplitHostPort(address);
  if (!split) return split;
  const bool bracketed = address[0] == '[';
  if (bracketed ? split->port.find_first_of("[]:") != std::string::npos
                : split->host.find_first_of("[]") != std::string::npos) {
    return Fail("unexpected bracket or colon in address");
  }
  return split;
}

std::string lowerTrimmed(std::string_view s) { return text::LowerAscii(text::Trim(s, " \t\r\n")); }

struct IpEntry {
  Ip ip;
  std::string port;  // empty: any
};

struct DomainEntry {
  std::string suffix;  // ".example.com"
  std::string port;    // empty: any
  bool matchHost;      // the entry also names the host itself
};

// The exclusions of NO_PROXY / no_proxy.
struct Exclusions {
  bool all = false;
  std::vector<Cidr> cidrs;
  std::vector<IpEntry> ips;
  std::vector<DomainEntry> domains;

  explicit Exclusions(std::string_view list) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string entry = lowerTrimmed(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty()) Add(entry);
      if (all) return;
    }
  }

  void Add(const std::string& entry) {
    if (entry == "*") {
      all = true;
      return;
    }
    if (auto cidr = parseCidr(entry)) {
      cidrs.push_back(*cidr);
      return;
    }
    Result<text::HostPort> split = splitHostPort(entry);
    if (split && split->host.empty()) return;
    std::string host = split ? std::move(split->host) : entry;
    const std::string port = split ? std::move(split->port) : "";
    if (auto ip = parseIp(host)) {
      ips.push_back({*ip, port});
      return;
    }
    if (host.empty()) return;
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    const bool matchHost = host[0] != '.';
    if (matchHost) host.insert(0, ".");
    domains.push_back({host, port, matchHost});
  }

  bool Excludes(const std::string& host, const std::string& port) const {
    if (all) return true;
    if (const auto ip = parseIp(host)) {
      for (const Cidr& c : cidrs) {
        if (c.Contains(*ip)) return true;
      }
      for (const IpEntry& e : ips) {
        if (e.ip.bytes == ip->bytes && (e.port.empty() || e.port == port)) return true;
      }
    }
    for (const DomainEntry& d : domains) {
      const bool suffix =
          host.size() >= d.suffix.size() &&
          host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
      if ((suffix || (d.matchHost && host == d.suffix.substr(1))) &&
          (d.port.empty() || d.port == port)) {
        return true;
      }
    }
    return false;
  }
};

std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Whether `target` goes through a proxy at all: localhost and loopback never do.
bool useProxy(const Address& target, const Exclusions& exclusions) {
  Result<text::HostPort> split = splitHostPort(target.CanonicalHostPort());
  if (!split) return false;
  if (split->host == "localhost") return false;
  if (const auto ip = parseIp(split->host); ip && isLoopback(*ip)) return false;
  return !exclusions.Excludes(lowerTrimmed(split->host), split->port);
}

// Whether libcurl can take the proxy's host as it is handed over, escapes decoded: a name of
// letters, digits, "-", "." and "_", with bytes past ASCII only as UTF-8 (an international
// name), or an IPv6 address in brackets. Any other host ("proxy%x" from "proxy%25x", "[0a"
// from "[[0A]") would only fail inside libcurl, at the call.
bool usableProxyHost(const Address& proxy) {
  const std::string name = proxy.Hostname();
  if (name.empty()) return false;
  if (proxy.host[0] == '[') {
    unsigned char bytes[16];
    return inet_pton(AF_INET6, name.c_str(), bytes) == 1;
  }
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = platform::utf8::ValidSequence(std::string_view(name).substr(i));
      if (n == 0) return false;
      i += n;
    } else if (text::IsAlpha(c) || text::IsDigit(c) || c == '-' || c == '.' || c == '_') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// The proxy's address as libcurl takes it, with its scheme and port always written out
// (libcurl's default proxy port is 1080, not the scheme's). A refused host is not quoted in
// the failure, so that the setting's value stays out of the message.
Result<std::string> proxyAddress(const std::string& value) {
  Result<Address> proxy = url::Parse(value);
  const auto known = [](const Address& a) {
    return a.scheme == "http" || a.scheme == "https" || a.scheme == "socks5";
  };
  if (!proxy || !known(*proxy)) {
    if (Result<Address> withScheme = url::Parse("http://" + value)) proxy = std::move(withScheme);
  }
  if (!proxy) return Fail("invalid proxy address: " + proxy.error());
  if (proxy->Hostname().empty()) return Fail("invalid proxy address: no host");
  if (!usableProxyHost(*proxy)) return Fail("invalid proxy address: invalid host name");
  // A socks5 proxy is handed the target host by name (libcurl's "socks5h" scheme), not an
  // address resolved here.
  std::string out = (proxy->scheme == "socks5" ? "socks5h" : proxy->scheme) + "://";
  if (proxy->hasUser) {
    // Re-escaped so that libcurl reads back exactly the decoded user and password.
    out += url::EscapeUserinfo(proxy->username);
    if (proxy->hasPassword) out += ":" + url::EscapeUserinfo(proxy->password);
    out += "@";
  }
  return out + proxy->CanonicalHostPort();
}

// A proxy variable's address, checked once; nullopt when the variable is unset.
std::optional<Result<std::string>> checkedAddress(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return proxyAddress(value);
}

}  // namespace

struct ProxyRules::Impl {
  std::optional<Result<std::string>> http;
  std::optional<Result<std::string>> https;
  bool cgi;
  Exclusions exclusions;
};

ProxyRules::ProxyRules(const ProxyEnvironment& environment)
    : impl_(std::make_unique<const Impl>(Impl{checkedAddress(environment.http),
                                              checkedAddress(environment.https), environment.cgi,
                                              Exclusions(environment.noProxy)})) {}

ProxyRules::~ProxyRules() = default;
ProxyRules::ProxyRules(ProxyRules&&) noexcept = default;

Result<std::string> ProxyRules::For(const Address& target) const {
  const std::optional<Result<std::string>>* chosen = &impl_->https;
  if (target.scheme != "https" || !impl_->https) {
    chosen = &impl_->http;
    if (*chosen && impl_->cgi) return Fail("refusing to use HTTP_PROXY value in CGI environment");
  }
  if (!*chosen || !useProxy(target, impl_->exclusions)) return std::string();
  return **chosen;
}

ProxyEnvironment proxyEnvironment() {
  const char* method = std::getenv("REQUEST_METHOD");
  return {firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
          firstSet("NO_PROXY", "no_proxy"), method != nullptr && *method != '\0'};
}

Result<std::string> proxyFor(const Address& target) {
  static const ProxyRules rules(proxyEnvironment());  // read once, at the first call
  return rules.For(target);
}

}  // namespace src::lib::curl
