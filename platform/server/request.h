// Reading one request off a connection: the header block, checked and parsed into a Request,
// the framing rules, the request target taken apart, and the body read on demand. Private to
// package server; what it makes belongs to the thread serving the connection, so it is not
// safe from many threads; ParseTarget and HasToken are plain functions, safe from any.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/result/result.h"
#include "platform/server/conn.h"
#include "platform/server/server.h"

namespace platform::server::detail {

// Beast's request parser, keeping what it parses in plain strings (its own field container
// cannot hold a value over 64 KiB) and copying body bytes straight into the reader's buffer.
class Parser : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // trailers not included
  // Where the next body bytes go, and how many fit there.
  char* out = nullptr;
  std::size_t room = 0;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}
  std::size_t take(string_view body, error_code& ec);
};

// A request line and its fields, as read off a header block.
struct Head {
  std::string method;
  std::string target;
  std::pair<int, int> version;                              // {1, 1} for "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed

  bool operator==(const Head&) const = default;
};

// A header block as the parser read it, with the parser, which reads the body.
struct ParsedHead {
  Head head;
  std::unique_ptr<Parser> parser;
};

// Parses the whole header block `block` (request line to the empty line) with Beast's parser,
// which refuses what HTTP/1 does not allow. Beast knows only HTTP/1.0 and 1.1; another version
// of the right shape is parsed as 1.1, to be refused later with 505.
result::Result<ParsedHead> ParseHead(std::string_view block, std::size_t limit);

// The head of a header block read in one pass, without the parser, when the block keeps to the
// plainest syntax and holds no field to which the parser gives a meaning of its own (the
// body's framing, Upgrade, a Connection option other than one token); such a request has no
// body. nullopt for any other
// block, which ParseHead reads. Where it gives a head, it is the one ParseHead gives. Bytes
// after the first empty line are not looked at.
std::optional<Head> ReadPlainHead(std::string_view block);

// The body of a request, read from the connection on demand through the request's parser;
// without a parser, a request that has no body.
class ConnBody : public http::Body {
 public:
  ConnBody(Conn& conn, std::unique_ptr<Parser> parser, bool expectContinue)
      : conn_(&conn), parser_(std::move(parser)), expectContinue_(expectContinue) {}
  result::Result<std::size_t> Read(char* buffer, std::size_t n) override;

  // Whether the whole body has been read.
  bool Ended() const { return ended_; }
  // The client asked to be told before it sends the body ("Expect: 100-continue").
  bool ExpectContinue() const { return expectContinue_; }
  bool ContinueSent() const { return continueSent_; }
  // Bytes still to come of a body with a Content-Length; nullopt for a chunked one.
  std::optional<std::uint64_t> Remaining() const;
  // The exchange is over: later reads fail instead of touching the connection.
  void Detach() { conn_ = nullptr; }

 private:
  result::Failure fail(std::string message);

  Conn* conn_;
  std::unique_ptr<Parser> parser_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool ended_ = false;
  std::string failure_;
};

// One request as read off the connection, with what the server needs to answer it.
struct Exchange {
  http::Request request;
  std::shared_ptr<ConnBody> body;
  std::int64_t contentLength = 0;  // -1 for a chunked body
  bool wantsClose = false;         // "Connection: close", or HTTP/1.0 without keep-alive
  bool wants10KeepAlive = false;   // HTTP/1.0 with "Connection: keep-alive"
  bool expectationFailed = false;  // an "Expect" other than 100-continue
};

// What reading a request came to, short of a refusal: a request to serve, a header still
// incomplete with nothing more arrived (wait for more), or a connection to close without a word.
enum class Arrival { request, waiting, closed };

// Reads the next request header off `conn` from what has arrived, without waiting (its body
// stays on the wire for the handler), into `exchange`, which is to be fresh. After a POST a few
// stray CR/LF that old clients send after the body pass. A request the server refuses fails
// with the answer, already formed, to send before closing.
result::Result<Arrival> ReadRequest(Conn& conn, const Options& options, Exchange& exchange);

// A request target taken apart: the path decoded and as sent, the query as sent, and the host
// of an absolute-form target.
struct Target {
  std::string path;
  std::string rawPath;
  std::string rawQuery;
  std::string host;
};

// Fails for a target that is no path, no absolute URL and not "*", or whose path holds a
// "%" without two hex digits after it.
result::Result<Target> ParseTarget(std::string_view method, std::string_view target);

// Whether the comma-separated header values hold `token`, compared without regard to case.
bool HasToken(const std::vector<std::string>& values, std::string_view token);

}  // namespace platform::server::detail
