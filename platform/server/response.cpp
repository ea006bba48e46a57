// The response writer: what the handler writes is held until it returns, then the status line,
// the header fields and the body go out in one write.
#include "platform/server/response.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "platform/log/log.h"
#include "platform/server/limits.h"
#include "platform/server/request.h"
#include "platform/text/text.h"

namespace platform::server::detail {

namespace {

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// The handler's fields sorted by name; invalid names dropped and line breaks in values
// turned into spaces, so that no handler can split the response.
void appendFields(std::string& out, const http::Headers& header) {
  struct Field {
    std::string name;
    std::string_view value;
  };
  // The thread's own list, kept from one answer to the next so that an answer allocates none.
  thread_local std::vector<Field> fields;
  fields.clear();
  for (const auto& [name, value] : header.Fields()) {
    if (!text::IsToken(name)) continue;
    // Line breaks count as the spaces they become.
    fields.push_back({text::CanonicalHeaderKey(name), text::Trim(value, " \t\r\n")});
  }
  // One field needs no order, nor the buffer the sort takes.
  if (fields.size() > 1) {
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Field& a, const Field& b) { return a.name < b.name; });
  }
  for (const Field& f : fields) {
    out.append(f.name).append(": ");
    std::size_t start = out.size();
    out.append(f.value);
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out.append("\r\n");
  }
  fields.clear();
}

void appendStatusLine(std::string& out, bool http11, int status) {
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::string_view reason = http::StatusText(status);
  if (reason.empty()) {
    char code[4];
    std::snprintf(code, sizeof code, "%03d", status);
    out.append(code).append(" status code ").append(std::to_string(status)).append("\r\n");
    return;
  }
  out.append(std::to_string(status)).append(" ").append(reason).append("\r\n");
}

// The current time as "Sun, 20 Dec 2026 22:40:43 GMT", formatted once a second per thread.
const std::string& httpDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formatted = -1;
  thread_local std::string date;
  std::time_t now = std::time(nullptr);
  if (now == formatted) return date;
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  date = buffer;
  formatted = now;
  return date;
}

// A declared length: an optional sign, then decimal digits.
std::optional<std::int64_t> parseInt(std::string_view value) {
  std::size_t i = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
  if (i == value.size() || value.size() - i > 18) return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t j = i; j < value.size(); ++j) {
    if (!text::IsDigit(value[j])) return std::nullopt;
    n = n * 10 + (value[j] - '0');
  }
  return value[0] == '-' ? -n : n;
}

}  // namespace

// Header fields the server adds after the handler's own, in this order.
// The date is the serving thread's, which stays as it is while the answer is sent.
struct Response::Extra {
  std::string_view date;
  std::string contentLength, contentType, connection, transferEncoding;

  void appendTo(std::string& out) const {
    auto add = [&out](std::string_view name, std::string_view value) {
      if (!value.empty()) out.append(name).append(": ").append(value).append("\r\n");
    };
    add("Date", date);
    add("Content-Length", contentLength);
    add("Content-Type", contentType);
    add("Connection", connection);
    add("Transfer-Encoding", transferEncoding);
  }
};

void Response::WriteHeader(int status) {
  if (wroteHeader_) {
    log::Print(log::Priority::warning, "http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  const bool http11 = exchange_.request.ProtoAtLeast(1, 1);
  if (status <= 199 && status != 101) {
    // An informational answer goes out at once; the final one is still to come.
    http::Headers interim = header_;
    interim.Del("Content-Length");
    interim.Del("Transfer-Encoding");
    std::string out;
    appendStatusLine(out, http11, status);
    appendFields(out, interim);
    out.append("\r\n");
    conn_.WriteAll(out);
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  if (header_.Has("Content-Length")) {
    const std::string declared = header_.Get("Content-Length");
    std::optional<std::int64_t> n = parseInt(declared);
    if (declared.empty()) {
      // An empty length declares that there is none: the body goes out in chunks, or ends
      // with the connection for HTTP/1.0, and the empty field itself is not sent.
      header_.Del("Content-Length");
      noLength_ = true;
    } else if (n && *n >= 0) {
      contentLength_ = *n;
    } else {
      log::Print(log::Priority::warning,
                 "http: invalid Content-Length of " + text::Quote(declared));
      header_.Del("Content-Length");
    }
  }
  // The header as it stands now is what goes out; later changes go to a copy, made only if a
  // handler asks for the header again.
  sent_ = std::move(header_);
  header_ = {};
}

http::Headers& Response::Header() {
  if (wroteHeader_ && !lateCopy_) {
    header_ = sent_;
    lateCopy_ = true;
  }
  return header_;
}

std::size_t Response::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (data.empty() || !bodyAllowedForStatus(status_)) return 0;
  written_ += static_cast<std::int64_t>(data.size());
  if (contentLength_ != -1 && written_ > contentLength_) return 0;
  body_.append(data);
  return data.size();
}

void Response::RequestTooLarge() {
  closeAfterReply_ = true;
  if (!wroteHeader_) header_.Set("Connection", "close");
}

void Response::drainBody(std::string& connectionHeader) {
  // Read past what the handler left of the body, up to a limit, so that the next request can
  // be found; a bigger rest closes the connection instead.
  ConnBody& body = *exchange_.body;
  bool discard = false;
  bool tooBig = false;
  if (body.ExpectContinue()) {
    discard = body.ContinueSent();
  } else if (auto remaining = body.Remaining(); remaining && *remaining >= maxDrainBytes) {
    tooBig = true;
  } else {
    discard = true;
  }
  if (discard) {
    char buffer[16 << 10];
    std::size_t total = 0;
    bool failed = false;
    while (total <= maxDrainBytes) {
      const auto n = body.Read(buffer, std::min(sizeof buffer, maxDrainBytes + 1 - total));
      failed = !n.ok();
      if (failed || *n == 0) break;
      total += *n;
    }
    if (total > maxDrainBytes) {
      tooBig = true;
    } else if (failed) {
      closeAfterReply_ = true;  // what is left on the wire is no request
    }
  }
  if (tooBig) {
    closeAfterReply_ = true;
    sent_.Del("Connection");
    connectionHeader = "close";
  }
}

bool Response::isHead() const { return exchange_.request.method == "HEAD"; }

void Response::giveLength(Extra& extra, bool hasTransferEncoding) {
  // The whole body is known now: give its length, unless a HEAD handler wrote nothing (it may
  // simply have left the body out) or the handler chose a transfer coding.
  if (!hasTransferEncoding && !noLength_ && bodyAllowedForStatus(status_) &&
      !sent_.Has("Content-Length") && (!isHead() || written_ > 0)) {
    contentLength_ = static_cast<std::int64_t>(body_.size());
    extra.contentLength = std::to_string(body_.size());
  }
}

void Response::decideClose(Extra& extra) {
  const bool hasContentLength = contentLength_ != -1;
  // A stopping server ends each connection after the answer in flight on it.
  const bool stopping = conn_.Stopping();
  if (exchange_.wants10KeepAlive && !stopping &&
      (isHead() || hasContentLength || !bodyAllowedForStatus(status_))) {
    if (!sent_.Has("Connection")) extra.connection = "keep-alive";
  } else if (!exchange_.request.ProtoAtLeast(1, 1) || exchange_.wantsClose || stopping) {
    closeAfterReply_ = true;
  }
  // The connection goes on only where the answer says so: never after one whose Connection
  // field holds "close" (in any case, among other tokens), nor after an HTTP/1.0 answer that
  // does not hold "keep-alive", which its client reads as the last on the connection.
  const std::vector<std::string> connection = sent_.Values("Connection");
  if (HasToken(connection, "close")) closeAfterReply_ = true;
  if (!exchange_.request.ProtoAtLeast(1, 1) && extra.connection != "keep-alive" &&
      !HasToken(connection, "keep-alive")) {
    closeAfterReply_ = true;
  }
  // The client may still send the body it was never invited to send: the next bytes on the
  // wire could be either that body or a request.
  if (exchange_.body->ExpectContinue() && !exchange_.body->Ended()) closeAfterReply_ = true;
  if (exchange_.contentLength != 0 && !closeAfterReply_) drainBody(extra.connection);
}

void Response::settleContentFields(Extra& extra, bool hasTransferEncoding) {
  http::Headers& header = sent_;
  if (bodyAllowedForStatus(status_)) {
    if (!header.Has("Content-Type") && header.Get("Content-Encoding").empty() &&
        !hasTransferEncoding && !body_.empty()) {
      extra.contentType = DetectContentType(body_);
    }
  } else {
    if (status_ == 304) header.Del("Content-Type");
    header.Del("Content-Length");
    header.Del("Transfer-Encoding");
  }
  if (!header.Has("Date")) extra.date = httpDate();
}

bool Response::chooseFraming(Extra& extra, const std::string& te) {
  http::Headers& header = sent_;
  const bool http11 = exchange_.request.ProtoAtLeast(1, 1);
  bool hasContentLength = contentLength_ != -1;
  if (hasContentLength && !te.empty() && te != "identity") {
    log::Print(log::Priority::warning, "http: WriteHeader called with both Transfer-Encoding of " +
                                           text::Quote(te) + " and a Content-Length of " +
                                           std::to_string(contentLength_));
    header.Del("Content-Length");
    hasContentLength = false;
  }
  bool chunking = false;
  if (isHead() || !bodyAllowedForStatus(status_) || hasContentLength) {
    header.Del("Transfer-Encoding");
  } else if (http11) {
    if (te == "identity") {
      closeAfterReply_ = true;
      header.Del("Transfer-Encoding");
    } else {
      chunking = true;
      extra.transferEncoding = "chunked";
      if (te == "chunked") header.Del("Transfer-Encoding");
    }
  } else {
    // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
    closeAfterReply_ = true;
    header.Del("Transfer-Encoding");
  }
  if (chunking) header.Del("Content-Length");
  if (closeAfterReply_ && !HasToken(header.Values("Connection"), "close")) {
    header.Del("Connection");
    if (http11) extra.connection = "close";
  }
  return chunking;
}

void Response::send(const Extra& extra, bool chunking) {
  std::string out;
  out.reserve(256 + body_.size());
  appendStatusLine(out, exchange_.request.ProtoAtLeast(1, 1), status_);
  appendFields(out, sent_);
  extra.appendTo(out);
  out.append("\r\n");
  if (!isHead() && bodyAllowedForStatus(status_)) {
    bodySent_ = body_.size();
    if (!chunking) {
      out.append(body_);
    } else {
      if (!body_.empty()) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
        out.append(size).append(body_).append("\r\n");
      }
      out.append("0\r\n\r\n");
    }
  }
  conn_.WriteAll(out);
}

bool Response::Finish() {
  if (!wroteHeader_) WriteHeader(200);
  // The handler's own Transfer-Encoding, as it stood before the steps below change the header;
  // a coding's name has no case ("Chunked" is the server's own chunking, never a second one).
  const std::string te = text::LowerAscii(text::Trim(sent_.Get("Transfer-Encoding")));
  Extra extra;
  giveLength(extra, !te.empty());
  decideClose(extra);
  settleContentFields(extra, !te.empty());
  const bool chunking = chooseFraming(extra, te);
  send(extra, chunking);

  if (closeAfterReply_ || conn_.WriteFailed()) return false;
  // A body shorter than its declared length leaves the client waiting for the rest.
  return isHead() || contentLength_ == -1 || !bodyAllowedForStatus(status_) ||
         contentLength_ == written_;
}

}  // namespace platform::server::detail
