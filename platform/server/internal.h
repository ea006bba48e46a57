// Pieces that the server's sources share: the connection's byte stream, the reading of one
// request off it, the response writer that answers it, and the pool of connections and
// workers. Everything but the Pool belongs to the one thread serving a connection at the time.
#pragma once

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/result/result.h"
#include "platform/server/server.h"

namespace platform::server::detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // nullopt: wait as long as it takes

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

// How much of an unread request body the server reads past to keep the connection; a bigger
// rest costs more than a new connection would.
constexpr std::size_t maxDrainBytes = 256 << 10;

// Largest chunk-size line, or trailer block, held while waiting for its end. Beast sets no bound
// of its own there.
constexpr std::size_t maxChunkMetaBytes = 64 << 10;

// How long a closing connection reads on after our FIN: long enough for the peer to read our
// last bytes before the close could reset the connection.
constexpr std::chrono::milliseconds closeLinger(500);

enum class ReadStatus { data, eof, timeout, failed };

// What a connection waits for between wake-ups: the rest of a request header (its time runs
// from the first byte, or from the accept), the first byte of the next request, or the peer's
// end of stream after our own (the close linger).
enum class Phase { header, idle, linger };

// How far the bytes held have been checked for the end of the header block, so that a header
// arriving in pieces is scanned once.
struct HeaderScan {
  std::size_t lineStart = 0;
  std::size_t searched = 0;
  std::size_t stray = 0;  // CR/LF skipped after a POST body
};

// One accepted TCP connection (a non-blocking socket) and the bytes received but not yet used.
// A Conn is served by one thread at a time; between requests it waits in the pool's set
// without a thread.
class Conn {
 public:
  // Starts serving the connected, non-blocking socket `fd`, whose peer has `writeTimeout` to
  // take each piece written to it; `draining` tells, for the life of the connection, whether
  // the server is draining.
  void Open(int fd, std::string remoteAddr, Clock::time_point accepted,
            std::chrono::milliseconds writeTimeout, const std::atomic<bool>& draining);
  // Forgets the connection and frees its buffers; the owner closes the descriptor.
  void Reset();

  // Appends to `in` what arrives, waiting until `deadline` at most.
  ReadStatus ReadSome(Deadline deadline);
  // Appends what has arrived already; `timeout` when nothing has.
  ReadStatus ReadNow() { return ReadSome(Clock::time_point{}); }
  // Sends all of `data`; false once the peer is gone, or has not taken it within the write
  // time-out.
  bool WriteAll(std::string_view data);
  // Sends FIN and starts the close linger: what the peer still sends is read and dropped for a
  // while, so that the close does not reset the connection before the peer has read our last
  // bytes.
  void CloseWrite();
  // Drops what the lingering peer has sent; false once its stream has ended.
  bool DiscardArrived();

  int Fd() const { return fd_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool WriteFailed() const { return writeFailed_; }
  // Whether the last read took everything the socket held.
  bool Drained() const { return drained_; }
  // Whether the server is draining: every answer then ends its connection.
  bool Draining() const { return draining_ != nullptr && draining_->load(); }

  std::string in;               // received and not consumed yet
  HeaderScan scan;              // progress through `in` towards the end of the header
  Phase phase = Phase::header;  // what the connection waits for
  Clock::time_point since;      // when the current phase began
  bool afterPost = false;       // the last request was a POST

 private:
  int fd_ = -1;
  std::string remoteAddr_;
  std::chrono::milliseconds writeTimeout_{0};
  bool writeFailed_ = false;
  bool drained_ = false;
  const std::atomic<bool>* draining_ = nullptr;
};

// The body of a request, read from the connection on demand through the request's parser.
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
struct Arrival {
  enum class Kind { request, waiting, closed } kind = Kind::closed;
  Exchange exchange;
};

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

// Reads the next request header off `conn` from what has arrived, without waiting (its body
// stays on the wire for the handler). After a POST a few stray CR/LF that old clients send
// after the body pass. A request the server refuses fails with the answer, already formed, to
// send before closing.
result::Result<Arrival> ReadRequest(Conn& conn, const Options& options);

// The response writer of one exchange. The whole body is held until the handler returns and
// then sent with its Content-Length.
class Response : public http::ResponseWriter {
 public:
  Response(Conn& conn, Exchange& exchange) : conn_(conn), exchange_(exchange) {}
  http::Headers& Header() override;
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;

  // The request body went over a limit: answer with "Connection: close" and close.
  void RequestTooLarge();
  // Sends the answer once the handler has returned. Returns whether the connection may carry
  // another request.
  bool Finish();
  // The final status written, 0 while none was.
  int Status() const { return status_; }

 private:
  // The steps of Finish, in order. `Extra` holds the fields the server adds to the handler's.
  struct Extra;
  bool isHead() const;
  // Gives the body's length when the handler neither declared one nor declared an empty one,
  // and chose no transfer coding.
  void giveLength(Extra& extra, bool hasTE);
  // Whether the connection closes after the answer; drains the unread body when it stays.
  void decideClose(Extra& extra);
  void drainBody(std::string& connectionHeader);
  // Content-Type, Date, and the body fields of a status that has no body.
  void settleContentFields(Extra& extra, bool hasTE);
  // Content-Length or chunks, by the handler's Transfer-Encoding `te`; true for chunks.
  bool chooseFraming(Extra& extra, const std::string& te);
  // Writes the status line, the fields and the body in one write.
  void send(const Extra& extra, bool chunking);

  Conn& conn_;
  Exchange& exchange_;
  http::Headers header_;
  http::Headers sent_;  // the header as it stood when the status was written
  bool wroteHeader_ = false;
  bool lateCopy_ = false;  // header_ holds a copy of sent_ for changes that go nowhere
  int status_ = 0;
  std::string body_;
  std::int64_t contentLength_ = -1;  // declared by the handler or worked out at the end
  bool noLength_ = false;            // the handler declared an empty length: none is given
  std::int64_t written_ = 0;
  bool closeAfterReply_ = false;
};

// What a connection needs once its thread has served what arrived.
enum class Next { wait, linger, close };

// Serves the requests whose header has arrived on `conn`, one after another. Returns `wait`
// when the connection is to wait for more bytes (in `conn.phase`), `linger` when it is to be
// closed after the linger, `close` when it is to be closed at once.
Next ServeArrived(Conn& conn, const http::Handler& handler, const Options& options);

// A lingering connection got bytes or its end: `close` once the peer's stream has ended.
Next LingerArrived(Conn& conn);

// The connections between requests and the threads that serve them. A connection waits in an
// epoll set without a thread; when bytes arrive, a worker takes it, serves what arrived and
// puts it back. There is a set per core, each with one worker sharing that core; a worker that
// blocks (a BlockingScope) or stays stuck in a long handler gets a spare beside it, so a
// blocked handler never stalls another connection; spare workers end when idle. Deadlines of
// waiting connections are kept by one timer thread. Add and Stop may be called from any thread.
// Its inner pieces are in pool.h.
class Pool {
 public:
  Pool(const http::Handler& handler, const Options& options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Creates the epoll sets and starts the standing workers and the timer.
  result::Status Start();
  // Takes the accepted, non-blocking socket `fd`; its first header's time runs from `accepted`.
  // A pool that is stopping closes it at once.
  void Add(int fd, std::string remoteAddr, Clock::time_point accepted);
  // Closes every connection (waking the busy ones), waits until they are all closed and joins
  // every thread.
  void Stop();
  // Begins the drain, as Server::BeginDrain tells: idle connections are closed, fresh ones get
  // FreshGrace, every answer from now on ends its connection. Returns the requests in flight.
  // Called once.
  std::size_t BeginDrain();
  // Waits until every connection has closed or `deadline` passes, then shuts down every socket
  // still open without waiting for its worker. Returns the requests in flight it cut.
  std::size_t FinishDrain(Clock::time_point deadline);
  // The requests in flight now.
  std::size_t InFlight();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Succeeds when `fd` is a listening TCP stream socket, IPv4 or IPv6; else fails with what it is
// instead, in the form "descriptor 3 is not a socket".
result::Status CheckListeningTcp(int fd);

// The MIME type of a body by its first bytes, by the MIME sniffing rules.
std::string DetectContentType(std::string_view data);

// Whether the comma-separated header values hold `token`, compared without regard to case.
bool HasToken(const std::vector<std::string>& values, std::string_view token);

}  // namespace platform::server::detail
