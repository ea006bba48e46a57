// Reading one request off a connection: the header block, checked strictly line by line and
// parsed by Beast, then the framing rules that keep a request from being read two ways.
#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <variant>

#include "platform/server/internal.h"

namespace platform::server::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::string text(beast::string_view s) { return std::string(s.data(), s.size()); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The answer for a request the server cannot take, written before it closes.
std::string refusal(int code, std::string_view detail = {}) {
  std::string status = std::to_string(code) + " " + std::string(http::StatusText(code));
  if (!detail.empty()) status += ": " + std::string(detail);
  std::string body = code == 501 ? "Unsupported transfer encoding" : status;
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

ReadResult rejected(int code, std::string_view detail = {}) {
  ReadResult result;
  result.kind = ReadResult::Kind::rejected;
  result.reply = refusal(code, detail);
  return result;
}

ReadResult closed() { return ReadResult{}; }

ReadResult waiting() {
  ReadResult result;
  result.kind = ReadResult::Kind::waiting;
  return result;
}

// Finds the end of the header block in `conn.in`, reading what has arrived as needed. Every
// line must end in CRLF, with no other CR, no NUL and no folding; a block over `limit` bytes is
// refused. The scan goes on from where the last wake-up left it. Returns the block's size, or
// the outcome for now.
std::variant<std::size_t, ReadResult> scanHeader(Conn& conn, std::size_t limit) {
  std::string& in = conn.in;
  HeaderScan& at = conn.scan;
  for (;;) {
    while (conn.afterPost && at.lineStart == 0 && at.stray < 4 && !in.empty() &&
           (in[0] == '\r' || in[0] == '\n')) {
      in.erase(0, 1);
      ++at.stray;
    }
    std::size_t nl = in.find('\n', std::max(at.lineStart, at.searched));
    if (nl == std::string::npos) {
      at.searched = in.size();
      if (in.size() > limit) return rejected(431);
      ReadStatus status = conn.ReadNow();
      if (status == ReadStatus::data) continue;
      if (status == ReadStatus::timeout) return waiting();
      // A request cut off by the peer gets its answer; silence gets none.
      if (status == ReadStatus::eof && !in.empty()) return rejected(400);
      return closed();
    }
    if (nl + 1 > limit) return rejected(431);
    if (nl == at.lineStart || in[nl - 1] != '\r') return rejected(400);
    std::string_view line(in.data() + at.lineStart, nl - 1 - at.lineStart);
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return rejected(400);
    }
    if (at.lineStart > 0 && line.empty()) {
      at = {};
      return nl + 1;
    }
    if (line.empty() || (at.lineStart > 0 && (line[0] == ' ' || line[0] == '\t'))) {
      return rejected(400);
    }
    at.lineStart = nl + 1;
  }
}

bool validHostHeader(std::string_view host) {
  static constexpr std::string_view allowed = "!$%&'()*+,-.:;=[]_~";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || allowed.find(c) != std::string_view::npos;
  });
}

// A Content-Length value: decimal digits only (no sign, no spaces inside), fitting 63 bits.
std::optional<std::int64_t> parseContentLength(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), isDigit)) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(n);
}

bool hasControlByte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// The protocol version at the end of a request line ("... HTTP/1.1"), when it has that shape.
std::optional<std::pair<int, int>> lineVersion(std::string_view line) {
  if (line.size() < 9) return std::nullopt;
  std::string_view v = line.substr(line.size() - 8);
  if (line[line.size() - 9] != ' ' || v.substr(0, 5) != "HTTP/" || !isDigit(v[5]) || v[6] != '.' ||
      !isDigit(v[7])) {
    return std::nullopt;
  }
  return std::pair{v[5] - '0', v[7] - '0'};
}

}  // namespace

void Parser::on_request_impl(beast::http::verb, string_view method_, string_view target_, int,
                             error_code&) {
  method = text(method_);
  target = text(target_);
}

void Parser::on_field_impl(beast::http::field, string_view name, string_view value, error_code&) {
  if (!is_header_done()) fields.emplace_back(text(name), text(value));
}

std::size_t Parser::take(string_view body, error_code& ec) {
  std::size_t n = std::min(room, body.size());
  if (n > 0) std::memcpy(out, body.data(), n);
  out += n;
  room -= n;
  if (n < body.size()) ec = beast::http::error::need_buffer;
  return n;
}

ReadResult ReadRequest(Conn& conn, const Options& options) {
  const std::size_t limit = options.maxHeaderBytes;
  auto scanned = scanHeader(conn, limit);
  if (auto* outcome = std::get_if<ReadResult>(&scanned)) return std::move(*outcome);
  const std::size_t size = std::get<std::size_t>(scanned);

  // Beast knows only HTTP/1.0 and 1.1; another version of the right shape is parsed as 1.1 and
  // then refused below with 505.
  std::string block = conn.in.substr(0, size);
  conn.in.erase(0, size);
  std::size_t lineEnd = block.find("\r\n");
  auto version = lineVersion(std::string_view(block).substr(0, lineEnd));
  if (version && *version != std::pair{1, 0} && *version != std::pair{1, 1}) {
    block.replace(lineEnd - 3, 3, "1.1");
  }

  auto parser = std::make_unique<Parser>();
  parser->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limit + 1, std::numeric_limits<std::uint32_t>::max())));
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser->eager(false);
  boost::system::error_code ec;
  std::size_t used = parser->put(asio::buffer(block), ec);
  if (ec || used != block.size() || !parser->is_header_done() || !version) return rejected(400);

  Exchange ex;
  http::Request& r = ex.request;
  r.method = std::move(parser->method);
  r.target = std::move(parser->target);
  r.protoMajor = version->first;
  r.protoMinor = version->second;
  result::Result<Target> target = ParseTarget(r.method, r.target);
  if (!target) return rejected(400);

  std::vector<std::string> hosts, lengths, codings;
  for (auto& [name, value] : parser->fields) {
    if (hasControlByte(value)) return rejected(400);
    if (http::EqualFold(name, "Host")) {
      hosts.push_back(value);
    } else if (http::EqualFold(name, "Content-Length")) {
      lengths.push_back(value);
    } else if (http::EqualFold(name, "Transfer-Encoding")) {
      codings.push_back(value);  // the framing is the server's business, not the handler's
    } else {
      r.headers.Add(std::move(name), std::move(value));
    }
  }
  parser->fields.clear();
  if (hosts.size() > 1) return rejected(400);

  // One framing only: a lone "chunked" or a Content-Length, never both, never chunked in
  // HTTP/1.0, never two differing lengths.
  bool chunked = false;
  if (!codings.empty()) {
    if (!r.ProtoAtLeast(1, 1) || !lengths.empty()) return rejected(400);
    if (codings.size() > 1 || !http::EqualFold(trim(codings[0]), "chunked")) return rejected(501);
    chunked = true;
  }
  if (!lengths.empty()) {
    for (const std::string& l : lengths) {
      if (trim(l) != trim(lengths[0])) return rejected(400);
    }
    std::optional<std::int64_t> n = parseContentLength(lengths[0]);
    if (!n) return rejected(400);
    ex.contentLength = *n;
    r.headers.Add("Content-Length", std::string(trim(lengths[0])));
  }
  if (chunked) ex.contentLength = -1;

  if (r.protoMajor != 1) return rejected(505, "unsupported protocol version");
  if (hosts.empty() && r.ProtoAtLeast(1, 1) && r.method != "CONNECT") {
    return rejected(400, "missing required Host header");
  }
  if (hosts.size() == 1 && !validHostHeader(hosts[0])) {
    return rejected(400, "malformed Host header");
  }

  r.path = std::move(target->path);
  r.rawPath = std::move(target->rawPath);
  r.rawQuery = std::move(target->rawQuery);
  r.host = !target->host.empty() ? target->host : (hosts.empty() ? "" : hosts[0]);
  r.remoteAddr = conn.RemoteAddr();
  if (r.headers.Get("Pragma") == "no-cache" && !r.headers.Has("Cache-Control")) {
    r.headers.Add("Cache-Control", "no-cache");  // HTTP/1.0 caches spoke Pragma
  }

  std::vector<std::string> connection = r.headers.Values("Connection");
  bool close = HasToken(connection, "close");
  ex.wants10KeepAlive =
      !r.ProtoAtLeast(1, 1) && HasToken({r.headers.Get("Connection")}, "keep-alive");
  ex.wantsClose = r.ProtoAtLeast(1, 1) ? close : close || !HasToken(connection, "keep-alive");

  std::string expect = r.headers.Get("Expect");
  bool expectContinue = false;
  if (HasToken({expect}, "100-continue")) {
    expectContinue = r.ProtoAtLeast(1, 1) && ex.contentLength != 0;
  } else if (!expect.empty()) {
    ex.expectationFailed = true;
  }
  ex.body = std::make_shared<ConnBody>(conn, std::move(parser), expectContinue);
  r.body = ex.body;
  ReadResult result;
  result.kind = ReadResult::Kind::request;
  result.exchange = std::move(ex);
  return result;
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view value : values) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      if (http::EqualFold(trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::size_t ConnBody::fail(std::string message, std::string& err) {
  failure_ = std::move(message);
  err = failure_;
  return 0;
}

std::optional<std::uint64_t> ConnBody::Remaining() const {
  if (parser_->chunked()) return std::nullopt;
  auto remaining = parser_->content_length_remaining();
  return remaining ? std::optional<std::uint64_t>(*remaining) : std::optional<std::uint64_t>(0);
}

std::size_t ConnBody::Read(char* buffer, std::size_t n, std::string& err) {
  err.clear();
  if (conn_ == nullptr) return fail("http: invalid Read on closed Body", err);
  if (!failure_.empty()) return fail(failure_, err);
  if (parser_->is_done()) {
    ended_ = true;
    return 0;
  }
  if (n == 0) return 0;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    conn_->WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
  }
  for (;;) {
    if (!conn_->in.empty()) {
      parser_->out = buffer;
      parser_->room = n;
      boost::system::error_code ec;
      std::size_t used = parser_->put(asio::buffer(conn_->in), ec);
      conn_->in.erase(0, used);
      std::size_t got = n - parser_->room;
      parser_->out = nullptr;
      parser_->room = 0;
      if (ec && ec != beast::http::error::need_buffer && ec != beast::http::error::need_more) {
        failure_ =
            ec == beast::http::error::bad_chunk ? "malformed chunked encoding" : ec.message();
        if (got == 0) return fail(failure_, err);
      }
      if (parser_->is_done()) ended_ = true;
      if (got > 0 || ended_) return got;
      if (used > 0) continue;
    }
    // Nothing taken from what is held: an unfinished chunk-size line or trailer.
    if (conn_->in.size() > maxChunkMetaBytes) return fail("chunk line or trailer too long", err);
    ReadStatus status = conn_->ReadSome(std::nullopt);
    if (status == ReadStatus::eof) return fail("unexpected EOF", err);
    if (status != ReadStatus::data) return fail("read: connection lost", err);
  }
}

}  // namespace platform::server::detail
