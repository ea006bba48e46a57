// The proxy rules are those that web clients commonly share, not libcurl's own: libcurl
// ignores upper-case HTTP_PROXY and knows nothing of refusing it under CGI (where a request's
// "Proxy:" header would set it), so the helper decides here and tells libcurl the proxy, or ""
// for direct, on every transfer.
#include "src/lib/curl/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace src::lib::curl {
namespace {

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
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::equal(kMapped, kMapped + 12, ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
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
      !std::all_of(bitsText.begin(), bitsText.end(), ::isdigit)) {
    return std::nullopt;
  }
  // An IPv4 address in IPv6 notation keeps IPv6 prefix lengths.
  const bool v4Text = text.find(':') == std::string::npos;
  const int bits = std::stoi(bitsText);
  if (bits > (v4Text ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4Text ? bits + 96 : bits};
}

// net.SplitHostPort: "host:port" or "[host]:port"; false when there is no port part.
bool splitHostPort(std::string_view text, std::string* host, std::string* port) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return port->find_first_of("[]:") == std::string::npos;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return host->find_first_of("[]") == std::string::npos;
}

std::string lowerTrimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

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
    std::string host;
    std::string port;
    if (!splitHostPort(entry, &host, &port)) {
      host = entry;
      port.clear();
    } else if (host.empty()) {
      return;
    }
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

struct Settings {
  std::string http;
  std::string https;
  bool cgi = false;
  Exclusions exclusions;

  Settings()
      : http(firstSet("HTTP_PROXY", "http_proxy")),
        https(firstSet("HTTPS_PROXY", "https_proxy")),
        cgi(std::getenv("REQUEST_METHOD") != nullptr && *std::getenv("REQUEST_METHOD") != '\0'),
        exclusions(firstSet("NO_PROXY", "no_proxy")) {}
};

const Settings& settings() {
  static const Settings value;  // read once, at the first call
  return value;
}

// Whether `target` goes through a proxy at all: localhost and loopback never do.
bool useProxy(const Address& target, const Exclusions& exclusions) {
  std::string host;
  std::string port;
  if (!splitHostPort(target.CanonicalHostPort(), &host, &port)) return false;
  if (host == "localhost") return false;
  if (const auto ip = parseIp(host); ip && isLoopback(*ip)) return false;
  return !exclusions.Excludes(lowerTrimmed(host), port);
}

// The proxy's address as libcurl takes it, with its scheme and port always written out
// (libcurl's default proxy port is 1080, not the scheme's).
ProxyChoice proxyAddress(const std::string& value) {
  std::string error;
  std::optional<Address> proxy = parseAddress(value, &error);
  const auto known = [](const Address& a) {
    return a.scheme == "http" || a.scheme == "https" || a.scheme == "socks5";
  };
  if (!proxy || !known(*proxy)) {
    std::string ignored;
    if (auto withScheme = parseAddress("http://" + value, &ignored)) {
      proxy = std::move(withScheme);
    }
  }
  if (!proxy) return {"", "invalid proxy address: " + error};
  if (proxy->Hostname().empty()) return {"", "invalid proxy address: no host"};
  // socks5 names the target host to the proxy, as socks5h does in libcurl.
  std::string out = (proxy->scheme == "socks5" ? "socks5h" : proxy->scheme) + "://";
  if (proxy->hasUser) {
    // Re-escaped so that libcurl reads back exactly the decoded user and password.
    out += escapeUserinfo(proxy->username);
    if (proxy->hasPassword) out += ":" + escapeUserinfo(proxy->password);
    out += "@";
  }
  return {out + proxy->CanonicalHostPort(), ""};
}

}  // namespace

ProxyChoice proxyFor(const Address& target) {
  const Settings& s = settings();
  std::string value;
  if (target.scheme == "https") value = s.https;
  if (value.empty()) {
    value = s.http;
    if (!value.empty() && s.cgi) {
      return {"", "refusing to use HTTP_PROXY value in CGI environment"};
    }
  }
  if (value.empty() || !useProxy(target, s.exclusions)) return {"", ""};
  return proxyAddress(value);
}

}  // namespace src::lib::curl
