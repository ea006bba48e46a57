// Raw request bytes through the server's reading of a connection. The input is a run of
// pieces (fuzz::Pieces) that arrive one after another on a socket pair, each only once the
// serving thread waits for more, so that the header scan, pipelined requests and body reads
// meet a cut anywhere, the same way on every run. The handler does what the request's query
// says (read the body, a status, a declared length or coding, fields, a body), and every byte
// the server answers must read as a stream of responses, each framed one way only. The first
// header block read in one pass must read as the parser reads it.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "fuzz/fuzz.h"
#include "platform/form/form.h"
#include "platform/log/log.h"
#include "platform/server/conn.h"
#include "platform/server/request.h"
#include "platform/text/text.h"

namespace {

namespace detail = platform::server::detail;
namespace http = platform::http;
namespace text = platform::text;
using fuzz::Require;

// ---- The handler ----

std::string first(const platform::form::Values& query, const std::string& key) {
  const auto it = query.find(key);
  return it == query.end() || it->second.empty() ? "" : it->second.front();
}

std::size_t number(const std::string& s, std::size_t limit) {
  std::size_t n = 0;
  for (const char c : s) {
    if (!text::IsDigit(c)) break;
    n = std::min(limit, n * 10 + static_cast<std::size_t>(c - '0'));
  }
  return n;
}

void readBody(http::Request& r, std::size_t limit, std::size_t piece) {
  char buffer[256];
  piece = std::clamp<std::size_t>(piece, 1, sizeof buffer);
  for (std::size_t total = 0; total < limit;) {
    const auto n = r.body->Read(buffer, std::min(piece, limit - total));
    if (!n.ok() || *n == 0) return;
    total += *n;
  }
}

// A handler that keeps to the writer's contract: a length it declares as a number is the
// length it writes, a transfer coding it sets is one token, and it never sets a framing field
// twice. Query keys: r / rs (bytes to read first, in pieces of), i (an informational status
// first), s (status), cl (declared length: with a digit, the exact length; else as given),
// te (coding), h / v (one more field), c (Connection), b / n (body text, times), a (bytes to
// read after answering).
void handle(http::ResponseWriter& w, http::Request& r) {
  platform::form::Values query;
  (void)platform::form::ParseQuery(r.rawQuery, query);
  http::Headers& header = w.Header();
  // Tells the checker below which answers had no body to send.
  if (r.method == "HEAD") header.Set("X-Head", "1");
  readBody(r, number(first(query, "r"), 1 << 20), number(first(query, "rs"), 1 << 10));

  std::string body = first(query, "b");
  for (std::size_t times = number(first(query, "n"), 64); times > 1; --times) {
    body += first(query, "b");
  }
  if (query.count("cl")) {
    const std::string cl = first(query, "cl");
    const bool numeric = std::any_of(cl.begin(), cl.end(), text::IsDigit);
    header.Set("Content-Length", numeric ? std::to_string(body.size()) : cl);
  }
  if (const std::string te = first(query, "te"); text::IsToken(te)) {
    header.Set("Transfer-Encoding", te);
  }
  const std::string name = first(query, "h");
  if (!name.empty() && !text::EqualFold(name, "Content-Length") &&
      !text::EqualFold(name, "Transfer-Encoding") && !text::EqualFold(name, "X-Head")) {
    header.Add(name, first(query, "v"));
  }
  if (query.count("c")) header.Set("Connection", first(query, "c"));
  if (const std::size_t interim = number(first(query, "i"), 999); interim >= 100 && interim < 200) {
    w.WriteHeader(static_cast<int>(interim));
  }
  if (const std::size_t status = number(first(query, "s"), 999); status >= 100) {
    w.WriteHeader(static_cast<int>(status));
  }
  w.Write(body);
  header.Set("X-Late", "ignored");
  readBody(r, number(first(query, "a"), 1 << 20), 64);
}

// ---- The checker of what the server sent ----

std::vector<std::string> tokens(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (std::string_view value : values) {
    while (true) {
      const std::size_t comma = value.find(',');
      const std::string_view token = text::Trim(value.substr(0, comma));
      if (!token.empty()) out.push_back(text::LowerAscii(token));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view token) {
  return std::find(list.begin(), list.end(), token) != list.end();
}

// Reads a chunked body off `s`; false when it is not one.
bool readChunks(std::string_view& s) {
  for (;;) {
    const std::size_t lineEnd = s.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    const std::string_view line = s.substr(0, lineEnd);
    const std::string_view digits = line.substr(0, line.find(';'));
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), text::IsHex)) {
      return false;
    }
    std::size_t size = 0;
    for (const char c : digits) size = size * 16 + static_cast<std::size_t>(text::HexValue(c));
    s.remove_prefix(lineEnd + 2);
    if (size == 0) break;
    if (s.size() < size + 2 || s.substr(size, 2) != "\r\n") return false;
    s.remove_prefix(size + 2);
  }
  // Trailer fields, then the empty line.
  for (;;) {
    const std::size_t lineEnd = s.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    s.remove_prefix(lineEnd + 2);
    if (lineEnd == 0) return true;
  }
}

// One response's header block, as the checks below need it.
struct Head {
  bool http10 = false;
  int status = 0;
  std::vector<std::string> lengths, codings, connection;
  bool head = false;  // the answer to HEAD
};

// Takes the header block off the front of `out`: a status line, then field lines of a name,
// a colon and a value, with no bare CR or LF.
Head readHead(std::string_view& out, const std::string& all) {
  const std::size_t end = out.find("\r\n\r\n");
  Require(end != std::string_view::npos, "a response header ends with an empty line", all);
  std::string_view block = out.substr(0, end + 2);
  out.remove_prefix(end + 4);

  const std::size_t lineEnd = block.find("\r\n");
  const std::string_view statusLine = block.substr(0, lineEnd);
  Require(statusLine.size() >= 13 &&
              (statusLine.substr(0, 9) == "HTTP/1.1 " || statusLine.substr(0, 9) == "HTTP/1.0 ") &&
              std::all_of(statusLine.begin() + 9, statusLine.begin() + 12, text::IsDigit) &&
              statusLine[12] == ' ',
          "a status line", all);
  Head h;
  h.http10 = statusLine[7] == '0';
  h.status = std::stoi(std::string(statusLine.substr(9, 3)));
  block.remove_prefix(lineEnd + 2);
  while (!block.empty()) {
    const std::size_t e = block.find("\r\n");
    const std::string_view line = block.substr(0, e);
    block.remove_prefix(e + 2);
    Require(line.find_first_of("\r\n") == std::string_view::npos, "no bare CR or LF", all);
    const std::size_t colon = line.find(':');
    Require(colon != std::string_view::npos && text::IsToken(line.substr(0, colon)),
            "a field line is a name, a colon and a value", all);
    const std::string_view name = line.substr(0, colon);
    const std::string value(text::Trim(line.substr(colon + 1)));
    if (text::EqualFold(name, "Content-Length")) h.lengths.push_back(value);
    if (text::EqualFold(name, "Transfer-Encoding")) h.codings.push_back(value);
    if (text::EqualFold(name, "Connection")) h.connection.push_back(value);
    if (text::EqualFold(name, "X-Head")) h.head = true;
  }
  return h;
}

// Takes the body of a final answer with the head `h` off the front of `out`, checking that
// the head frames it one way only: at most one Content-Length and only digits in it, never a
// length beside a transfer coding, "chunked" only as the last coding and never to HTTP/1.0,
// no framing fields on an answer that has no body, and a body that ends with the connection
// only where the answer says it closes. Returns whether the answer says it closes.
bool takeBody(const Head& h, std::string_view& out, const std::string& all) {
  Require(h.lengths.size() <= 1, "at most one Content-Length", all);
  if (!h.lengths.empty()) {
    const std::string& l = h.lengths[0];
    Require(!l.empty() && l.size() <= 18 && std::all_of(l.begin(), l.end(), text::IsDigit),
            "a Content-Length is digits", all);
  }
  const std::vector<std::string> coding = tokens(h.codings);
  Require(h.lengths.empty() || coding.empty(), "never a length beside a coding", all);
  const bool chunked = !coding.empty() && coding.back() == "chunked";
  Require(std::count(coding.begin(), coding.end(), "chunked") == (chunked ? 1 : 0),
          "chunked only once, as the last coding", all);
  Require(!(chunked && h.http10), "no chunks to HTTP/1.0", all);
  const std::vector<std::string> connection = tokens(h.connection);
  const bool closes = has(connection, "close") || (h.http10 && !has(connection, "keep-alive"));

  if (h.status == 101 || h.status == 204 || h.status == 304) {
    Require(h.lengths.empty() && coding.empty(), "no framing where no body is allowed", all);
  } else if (h.head) {
    Require(coding.empty(), "no coding on the answer to HEAD", all);
  } else if (chunked) {
    Require(readChunks(out), "a chunked body", all);
  } else if (!h.lengths.empty()) {
    const std::size_t n = std::stoull(h.lengths[0]);
    Require(out.size() >= n, "the whole declared body", all);
    out.remove_prefix(n);
  } else {
    Require(closes, "a body up to the close says the connection closes", all);
    out = {};
  }
  return closes;
}

// Every response in `out`, read as a client reads them; nothing may follow an answer that
// says the connection closes.
void checkResponses(std::string_view out) {
  const std::string all(out);
  while (!out.empty()) {
    const Head h = readHead(out, all);
    if (h.status >= 100 && h.status < 200 && h.status != 101) {
      Require(h.lengths.empty() && h.codings.empty(), "no framing on an informational answer", all);
      continue;
    }
    const bool closes = takeBody(h, out, all);
    Require(!closes || out.empty(), "nothing after an answer that closes the connection", all);
  }
}

// The first header block of the stream: where the server reads it in one pass, the parser
// reads the same head.
void checkPlainHead(const std::vector<std::string_view>& pieces) {
  std::string stream;
  for (const std::string_view piece : pieces) stream += piece;
  const std::size_t end = stream.find("\r\n\r\n");
  if (end == std::string::npos) return;
  const std::string_view block(stream.data(), end + 4);
  const std::optional<detail::Head> plain = detail::ReadPlainHead(block);
  if (!plain) return;
  const auto parsed = detail::ParseHead(block, block.size());
  Require(parsed && parsed->head == *plain, "a plain head reads as the parser reads it", stream);
}

// ---- Delivering the pieces ----

// Whether thread `tid` of this process is blocked in poll: the server's thread waits for
// bytes (or for room to write) and has taken everything that arrived.
bool blockedInPoll(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return false;
  char buffer[32] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  const long call = std::strtol(buffer, nullptr, 10);
  return call == SYS_poll || call == SYS_ppoll;
}

std::size_t unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The client's end: sends each piece once the server waits with nothing left unread, then
// ends the stream, and reads what the server answers until the server ends its own.
std::string client(int peer, int serverFd, pid_t serverThread,
                   const std::vector<std::string_view>& pieces) {
  ::prctl(PR_SET_TIMERSLACK, 1);  // its short waits are not stretched
  std::string answers;
  std::size_t next = 0;
  bool ended = false;
  char buffer[16 << 10];
  for (;;) {
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      answers.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      // The server has ended its stream and lingers: what is left goes, then ours ends too.
      while (next < pieces.size()) sendAll(peer, pieces[next++]);
      if (!ended) ::shutdown(peer, SHUT_WR);
      return answers;
    }
    if (!ended && unread(serverFd) == 0 && blockedInPoll(serverThread)) {
      if (next < pieces.size()) {
        sendAll(peer, pieces[next++]);
      } else {
        ::shutdown(peer, SHUT_WR);
        ended = true;
      }
      continue;
    }
    // A short wait: the server is usually about to wait for the next piece.
    pollfd p{peer, POLLIN, 0};
    const timespec pause{0, 20000};
    ::ppoll(&p, 1, &pause, nullptr);
  }
}

// Serves the connection as a pool worker does: what arrived, then a wait for more, until the
// connection is to close; a closing connection lingers until the client's stream ends.
void serve(int fd) {
  static const platform::server::Options options = [] {
    platform::server::Options o;
    o.maxHeaderBytes = 1024;  // small enough for the fuzzer to reach the refusal
    return o;
  }();
  const http::Handler handler = handle;
  static const std::atomic<bool> draining{false};
  static detail::Handling handling{0};
  detail::Conn conn;
  conn.Open(fd, "192.0.2.1:4711", detail::Clock::now(), std::chrono::seconds(5), draining);
  detail::Next next = detail::Next::wait;
  while (next == detail::Next::wait) {
    next = detail::ServeArrived(conn, handler, options, handling);
    if (next != detail::Next::wait) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  if (next == detail::Next::linger) {
    conn.CloseWrite();
    while (next == detail::Next::linger) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      next = detail::LingerArrived(conn);
    }
  }
  conn.Reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> pieces = fuzz::Pieces(fuzz::AsText(data, size));
  checkPlainHead(pieces);
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a socket pair");
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const pid_t serverThread = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string answers;
  std::thread peer([&] { answers = client(fds[1], fds[0], serverThread, pieces); });
  serve(fds[0]);
  ::close(fds[0]);
  peer.join();
  ::close(fds[1]);
  // TALVERO_FUZZ_SHOW=1 shows what the server answered, to read a case by hand.
  if (std::getenv("TALVERO_FUZZ_SHOW") != nullptr) {
    std::fwrite(answers.data(), 1, answers.size(), stderr);
  }
  checkResponses(answers);
  return 0;
}
