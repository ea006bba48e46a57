// Reading one request off a connection: the header block, checked strictly line by line and
// then read in one pass where it is plain, else parsed by Beast; then the framing rules that
// keep a request from being read two ways.
#include "platform/server/request.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "platform/server/limits.h"
#include "platform/text/text.h"

namespace platform::server::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

using result::Fail;
using result::Result;
using result::Status;

std::string copy(beast::string_view s) { return std::string(s.data(), s.size()); }

// The answer for a request the server cannot take, written before it closes: what the reading
// steps below fail with.
result::Failure refusal(int code, std::string_view detail = {}) {
  std::string status = std::to_string(code) + " " + std::string(http::StatusText(code));
  if (!detail.empty()) status += ": " + std::string(detail);
  std::string body = code == 501 ? "Unsupported transfer encoding" : status;
  return Fail("HTTP/1.1 " + status +
              "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body);
}

// Looks in what `conn.in` holds for the end of the header block. Every line must end in CRLF,
// with no other CR, no NUL and no folding; a block over `limit` bytes is refused. The scan goes
// on from where the last look left it. Returns the block's size, or 0 while its end has not
// arrived.
Result<std::size_t> headerEnd(Conn& conn, std::size_t limit) {
  std::string& in = conn.in;
  HeaderScan& at = conn.scan;
  while (conn.afterPost && at.lineStart == 0 && at.stray < 4 && !in.empty() &&
         (in[0] == '\r' || in[0] == '\n')) {
    in.erase(0, 1);
    ++at.stray;
  }
  for (;;) {
    std::size_t nl = in.find('\n', std::max(at.lineStart, at.searched));
    if (nl == std::string::npos) {
      at.searched = in.size();
      if (in.size() > limit) return refusal(431);
      return 0;
    }
    if (nl + 1 > limit) return refusal(431);
    if (nl == at.lineStart || in[nl - 1] != '\r') return refusal(400);
    std::string_view line(in.data() + at.lineStart, nl - 1 - at.lineStart);
    if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\0'; })) {
      return refusal(400);
    }
    if (at.lineStart > 0 && line.empty()) {
      at = {};
      return nl + 1;
    }
    if (line.empty() || (at.lineStart > 0 && (line[0] == ' ' || line[0] == '\t'))) {
      return refusal(400);
    }
    at.lineStart = nl + 1;
  }
}

// The protocol version at the end of a request line ("... HTTP/1.1"), when it has that shape.
std::optional<std::pair<int, int>> lineVersion(std::string_view line) {
  if (line.size() < 9) return std::nullopt;
  std::string_view v = line.substr(line.size() - 8);
  if (line[line.size() - 9] != ' ' || v.substr(0, 5) != "HTTP/" || !text::IsDigit(v[5]) ||
      v[6] != '.' || !text::IsDigit(v[7])) {
    return std::nullopt;
  }
  return std::pair{v[5] - '0', v[7] - '0'};
}

bool hasControlByte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Whether `c` may be a byte of a request target as the parser reads one.
bool isTargetByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Takes a run of at least one byte that `keep` holds off the front of `s`, and the `end` after
// it; "" when `s` does not start so.
template <class Keep>
std::string_view takeRun(std::string_view& s, Keep keep, char end) {
  std::size_t n = 0;
  while (n < s.size() && keep(s[n])) ++n;
  if (n == 0 || n == s.size() || s[n] != end) return {};
  const std::string_view run = s.substr(0, n);
  s.remove_prefix(n + 1);
  return run;
}

// The fields to which the parser gives a meaning of its own, framing the body by them or
// checking their values as lists: requests holding one go to the parser. A connection option
// that is one token is a list the parser takes as it is.
bool parserField(std::string_view name, std::string_view value) {
  static constexpr std::string_view framing[] = {"Content-Length", "Transfer-Encoding", "Upgrade"};
  static constexpr std::string_view options[] = {"Connection", "Proxy-Connection"};
  auto among = [name](const auto& names) {
    return std::any_of(std::begin(names), std::end(names),
                       [name](std::string_view n) { return text::EqualFold(name, n); });
  };
  return among(framing) || (among(options) && !text::IsToken(value));
}

// One "name: value" line, without its CRLF, added to `fields`.
bool readPlainField(std::string_view line,
                    std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string_view name = takeRun(line, text::IsTokenByte, ':');
  if (name.empty()) return false;
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  if (hasControlByte(line) || parserField(name, line)) return false;
  fields.emplace_back(std::string(name), std::string(line));
  return true;
}

// The fields that frame and address a request, kept from the handler's headers.
struct FramingFields {
  std::vector<std::string> hosts, lengths, codings;
};

// Moves the parsed fields into `r.headers`, all but the framing ones. Refuses a value with a
// control byte and a second Host.
Result<FramingFields> takeFields(std::vector<std::pair<std::string, std::string>>& fields,
                                 http::Request& r) {
  FramingFields f;
  for (auto& [name, value] : fields) {
    if (hasControlByte(value)) return refusal(400);
    if (text::EqualFold(name, "Host")) {
      f.hosts.push_back(value);
    } else if (text::EqualFold(name, "Content-Length")) {
      f.lengths.push_back(value);
    } else if (text::EqualFold(name, "Transfer-Encoding")) {
      f.codings.push_back(value);  // the framing is the server's business, not the handler's
    } else {
      r.headers.Add(std::move(name), std::move(value));
    }
  }
  fields.clear();
  if (f.hosts.size() > 1) return refusal(400);
  return f;
}

// A Content-Length value: decimal digits only (no sign, no spaces inside), fitting 63 bits.
std::optional<std::int64_t> parseContentLength(std::string_view value) {
  value = text::Trim(value);
  if (value.empty() || value.size() > 19 ||
      !std::all_of(value.begin(), value.end(), text::IsDigit)) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(n);
}

// The body's length, -1 for a chunked one, adding the one Content-Length to `r.headers`. One
// framing only: a lone "chunked" or a Content-Length, never both, never chunked in HTTP/1.0,
// never two differing lengths.
Result<std::int64_t> bodyLength(const FramingFields& f, http::Request& r) {
  if (!f.codings.empty()) {
    if (!r.ProtoAtLeast(1, 1) || !f.lengths.empty()) return refusal(400);
    if (f.codings.size() > 1 || !text::EqualFold(text::Trim(f.codings[0]), "chunked")) {
      return refusal(501);
    }
    return -1;
  }
  if (f.lengths.empty()) return 0;
  const std::string_view first = text::Trim(f.lengths[0]);
  for (const std::string& l : f.lengths) {
    if (text::Trim(l) != first) return refusal(400);
  }
  std::optional<std::int64_t> n = parseContentLength(first);
  if (!n) return refusal(400);
  r.headers.Add("Content-Length", std::string(first));
  return *n;
}

bool validHostHeader(std::string_view host) {
  static constexpr std::string_view allowed = "!$%&'()*+,-.:;=[]_~";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return text::IsAlpha(c) || text::IsDigit(c) || allowed.find(c) != std::string_view::npos;
  });
}

// The version and the Host field a server of HTTP/1 requires.
Status checkVersionAndHost(const FramingFields& f, const http::Request& r) {
  if (r.protoMajor != 1) return refusal(505, "unsupported protocol version");
  if (f.hosts.empty() && r.ProtoAtLeast(1, 1) && r.method != "CONNECT") {
    return refusal(400, "missing required Host header");
  }
  if (f.hosts.size() == 1 && !validHostHeader(f.hosts[0])) {
    return refusal(400, "malformed Host header");
  }
  return {};
}

// Whether the connection is to close after the answer, and what the client expects before it
// sends the body. Returns whether it waits for "100 Continue".
bool readConnectionFields(Exchange& ex) {
  const http::Request& r = ex.request;
  std::vector<std::string> connection = r.headers.Values("Connection");
  bool close = HasToken(connection, "close");
  ex.wants10KeepAlive =
      !r.ProtoAtLeast(1, 1) && HasToken({r.headers.Get("Connection")}, "keep-alive");
  ex.wantsClose = r.ProtoAtLeast(1, 1) ? close : close || !HasToken(connection, "keep-alive");

  std::string expect = r.headers.Get("Expect");
  if (expect.empty()) return false;
  if (HasToken({expect}, "100-continue")) return r.ProtoAtLeast(1, 1) && ex.contentLength != 0;
  ex.expectationFailed = true;
  return false;
}

}  // namespace

void Parser::on_request_impl(beast::http::verb, string_view method_, string_view target_, int,
                             error_code&) {
  method = copy(method_);
  target = copy(target_);
}

void Parser::on_field_impl(beast::http::field, string_view name, string_view value, error_code&) {
  if (!is_header_done()) fields.emplace_back(copy(name), copy(value));
}

std::size_t Parser::take(string_view body, error_code& ec) {
  std::size_t n = std::min(room, body.size());
  if (n > 0) std::memcpy(out, body.data(), n);
  out += n;
  room -= n;
  if (n < body.size()) ec = beast::http::error::need_buffer;
  return n;
}

Result<ParsedHead> ParseHead(std::string_view block, std::size_t limit) {
  const std::string_view line = block.substr(0, block.find("\r\n"));
  const auto version = lineVersion(line);
  std::string rewritten;
  if (version && *version != std::pair{1, 0} && *version != std::pair{1, 1}) {
    rewritten.assign(block);
    rewritten.replace(line.size() - 3, 3, "1.1");
    block = rewritten;
  }
  auto parser = std::make_unique<Parser>();
  parser->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limit + 1, std::numeric_limits<std::uint32_t>::max())));
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser->eager(false);
  boost::system::error_code ec;
  std::size_t used = parser->put(asio::buffer(block.data(), block.size()), ec);
  if (ec || used != block.size() || !parser->is_header_done() || !version) return refusal(400);
  Head head{std::move(parser->method), std::move(parser->target), *version,
            std::move(parser->fields)};
  parser->fields.clear();
  return ParsedHead{std::move(head), std::move(parser)};
}

std::optional<Head> ReadPlainHead(std::string_view block) {
  std::size_t lineEnd = block.find("\r\n");
  std::string_view line = block.substr(0, lineEnd);
  const auto version = lineVersion(line);
  if (lineEnd == std::string_view::npos || !version) return std::nullopt;
  line.remove_suffix(8);  // "HTTP/1.1"
  const std::string_view method = takeRun(line, text::IsTokenByte, ' ');
  const std::string_view target = takeRun(line, isTargetByte, ' ');
  if (method.empty() || target.empty() || !line.empty()) return std::nullopt;
  Head head{std::string(method), std::string(target), *version, {}};
  // A field a line, besides the request line and the empty one: the list is made once.
  const auto lines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
  head.fields.reserve(std::max<std::size_t>(lines, 2) - 2);
  for (;;) {
    block.remove_prefix(lineEnd + 2);
    lineEnd = block.find("\r\n");
    if (lineEnd == 0) return head;
    if (lineEnd == std::string_view::npos) return std::nullopt;
    if (!readPlainField(block.substr(0, lineEnd), head.fields)) return std::nullopt;
  }
}

namespace {

// The head of the header block of `size` bytes at the start of `conn.in`, taking the block
// off: read in one pass where it is plain, else by the parser.
Result<ParsedHead> readHead(Conn& conn, std::size_t size, std::size_t limit) {
  const std::string_view block(conn.in.data(), size);
  std::optional<Head> plain = ReadPlainHead(block);
  Result<ParsedHead> parsed =
      plain ? Result<ParsedHead>(ParsedHead{std::move(*plain), nullptr}) : ParseHead(block, limit);
  conn.in.erase(0, size);
  return parsed;
}

}  // namespace

Result<Arrival> ReadRequest(Conn& conn, const Options& options, Exchange& ex) {
  const std::size_t limit = options.maxHeaderBytes;
  std::size_t size = 0;
  for (;;) {
    auto end = headerEnd(conn, limit);
    if (!end) return end.failure();
    if ((size = *end) > 0) break;
    ReadStatus status = conn.ReadNow();
    if (status == ReadStatus::data) continue;
    if (status == ReadStatus::timeout) return Arrival::waiting;
    // A request cut off by the peer gets its answer; silence gets none.
    if (status == ReadStatus::eof && !conn.in.empty()) return refusal(400);
    return Arrival::closed;
  }
  auto header = readHead(conn, size, limit);
  if (!header) return header.failure();

  http::Request& r = ex.request;
  Head& head = header->head;
  r.method = std::move(head.method);
  r.target = std::move(head.target);
  r.protoMajor = head.version.first;
  r.protoMinor = head.version.second;
  auto target = ParseTarget(r.method, r.target);
  if (!target) return refusal(400);
  auto fields = takeFields(head.fields, r);
  if (!fields) return fields.failure();
  auto length = bodyLength(*fields, r);
  if (!length) return length.failure();
  ex.contentLength = *length;
  if (Status checked = checkVersionAndHost(*fields, r); !checked) return checked.failure();

  r.path = std::move(target->path);
  r.rawPath = std::move(target->rawPath);
  r.rawQuery = std::move(target->rawQuery);
  r.host = !target->host.empty() ? target->host : (fields->hosts.empty() ? "" : fields->hosts[0]);
  r.remoteAddr = conn.RemoteAddr();
  if (r.headers.Get("Pragma") == "no-cache" && !r.headers.Has("Cache-Control")) {
    r.headers.Add("Cache-Control", "no-cache");  // HTTP/1.0 caches spoke Pragma
  }
  const bool expectContinue = readConnectionFields(ex);
  ex.body = std::make_shared<ConnBody>(conn, std::move(header->parser), expectContinue);
  r.body = ex.body;
  return Arrival::request;
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view value : values) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      if (text::EqualFold(text::Trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

result::Failure ConnBody::fail(std::string message) {
  failure_ = std::move(message);
  return result::Failure{failure_};
}

std::optional<std::uint64_t> ConnBody::Remaining() const {
  if (parser_ == nullptr) return 0;
  if (parser_->chunked()) return std::nullopt;
  auto remaining = parser_->content_length_remaining();
  return remaining ? std::optional<std::uint64_t>(*remaining) : std::optional<std::uint64_t>(0);
}

result::Result<std::size_t> ConnBody::Read(char* buffer, std::size_t n) {
  if (conn_ == nullptr) return fail("http: invalid Read on closed Body");
  if (!failure_.empty()) return fail(failure_);
  if (parser_ == nullptr || parser_->is_done()) {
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
        if (got == 0) return fail(failure_);
      }
      if (parser_->is_done()) ended_ = true;
      if (got > 0 || ended_) return got;
      if (used > 0) continue;
    }
    // Nothing taken from what is held: an unfinished chunk-size line or trailer.
    if (conn_->in.size() > maxChunkMetaBytes) return fail("chunk line or trailer too long");
    ReadStatus status = conn_->ReadSome(std::nullopt);
    if (status == ReadStatus::eof) return fail("unexpected EOF");
    if (status != ReadStatus::data) return fail("read: connection lost");
  }
}

}  // namespace platform::server::detail
