// libcurl performs one transfer at a time and is told everything about it here: the connection
// it takes from the pool, the limits, the callbacks that read the answer. A failure before the
// answer's header block, or an answer whose framing it cannot read, is a send failure; one after
// it is a read failure, with the bytes so far.
#include "src/lib/curl/transfer.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/metrics/metrics.h"
#include "platform/server/server.h"
#include "platform/text/text.h"
#include "src/lib/curl/client.h"
#include "src/lib/curl/gunzip.h"
#include "src/lib/curl/proxy.h"
#include "src/lib/curl/redirect.h"

namespace src::lib::curl {
namespace {

using platform::result::Fail;
using platform::result::Result;
using platform::result::Status;
namespace text = platform::text;

// The header block's bound. libcurl 7.88 refuses earlier on its own, with limits fixed when it
// is built: a block over 300 KiB fails with "Too large response headers", a single line over
// 100 KiB with "Out of memory". Headers that large are no answer this client is meant to read,
// so the lower limits stand; this one holds for a libcurl that lifts them.
constexpr size_t maxHeaderBytes = 10 << 20;
constexpr long connectTimeoutMs = 30'000;
constexpr long keepAliveSeconds = 30;
constexpr auto tlsHandshakeTimeout = std::chrono::seconds(10);
// A redirect's body is read only this far, so that a small one leaves its connection reusable.
constexpr size_t redirectBodySlurp = 2 << 10;

const platform::metrics::Counter connectionsOpened(
    "talvero_outbound_connections_opened_total",
    "Connections that outbound calls opened (a tunnel through a proxy counts once).");
const platform::metrics::Counter connectionsReused(
    "talvero_outbound_connections_reused_total",
    "Outbound requests sent on a connection kept open from an earlier one.");

// One transfer with libcurl, and what its callbacks learn of the answer.
struct Transfer {
  Transfer(const Hop& hop, Connection* c, Bounds bounds)
      : connection(c),
        https(hop.url.scheme == "https"),
        replayable(hop.method == "GET" || hop.method == "HEAD" || hop.method == "OPTIONS" ||
                   hop.method == "TRACE" || present(hop.headers, "Idempotency-Key") ||
                   present(hop.headers, "X-Idempotency-Key")),
        askedGzip(asksForGzip(hop)),
        body(bounds) {}

  Connection* connection;
  bool https;
  bool replayable;
  bool askedGzip;  // "Accept-Encoding: gzip" went out, so a gzip answer is ours to decode

  long status = 0;
  bool headersDone = false;  // the final (non-1xx) header block has been read
  bool sawLocation = false;  // the first "Location" line has been read
  bool hasLocation = false;  // and its value is not empty, which counts as none
  std::string location;
  bool sawEncoding = false;        // the first "Content-Encoding" line has been read
  bool gzipEncoded = false;        // and it says "gzip"
  bool sawTransferCoding = false;  // a "Transfer-Encoding" line has been read
  std::string transferCodings;     // the values of all its lines, in order
  Fields fields;                   // every field of the answer being read
  std::optional<Gunzip> gunzip;
  size_t headerBytes = 0;
  Body body;
  bool discarding = false;  // the answer is a redirect that the chain goes on from
  size_t discarded = 0;
  Status stop;  // why a callback stopped the transfer
  int sends = 0;
  std::optional<Clock::time_point> tcpUp;
  int outOfFiles = 0;  // EMFILE or ENFILE: a socket could not be opened for want of descriptors
  char errors[CURL_ERROR_SIZE] = {};
};

// Each answer, informational ones included, starts with its status line and gets its own
// header budget.
void startAnswer(Transfer& t, std::string_view line) {
  t.headerBytes = 0;
  t.sawLocation = t.hasLocation = false;
  t.location.clear();
  t.sawEncoding = t.gzipEncoded = false;
  t.sawTransferCoding = false;
  t.transferCodings.clear();
  t.fields.clear();
  const size_t space = line.find(' ');
  t.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
}

// Whether the answer's framing is one this client reads: no transfer coding, or "chunked" alone.
// libcurl takes the chunked framing off and hands any other coding on undecoded, and without
// "chunked" ("identity" among them) it reads until the peer closes, whatever "Content-Length"
// says: either way the bytes handed on would not be the answer's body.
bool framingRead(const Transfer& t) {
  return !t.sawTransferCoding || text::EqualFold(t.transferCodings, "chunked");
}

// False, with the reason in `t.stop`, when the final answer cannot be read.
bool endHeaderBlock(Transfer& t) {
  if (t.status < 200) return true;
  if (!framingRead(t)) {
    t.stop = Fail("unsupported transfer encoding: " + text::Quote(t.transferCodings));
    return false;
  }
  t.headersDone = true;
  t.discarding = isFollowed(t.status, t.hasLocation);
  if (t.askedGzip && t.gzipEncoded && !t.discarding) t.gunzip.emplace();
  return true;
}

void readField(Transfer& t, std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string name = text::LowerAscii(line.substr(0, colon));
  const auto value = [&] {
    return std::string(text::Trim(line.substr(colon + 1, line.find_last_not_of("\r\n") - colon)));
  };
  t.fields.emplace_back(line.substr(0, colon), value());
  if (!t.sawLocation && name == "location") {
    t.sawLocation = true;
    t.location = value();
    t.hasLocation = !t.location.empty();
  } else if (!t.sawEncoding && name == "content-encoding") {
    t.sawEncoding = true;
    t.gzipEncoded = text::EqualFold(value(), "gzip");
  } else if (name == "transfer-encoding") {
    // Several lines make one list, as if their values were joined with commas.
    if (t.sawTransferCoding) t.transferCodings += ", ";
    t.sawTransferCoding = true;
    t.transferCodings += value();
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const size_t length = size * count;
  if (t.headersDone) return length;  // trailers
  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) startAnswer(t, line);
  t.headerBytes += length;
  if (t.headerBytes > maxHeaderBytes) {
    t.stop = Fail("server response headers exceeded " + std::to_string(maxHeaderBytes) + " bytes");
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    if (!endHeaderBlock(t)) return 0;
  } else {
    readField(t, line);
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const size_t length = size * count;
  if (t.discarding) {
    t.discarded += length;
    // Stopping here closes the connection; the redirect is followed all the same.
    return t.discarded > redirectBodySlurp ? 0 : length;
  }
  Status kept = t.gunzip ? t.gunzip->Feed({data, length}, &t.body) : t.body.Append({data, length});
  if (!kept) {
    t.stop = std::move(kept);
    return 0;
  }
  return length;
}

// libcurl resends on a fresh connection when a reused one died before answering; a request
// that is not safe to repeat must fail instead.
int onRequestStart(void* self, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(self);
  if (++t.sends > 1 && !t.replayable) {
    t.stop = Fail("connection closed before the answer");
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// libcurl has one limit for the whole connection set-up; the TLS handshake gets its own here,
// counted from the moment a fresh TCP connection stands. Called about once a second.
int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(self);
  if (!t.https || t.connection->OpenedNow().empty()) return 0;
  curl_off_t tlsDone = 0;
  curl_easy_getinfo(t.connection->Handle(), CURLINFO_APPCONNECT_TIME_T, &tlsDone);
  if (tlsDone > 0) return 0;
  if (!t.tcpUp) {
    for (const curl_socket_t s : t.connection->OpenedNow()) {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        t.tcpUp = Clock::now();
        break;
      }
    }
    return 0;
  }
  if (Clock::now() - *t.tcpUp < tlsHandshakeTimeout) return 0;
  t.stop = Fail("TLS handshake timeout");
  return 1;
}

// The address as libcurl reads it: a decoded "%" of the host (an IPv6 zone) is escaped again.
std::string curlAddress(const platform::url::Address& url) {
  std::string host;
  for (const char c : url.host) host += c == '%' ? std::string("%25") : std::string(1, c);
  return url.scheme + "://" + host + url.RequestUri();
}

// Everything but the request itself: the address, the proxy, the limits and the callbacks.
void setTransferOptions(CURL* h, const std::string& address, const std::string& proxy,
                        std::chrono::milliseconds left, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errors);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(Pool::idleTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onRequestStart);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // Only a TLS handshake is timed by the progress callback.
  if (t.https) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

CURLcode perform(CURL* h) {
  // The call may wait up to its time-out: the server's other connections go on meanwhile.
  platform::server::BlockingScope waiting;
  return curl_easy_perform(h);
}

// A connection that failed, or that the server closed, is not kept. A kept handle must not
// point into this call (error buffer, callback data, header lists, body) while it waits.
void keepIfOpen(Pool& pool, const std::string& key, std::unique_ptr<Connection> connection,
                CURLcode rc) {
  curl_socket_t open = CURL_SOCKET_BAD;
  if (rc == CURLE_OK) curl_easy_getinfo(connection->Handle(), CURLINFO_ACTIVESOCKET, &open);
  if (open == CURL_SOCKET_BAD) return;
  connection->Reset();
  pool.Give(key, std::move(connection));
}

// Whether the transfer's socket could not be opened because the process (EMFILE) or the system
// (ENFILE) has no descriptor left: the one errno, or 0. libcurl reports that as a failure to
// connect, which would send whoever reads the log looking at the peer.
int descriptorShortage(const Connection& c) {
  long osErrno = 0;
  curl_easy_getinfo(c.Handle(), CURLINFO_OS_ERRNO, &osErrno);
  for (const long e : {static_cast<long>(c.OpenFailure()), osErrno}) {
    if (e == EMFILE || e == ENFILE) return static_cast<int>(e);
  }
  return 0;
}

// Whether the transfer opened connections or sent on one that it found open. libcurl tells the
// connections it opened; a transfer that opened none and still sent its request reused one.
void countConnections(const Transfer& t) {
  long opened = 0;
  curl_easy_getinfo(t.connection->Handle(), CURLINFO_NUM_CONNECTS, &opened);
  if (opened > 0) {
    connectionsOpened.Add(0, static_cast<std::uint64_t>(opened));
  } else if (t.sends > 0) {
    connectionsReused.Add();
  }
}

// The fields that describe the bytes as they came: once the body is decoded they would describe
// bytes the caller never gets, and a caller that trusted them would decode it twice.
void dropEncodingFields(Fields& fields) {
  std::erase_if(fields, [](const auto& field) {
    return text::EqualFold(field.first, "Content-Encoding") ||
           text::EqualFold(field.first, "Content-Length");
  });
}

Result<HopAnswer> answerOf(Transfer& t, CURLcode rc) {
  HopAnswer answer;
  answer.status = t.status;
  answer.hasLocation = t.hasLocation;
  answer.location = std::move(t.location);
  answer.fields = std::move(t.fields);
  if (t.gunzip) dropEncodingFields(answer.fields);
  answer.body = std::move(t.body);
  // A redirect's body is discarded: its loss is no failure of the call.
  if (rc != CURLE_OK && !(t.headersDone && t.discarding)) {
    std::string cause = !t.stop.ok()          ? t.stop.error()
                        : t.errors[0] != '\0' ? std::string(t.errors)
                                              : std::string(curl_easy_strerror(rc));
    // libcurl refuses a single header line over 100 KiB as "out of memory".
    if (rc == CURLE_OUT_OF_MEMORY && !t.headersDone) cause = "server response header too large";
    if (t.outOfFiles != 0 && !t.headersDone && t.stop.ok()) {
      cause = t.outOfFiles == EMFILE ? "cannot open a socket: too many open files"
                                     : "cannot open a socket: too many open files in the system";
    }
    if (!t.headersDone) return Fail(std::move(cause));
    answer.bodyRead = Fail(std::move(cause));
  } else if (rc == CURLE_OK && t.gunzip && !t.gunzip->Complete()) {
    answer.bodyRead = Fail("unexpected EOF");
  }
  return answer;
}

}  // namespace

Result<HopAnswer> sendHop(const Hop& hop, Clock::time_point deadline, Bounds bounds, Pool& pool) {
  if (Status sendable = checkSendable(hop); !sendable) return sendable.failure();
  Result<std::string> proxy = proxyFor(hop.url);
  if (!proxy) return proxy.failure();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Fail("call exceeded its time bound");

  const std::string key = hop.url.scheme + "://" + hop.url.CanonicalHostPort() + "|" + *proxy;
  // A connection comes from the pool, or new, with its handle reset.
  std::unique_ptr<Connection> connection = pool.Take(key);
  CURL* h = connection->Handle();
  Transfer t(hop, connection.get(), bounds);
  const std::string address = curlAddress(hop.url);
  setTransferOptions(h, address, *proxy, left, t);
  HeaderList headers;
  HeaderList proxyHeaders;
  setRequest(h, hop, t.askedGzip, &headers, &proxyHeaders);

  const CURLcode rc = perform(h);
  countConnections(t);
  if (rc != CURLE_OK) t.outOfFiles = descriptorShortage(*connection);
  keepIfOpen(pool, key, std::move(connection), rc);
  return answerOf(t, rc);
}

}  // namespace src::lib::curl
