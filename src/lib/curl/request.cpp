// The header set on the wire is the one the common web clients send, not libcurl's: the
// caller's headers, the helper's User-Agent, "Accept-Encoding: gzip" when the helper decodes,
// Basic credentials from the address, and none of libcurl's own additions.
#include "src/lib/curl/request.h"

#include <algorithm>
#include <string_view>

#include "platform/text/text.h"

namespace src::lib::curl {
namespace {

using platform::result::Fail;
using platform::result::Status;
namespace text = platform::text;

constexpr const char* userAgent = "talvero-api/1.0";

bool nonEmpty(const HeaderMap& h, const std::string& name) {
  const auto it = h.find(name);
  return it != h.end() && !it->second.empty();
}

// Standard base64 of `data`, for Basic credentials.
std::string base64(std::string_view data) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The Host header names the port whenever the address does, default or not; an IPv6 zone is
// local to this machine and stays out. Non-ASCII names are left to libcurl to encode.
void addHost(const Hop& hop, HeaderList* out) {
  std::string host = hop.url.host;
  if (const size_t close = host.rfind(']'); host[0] == '[' && close != std::string::npos) {
    if (const size_t zone = host.rfind('%', close); zone != std::string::npos) {
      host.erase(zone, close - zone);
    }
  }
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out->Add("Host", host);
  }
}

void addUserAgent(const Hop& hop, HeaderList* out) {
  const auto ua = hop.headers.find("User-Agent");
  if (ua == hop.headers.end()) {
    out->Add("User-Agent", userAgent);
  } else if (!ua->second.empty()) {
    out->Add("User-Agent", std::string(text::Trim(ua->second)));
  } else {
    out->Remove("User-Agent");
  }
}

void buildHeaders(const Hop& hop, bool withLength, bool gzip, HeaderList* out) {
  static constexpr std::string_view notFromCaller[] = {"Host", "User-Agent", "Content-Length",
                                                       "Transfer-Encoding", "Trailer"};
  addHost(hop, out);
  addUserAgent(hop, out);
  for (const auto& [name, value] : hop.headers) {
    if (std::find(std::begin(notFromCaller), std::end(notFromCaller), name) !=
        std::end(notFromCaller)) {
      continue;
    }
    if (gzip && name == "Accept-Encoding") continue;  // present but empty: ours replaces it
    if (name == "Authorization" && value.empty() && hop.url.hasUser) continue;
    out->Add(name, std::string(text::Trim(value)));
  }
  if (gzip) out->Add("Accept-Encoding", "gzip");
  if (hop.url.hasUser && !nonEmpty(hop.headers, "Authorization")) {
    out->Add("Authorization", "Basic " + base64(hop.url.username + ":" + hop.url.password));
  }
  for (const char* name : {"Accept", "Expect", "Proxy-Connection"}) {
    if (!present(hop.headers, name)) out->Remove(name);
  }
  if (withLength && !present(hop.headers, "Content-Type")) {
    // libcurl would name a form type for any body; only the type the body came with goes out.
    if (hop.contentType.empty() || !*hop.body) {
      out->Remove("Content-Type");
    } else {
      out->Add("Content-Type", hop.contentType);
    }
  }
}

}  // namespace

bool present(const HeaderMap& headers, const std::string& name) { return headers.count(name) != 0; }

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

void HeaderList::Add(const std::string& name, const std::string& value) {
  // "Name;" is libcurl's way to send a header with an empty value; "Name:" removes one.
  const std::string line = value.empty() ? name + ";" : name + ": " + value;
  list_ = curl_slist_append(list_, line.c_str());
}

void HeaderList::Remove(const std::string& name) {
  list_ = curl_slist_append(list_, (name + ":").c_str());
}

Status checkSendable(const Hop& hop) {
  const bool http = hop.url.scheme == "http" || hop.url.scheme == "https";
  if (http) {
    for (const auto& [name, value] : hop.headers) {
      if (!text::IsToken(name)) return Fail("curl: invalid header field name " + text::Quote(name));
      // The value stays out of the message: it may be a secret.
      if (!text::IsFieldValue(value)) {
        return Fail("curl: invalid header field value for " + text::Quote(name));
      }
    }
    if (!text::IsFieldValue(hop.contentType)) {
      return Fail("curl: invalid header field value for " + text::Quote("Content-Type"));
    }
  }
  if (!http) return Fail("unsupported protocol scheme " + text::Quote(hop.url.scheme));
  if (hop.url.host.empty()) return Fail("http: no Host in request URL");
  return {};
}

bool asksForGzip(const Hop& hop) {
  return !nonEmpty(hop.headers, "Accept-Encoding") && !nonEmpty(hop.headers, "Range") &&
         hop.method != "HEAD";
}

void setRequest(CURL* h, const Hop& hop, bool gzip, HeaderList* headers, HeaderList* proxyHeaders) {
  // A body goes out with its length; an empty one only for POST and PUT, as "Content-Length: 0".
  const std::optional<std::string>& body = *hop.body;
  const bool withLength = (body && !body->empty()) || hop.method == "POST" || hop.method == "PUT";
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (withLength) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  // Encodings are decoded by the helper, only gzip and only when it asked for it; libcurl
  // passes the body on as it came (chunked framing aside).
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  buildHeaders(hop, withLength, gzip, headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->List());
  proxyHeaders->Remove("Proxy-Connection");
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders->List());
}

}  // namespace src::lib::curl
