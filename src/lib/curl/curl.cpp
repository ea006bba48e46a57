// Curl over libcurl. libcurl performs one exchange at a time; everything above one exchange is
// done here, so that it behaves like the common web clients rather than like libcurl: following
// redirects (libcurl would send custom headers to every host and count differently), choosing
// the proxy (see proxy.cpp), the header set on the wire, and the failure classes (a failure
// before the answer's header block is a send failure and is logged; one after it is a read
// failure and is not).
#include "src/lib/curl/curl.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/server/server.h"
#include "src/lib/curl/client.h"
#include "src/lib/curl/proxy.h"
#include "src/lib/curl/url.h"

namespace src::lib::curl {
namespace {

using Clock = std::chrono::steady_clock;
using HeaderMap = std::map<std::string, std::string>;  // canonical name -> value

constexpr const char* kUserAgent = "talvero-api/1.0";
constexpr size_t kMaxHeaderBytes = 10 << 20;
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxRequests = 10;  // the first and nine follow-ups
// A redirect's body is read only this far, so that a small one leaves its connection reusable.
constexpr size_t kRedirectBodySlurp = 2 << 10;

// Bounds of our own choosing, settable from the environment.
constexpr double kDefaultCallSeconds = 60;
constexpr size_t kDefaultMaxBody = 64 << 20;

Clock::duration callBound() {
  auto seconds = platform::env::FractionalSeconds(
      "TALVERO_CURL_TIMEOUT", std::chrono::duration<double>(kDefaultCallSeconds));
  return std::chrono::duration_cast<Clock::duration>(seconds);
}

size_t bodyBound() { return platform::env::Bytes("TALVERO_CURL_MAX_BODY", kDefaultMaxBody); }

std::optional<std::string> getParams(
    const std::optional<std::map<std::string, std::string>>& params) {
  if (!params) return std::nullopt;
  std::string body;
  for (const auto& [key, value] : *params) {
    body += key;
    body += '=';
    body += value;
    body += '&';
  }
  // A trim of the set {"&"}: a last value ending in "&" loses it too.
  while (!body.empty() && body.back() == '&') body.pop_back();
  return body;
}

bool isTokenByte(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenByte(c); });
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < ' ' && c != '\t') || c == 0x7f;
  });
}

// "content-type" -> "Content-Type"; a name with a byte not allowed in names stays as it is.
std::string canonicalKey(std::string name) {
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenByte(c); })) return name;
  bool upper = true;
  for (char& c : name) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return name;
}

std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < ' ' || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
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
bool copiesOnRedirect(const std::string& name, const Address& first, const Address& next) {
  static constexpr std::string_view kCredentials[] = {"Authorization", "Www-Authenticate", "Cookie",
                                                      "Cookie2", "Auth"};
  if (std::find(std::begin(kCredentials), std::end(kCredentials), name) == std::end(kCredentials)) {
    return true;
  }
  return isDomainOrSubdomain(lower(next.Hostname()), lower(first.Hostname()));
}

std::string bodyTooLarge(size_t maxBody) {
  return "response body exceeds " + std::to_string(maxBody) + " bytes";
}

// The decoder of an answer we asked to have gzip-encoded. Members are read one after another, as
// the common clients read them; anything after the last one that is not a gzip member is an error.
class Gunzip {
 public:
  Gunzip() {
    ready_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip framing only
    if (ready_) watchHeader();
  }
  ~Gunzip() {
    if (ready_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Appends what `in` decodes to onto `body`; the cause, with the bytes decoded so far kept, when
  // the stream is broken or the decoded body would pass `maxBody`.
  std::optional<std::string> Feed(std::string_view in, std::string* body, size_t maxBody) {
    if (!ready_) return "gzip: out of memory";
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char chunk[16 << 10];
    do {
      if (ended_) {
        if (z_.avail_in == 0) break;
        inflateReset(&z_);
        watchHeader();
        ended_ = false;
      }
      inMember_ = true;
      z_.next_out = reinterpret_cast<Bytef*>(chunk);
      z_.avail_out = sizeof chunk;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t got = sizeof chunk - z_.avail_out;
      if (body->size() + got > maxBody) {
        body->append(chunk, maxBody - body->size());
        return bodyTooLarge(maxBody);
      }
      body->append(chunk, got);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        inMember_ = false;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        if (head_.done != 1) return "gzip: invalid header";  // -1: not gzip at all
        return std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "corrupt input");
      }
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return std::nullopt;
  }

  // Whether the body ended between members (or was empty), not inside one.
  bool Complete() const { return !inMember_; }

 private:
  // inflateReset forgets the header record, so it is handed over again for each member.
  void watchHeader() {
    head_ = {};
    inflateGetHeader(&z_, &head_);
  }

  z_stream z_{};
  gz_header head_{};
  bool ready_ = false;
  bool inMember_ = false;
  bool ended_ = false;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One exchange with libcurl, and what its callbacks learn of the answer.
struct Exchange {
  Connection* connection = nullptr;
  bool https = false;
  bool replayable = false;
  bool askedGzip = false;  // we sent "Accept-Encoding: gzip", so a gzip answer is ours to decode
  size_t maxBody = 0;

  long status = 0;
  bool headersDone = false;  // the final (non-1xx) header block has been read
  bool sawLocation = false;  // the first "Location" line has been read
  bool hasLocation = false;  // and its value is not empty, which counts as none
  std::string location;
  bool sawEncoding = false;  // the first "Content-Encoding" line has been read
  bool gzipEncoded = false;  // and it says "gzip"
  std::optional<Gunzip> gunzip;
  size_t headerBytes = 0;
  std::string body;
  bool discarding = false;  // the answer is a redirect that will be followed
  size_t discarded = 0;
  std::string abortCause;  // why a callback stopped the exchange
  int sends = 0;
  std::optional<Clock::time_point> tcpUp;
  char errors[CURL_ERROR_SIZE] = {};

  bool Following() const { return isRedirect(status) && (status < 307 || hasLocation); }
};

size_t onHeader(char* data, size_t size, size_t count, void* self) {
  auto& ex = *static_cast<Exchange*>(self);
  const size_t length = size * count;
  if (ex.headersDone) return length;  // trailers
  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each answer, informational ones included, gets its own header budget.
    ex.headerBytes = 0;
    ex.sawLocation = ex.hasLocation = false;
    ex.location.clear();
    ex.sawEncoding = ex.gzipEncoded = false;
    const size_t space = line.find(' ');
    ex.status = space == std::string_view::npos ? 0 : std::atol(data + space + 1);
  }
  ex.headerBytes += length;
  if (ex.headerBytes > kMaxHeaderBytes) {
    ex.abortCause =
        "server response headers exceeded " + std::to_string(kMaxHeaderBytes) + " bytes";
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    if (ex.status >= 200) {
      ex.headersDone = true;
      ex.discarding = ex.Following();
      if (ex.askedGzip && ex.gzipEncoded && !ex.discarding) ex.gunzip.emplace();
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string name = lower(std::string(line.substr(0, colon)));
  const auto value = [&] {
    return trimmed(line.substr(colon + 1, line.find_last_not_of("\r\n") - colon));
  };
  if (!ex.sawLocation && name == "location") {
    ex.sawLocation = true;
    ex.location = value();
    ex.hasLocation = !ex.location.empty();
  } else if (!ex.sawEncoding && name == "content-encoding") {
    ex.sawEncoding = true;
    ex.gzipEncoded = lower(value()) == "gzip";
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* self) {
  auto& ex = *static_cast<Exchange*>(self);
  const size_t length = size * count;
  if (ex.discarding) {
    ex.discarded += length;
    // Stopping here closes the connection; the redirect is followed all the same.
    return ex.discarded > kRedirectBodySlurp ? 0 : length;
  }
  if (ex.gunzip) {
    if (auto cause = ex.gunzip->Feed({data, length}, &ex.body, ex.maxBody)) {
      ex.abortCause = std::move(*cause);
      return 0;
    }
    return length;
  }
  if (ex.body.size() + length > ex.maxBody) {
    ex.body.append(data, ex.maxBody - ex.body.size());
    ex.abortCause = bodyTooLarge(ex.maxBody);
    return 0;
  }
  ex.body.append(data, length);
  return length;
}

// libcurl resends on a fresh connection when a reused one died before answering; a request
// that is not safe to repeat must fail instead.
int onRequestStart(void* self, char*, char*, int, int) {
  auto& ex = *static_cast<Exchange*>(self);
  if (++ex.sends > 1 && !ex.replayable) {
    ex.abortCause = "connection closed before the answer";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// libcurl has one limit for the whole connection set-up; the TLS handshake gets its own here,
// counted from the moment a fresh TCP connection stands. Called about once a second.
int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(self);
  if (!ex.https || ex.connection->OpenedNow().empty()) return 0;
  curl_off_t tlsDone = 0;
  curl_easy_getinfo(ex.connection->Handle(), CURLINFO_APPCONNECT_TIME_T, &tlsDone);
  if (tlsDone > 0) return 0;
  if (!ex.tcpUp) {
    for (const curl_socket_t s : ex.connection->OpenedNow()) {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        ex.tcpUp = Clock::now();
        break;
      }
    }
    return 0;
  }
  if (Clock::now() - *ex.tcpUp < kTlsHandshakeTimeout) return 0;
  ex.abortCause = "TLS handshake timeout";
  return 1;
}

// One request of the chain: the first, or a redirect's follow-up.
struct Hop {
  Address url;
  std::string method;
  const std::optional<std::string>* body = nullptr;  // the call's body, or none
  HeaderMap headers;                                 // the caller's, as carried on this hop
};

struct Failure {
  std::string cause;
  bool read = false;  // while reading the body: the bytes so far are the result
};

struct Answer {
  long status = 0;
  bool hasLocation = false;
  std::string location;
  std::string body;
  std::optional<Failure> failure;
};

bool present(const HeaderMap& h, const std::string& name) { return h.count(name) != 0; }

bool nonEmpty(const HeaderMap& h, const std::string& name) {
  const auto it = h.find(name);
  return it != h.end() && !it->second.empty();
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& name, const std::string& value) {
    // "Name;" is libcurl's way to send a header with an empty value; "Name:" removes one.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  void Remove(const std::string& name) { list = curl_slist_append(list, (name + ":").c_str()); }
};

// We ask for gzip, and decode it, only when the caller left the encoding to us.
bool asksForGzip(const Hop& hop) {
  return !nonEmpty(hop.headers, "Accept-Encoding") && !nonEmpty(hop.headers, "Range") &&
         hop.method != "HEAD";
}

// The header set on the wire, as the common web clients send it: the caller's headers, our
// User-Agent, "Accept-Encoding: gzip" when we will decode, and none of libcurl's own additions.
void buildHeaders(const Hop& hop, bool withLength, bool gzip, HeaderList* out) {
  static constexpr std::string_view kNotFromCaller[] = {"Host", "User-Agent", "Content-Length",
                                                        "Transfer-Encoding", "Trailer"};
  // The Host header names the port whenever the address does, default or not; an IPv6 zone
  // is local to this machine and stays out. Non-ASCII names are left to libcurl to encode.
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
  const auto ua = hop.headers.find("User-Agent");
  if (ua == hop.headers.end()) {
    out->Add("User-Agent", kUserAgent);
  } else if (!ua->second.empty()) {
    out->Add("User-Agent", trimmed(ua->second));
  } else {
    out->Remove("User-Agent");
  }
  for (const auto& [name, value] : hop.headers) {
    if (std::find(std::begin(kNotFromCaller), std::end(kNotFromCaller), name) !=
        std::end(kNotFromCaller)) {
      continue;
    }
    if (gzip && name == "Accept-Encoding") continue;  // present but empty: ours replaces it
    if (name == "Authorization" && value.empty() && hop.url.hasUser) continue;
    out->Add(name, trimmed(value));
  }
  if (gzip) out->Add("Accept-Encoding", "gzip");
  if (hop.url.hasUser && !nonEmpty(hop.headers, "Authorization")) {
    out->Add("Authorization", "Basic " + base64(hop.url.username + ":" + hop.url.password));
  }
  for (const char* name : {"Accept", "Expect", "Proxy-Connection"}) {
    if (!present(hop.headers, name)) out->Remove(name);
  }
  if (withLength && !present(hop.headers, "Content-Type")) out->Remove("Content-Type");
}

// Checks that need no connection, in the order the common clients make them.
std::optional<std::string> checkSendable(const Hop& hop) {
  const bool http = hop.url.scheme == "http" || hop.url.scheme == "https";
  if (http) {
    for (const auto& [name, value] : hop.headers) {
      if (!isToken(name)) return "curl: invalid header field name " + quoted(name);
      // The value stays out of the message: it may be a secret.
      if (!validHeaderValue(value)) {
        return "curl: invalid header field value for " + quoted(name);
      }
    }
  }
  if (!http) return "unsupported protocol scheme " + quoted(hop.url.scheme);
  if (hop.url.host.empty()) return "http: no Host in request URL";
  return std::nullopt;
}

// Method, body and headers of `hop`; the lists must live until the transfer ends.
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
  // Encodings are decoded here, only gzip and only when we asked for it; libcurl passes the
  // body on as it came (chunked framing aside).
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  buildHeaders(hop, withLength, gzip, headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->list);
  proxyHeaders->Remove("Proxy-Connection");
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders->list);
}

// Sends one request through the pool and reads its answer.
Answer exchange(const Hop& hop, Clock::time_point deadline, size_t maxBody) {
  Answer answer;
  if (auto cause = checkSendable(hop)) {
    answer.failure = Failure{*cause};
    return answer;
  }
  const ProxyChoice proxy = proxyFor(hop.url);
  if (!proxy.error.empty()) {
    answer.failure = Failure{proxy.error};
    return answer;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    answer.failure = Failure{"call exceeded its time bound"};
    return answer;
  }

  Pool& pool = Pool::Get();
  const std::string key = hop.url.scheme + "://" + hop.url.CanonicalHostPort() + "|" + proxy.proxy;
  std::unique_ptr<Connection> connection = pool.Take(key);
  connection->Reset();
  CURL* h = connection->Handle();

  Exchange ex;
  ex.connection = connection.get();
  ex.https = hop.url.scheme == "https";
  ex.maxBody = maxBody;
  ex.askedGzip = asksForGzip(hop);
  ex.replayable = hop.method == "GET" || hop.method == "HEAD" || hop.method == "OPTIONS" ||
                  hop.method == "TRACE" || present(hop.headers, "Idempotency-Key") ||
                  present(hop.headers, "X-Idempotency-Key");

  // The host as libcurl reads it: a decoded "%" (an IPv6 zone) is escaped again.
  std::string host;
  for (const char c : hop.url.host) host += c == '%' ? std::string("%25") : std::string(1, c);
  const std::string target = hop.url.scheme + "://" + host + hop.url.RequestUri();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errors);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(Pool::kIdleTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onRequestStart);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  HeaderList headers;
  HeaderList proxyHeaders;
  setRequest(h, hop, ex.askedGzip, &headers, &proxyHeaders);

  CURLcode rc;
  {
    // The call may wait up to its time-out: the server's other connections go on meanwhile.
    platform::server::BlockingScope waiting;
    rc = curl_easy_perform(h);
  }

  curl_socket_t open = CURL_SOCKET_BAD;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &open);
  // A connection that failed, or that the server closed, is not kept. A kept handle must not
  // point into this call (error buffer, callback data, header lists, body) while it waits.
  if (open != CURL_SOCKET_BAD) {
    connection->Reset();
    pool.Give(key, std::move(connection));
  }
  connection.reset();

  answer.status = ex.status;
  answer.hasLocation = ex.hasLocation;
  answer.location = std::move(ex.location);
  answer.body = std::move(ex.body);
  // A redirect's body is discarded: its loss is no failure of the call.
  if (rc != CURLE_OK && !(ex.headersDone && ex.discarding)) {
    std::string cause = !ex.abortCause.empty() ? ex.abortCause
                        : ex.errors[0] != '\0' ? std::string(ex.errors)
                                               : std::string(curl_easy_strerror(rc));
    // libcurl refuses a single header line over 100 KiB as "out of memory".
    if (rc == CURLE_OUT_OF_MEMORY && !ex.headersDone) cause = "server response header too large";
    answer.failure = Failure{std::move(cause), ex.headersDone};
  } else if (rc == CURLE_OK && ex.gunzip && !ex.gunzip->Complete()) {
    answer.failure = Failure{"unexpected EOF", true};
  }
  return answer;
}

std::string methodWord(const std::string& method) {
  return method.substr(0, 1) + lower(method.substr(1));
}

}  // namespace

void CheckSettings() {
  callBound();
  bodyBound();
}

std::pair<std::string, std::string> Curl(const Request& input) {
  const std::optional<std::string> body = getParams(input.Parameters);
  const std::string method = input.Method.empty() ? "GET" : input.Method;
  if (!isToken(method)) return {"", "curl: invalid method " + quoted(method)};
  std::string parseError;
  const std::optional<Address> first = parseAddress(input.Url, &parseError);
  if (!first) return {"", "parse " + redactText(input.Url) + ": " + parseError};

  HeaderMap callerHeaders;
  if (input.Headers) {
    for (const auto& [name, value] : *input.Headers) callerHeaders[canonicalKey(name)] = value;
  }

  const Clock::time_point deadline = Clock::now() + callBound();
  const size_t maxBody = bodyBound();
  const std::string word = methodWord(method);
  const auto sendFailure = [&](const std::string& where, const std::string& cause) {
    std::string message = word + " " + where + ": " + cause;
    platform::log::Print(message);
    return std::pair<std::string, std::string>{"", std::move(message)};
  };

  Hop hop{*first, method, &body, callerHeaders};
  const std::optional<std::string> none;
  for (size_t sent = 1;; ++sent) {
    Answer answer = exchange(hop, deadline, maxBody);
    if (answer.failure && answer.failure->read) {
      return {std::move(answer.body),
              word + " " + hop.url.Redacted() + ": " + answer.failure->cause};
    }
    if (answer.failure) return sendFailure(hop.url.Redacted(), answer.failure->cause);

    Hop next;
    next.method = hop.method;
    next.body = hop.body;
    if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") next.method = "GET";
      next.body = &none;
      if (!answer.hasLocation) {
        return sendFailure(hop.url.Redacted(),
                           std::to_string(answer.status) + " response missing Location header");
      }
    } else if (!((answer.status == 307 || answer.status == 308) && answer.hasLocation)) {
      return {std::move(answer.body), ""};
    }

    const std::optional<Address> ref = parseAddress(answer.location, &parseError);
    if (!ref) {
      return sendFailure(hop.url.Redacted(), "failed to parse Location header: " + parseError);
    }
    next.url = resolveReference(hop.url, *ref);
    if (sent >= kMaxRequests) {
      return sendFailure(redactText(answer.location), "stopped after 10 redirects");
    }
    for (const auto& [name, value] : callerHeaders) {
      if (copiesOnRedirect(name, *first, next.url)) next.headers[name] = value;
    }
    if (!(hop.url.scheme == "https" && next.url.scheme == "http")) {
      next.headers["Referer"] = hop.url.WithoutUserinfo();
    }
    hop = std::move(next);
  }
}

}  // namespace src::lib::curl
