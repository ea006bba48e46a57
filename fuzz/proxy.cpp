// The proxy rules, built from given values instead of the process's environment. The input is
// fields cut at NUL bytes: HTTP_PROXY, HTTPS_PROXY, NO_PROXY, a CGI flag (a non-empty field),
// then target addresses. The properties: a proxy handed to libcurl is an address it takes
// (http, https or socks5h, a usable host, a port written out); loopback targets and those a
// NO_PROXY entry names exactly never go through a proxy; a failure is a refusal or an invalid
// proxy address, and never holds a proxy's password.
#include <arpa/inet.h>

#include <algorithm>

#include "fuzz/fuzz.h"
#include "platform/text/text.h"
#include "src/lib/curl/proxy.h"

namespace {

namespace text = platform::text;
namespace url = platform::url;
using fuzz::Require;
using src::lib::curl::ProxyEnvironment;
using src::lib::curl::ProxyRules;

void checkHandedOver(const std::string& proxy) {
  const auto a = url::Parse(proxy);
  Require(a.ok(), "the proxy handed over parses", proxy);
  Require(a->scheme == "http" || a->scheme == "https" || a->scheme == "socks5h",
          "the proxy's scheme is one libcurl takes", proxy);
  const std::string port = a->Port();
  Require(!port.empty() && std::all_of(port.begin(), port.end(), text::IsDigit),
          "the proxy's port is written out", proxy);
  const std::string host = a->Hostname();
  Require(!host.empty(), "the proxy has a host", proxy);
  if (a->host[0] == '[') {
    unsigned char bytes[16];
    Require(inet_pton(AF_INET6, host.c_str(), bytes) == 1, "a bracketed proxy host is IPv6", proxy);
  } else {
    Require(fuzz::ValidUtf8(host) && std::none_of(host.begin(), host.end(),
                                                  [](char c) {
                                                    return static_cast<unsigned char>(c) < 0x80 &&
                                                           !text::IsAlpha(c) && !text::IsDigit(c) &&
                                                           c != '-' && c != '.' && c != '_';
                                                  }),
            "a proxy host name is letters, digits, '-', '.', '_' or UTF-8", proxy);
  }
}

// Whether `entries` (NO_PROXY) names `host` exactly: a plain name or an IPv4 address.
bool namedExactly(std::string_view entries, const std::string& host) {
  if (host.find(':') != std::string::npos) return false;
  for (const auto& entry : fuzz::Fields(entries, ',', entries.size() + 1)) {
    const std::string e = text::LowerAscii(text::Trim(entry, " \t\r\n"));
    if (!e.empty() && e == host) return true;
  }
  return false;
}

// The parts of `message` between double quotes, one after another.
std::string quotedParts(std::string_view message) {
  std::string out;
  for (std::size_t open = message.find('"'); open != std::string_view::npos;) {
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    out.append(message.substr(open + 1, close - open - 1)).append("\n");
    open = message.find('"', close + 1);
  }
  return out;
}

bool loopback(const std::string& host) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  return host == "localhost" || host == "::1";
}

std::string password(std::string_view value) {
  for (const std::string& raw : {std::string(value), "http://" + std::string(value)}) {
    const auto a = url::Parse(raw);
    if (a && a->hasPassword) return a->password;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::Fields(fuzz::AsText(data, size), '\0', 8);
  ProxyEnvironment environment;
  environment.http = std::string(fields[0]);
  environment.https = std::string(fields[1]);
  environment.noProxy = std::string(fields[2]);
  environment.cgi = !fields[3].empty();
  const ProxyRules rules(environment);

  for (std::size_t i = 4; i < fields.size(); ++i) {
    const auto target = url::Parse(fields[i]);
    if (!target) continue;
    const auto proxy = rules.For(*target);
    if (!proxy) {
      Require(proxy.error().rfind("invalid proxy address", 0) == 0 ||
                  proxy.error() == "refusing to use HTTP_PROXY value in CGI environment",
              "a failure is a refusal or an invalid proxy address", proxy.error());
      // What a failure quotes is its only text taken from outside, and the proxy it is about
      // is the one the target would go through.
      const std::string_view used =
          target->scheme == "https" && !fields[1].empty() ? fields[1] : fields[0];
      const std::string secret = password(used);
      Require(secret.empty() || quotedParts(proxy.error()).find(secret) == std::string::npos,
              "a failure never holds the proxy's password", proxy.error());
      continue;
    }
    if (proxy->empty()) continue;
    checkHandedOver(*proxy);
    const std::string host = text::LowerAscii(target->Hostname());
    Require(!loopback(host), "loopback never goes through a proxy", host);
    Require(!namedExactly(fields[2], host), "a host NO_PROXY names goes direct", host);
  }
  return 0;
}
