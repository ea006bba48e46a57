/*
 * Plays an HTTP/1.1 server over real sockets. One thread accepts, and each connection gets a
 * thread that reads a request, records it, asks the script for a Reply, sends it, and then serves
 * the next request, hangs, closes or resets as the reply says. Requests, clients, counters and the
 * stop flag are shared under mu_, and changed_ wakes those waiting on them. The destructor wakes
 * the threads through the flag and socket shutdowns, then joins the acceptor before the
 * connections.
 */
#include "support/peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/text/text.h"
#include "support/ports.h"

namespace tests::support {
namespace {

using platform::text::EqualFold;

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the client an error here instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into `buffer`; false at end of stream or on error.
bool readMore(int fd, std::string* buffer) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Takes `size` bytes from the front of `buffer`, reading as needed.
bool take(int fd, std::string* buffer, size_t size, std::string* out) {
  while (buffer->size() < size) {
    if (!readMore(fd, buffer)) return false;
  }
  // Appends, so the chunks of one body add up in `out`; surplus bytes stay in `buffer` for the
  // next read.
  out->append(*buffer, 0, size);
  buffer->erase(0, size);
  return true;
}

// Gives a line without its CRLF and leaves what follows in `buffer`: from "GET / HTTP/1.1\r\nHost"
// it takes 14 characters, erases 16 and leaves "Host".
bool takeLine(int fd, std::string* buffer, std::string* line) {
  size_t end;
  while ((end = buffer->find("\r\n")) == std::string::npos) {
    if (!readMore(fd, buffer)) return false;
  }
  line->assign(*buffer, 0, end);
  buffer->erase(0, end + 2);
  return true;
}

}  // namespace

std::vector<std::string> Received::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

std::optional<std::string> Received::Header(std::string_view name) const {
  auto values = Values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

namespace {

// An answer's status line and the header lines of `headers`, before the framing's own.
std::string answerHead(int status,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  // Clients read the code, not the reason phrase.
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  return raw;
}

}  // namespace

Reply Respond(int status, std::string_view body,
              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string raw = answerHead(status, headers);
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  raw += body;
  return Reply{std::move(raw)};
}

// Sends the body as a single chunk. No Transfer-Encoding line is added, so it has to come in
// `headers` for a client to decode the chunk.
Reply RespondChunked(int status, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string raw = answerHead(status, headers);
  char size[20];
  // Chunk sizes are hexadecimal: a body of 26 bytes is announced as "1a".
  std::snprintf(size, sizeof size, "%zx", body.size());
  raw += "\r\n" + std::string(size) + "\r\n";
  raw += body;
  raw += "\r\n0\r\n\r\n";
  return Reply{std::move(raw)};
}

Reply Redirect(int status, std::string_view location) {
  return Respond(status, "", {{"Location", std::string(location)}});
}

Peer::Peer(Reply always, std::string address)
    : Peer([always = std::move(always)](const Received&) { return always; }, std::move(address)) {}

// The listener is bound from the member address_, because the parameter has been moved from by
// then; address_ must therefore be initialized first.
Peer::Peer(Script script, std::string address)
    : script_(std::move(script)), address_(std::move(address)), listener_(BindFreePort(address_)) {
  if (::listen(listener_, 256) != 0) {
    const int error = errno;
    ::close(listener_);
    throw std::runtime_error("peer: cannot listen on " + address_ + ": " + std::strerror(error));
  }
  port_ = static_cast<uint16_t>(LocalPort(listener_));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Peer::~Peer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (Client& c : clients_) {
      // Shut down, not closed: this wakes a thread blocked on the socket, while the descriptor
      // stays that thread's to close.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // Only the acceptor adds clients, so once it is joined the list no longer changes and can be
  // walked without the lock. Holding the lock here would block connection threads, which need it
  // to finish. A script or pause still running is waited for.
  acceptor_.join();
  for (Client& c : clients_) c.thread.join();
  ::close(listener_);
}

std::string Peer::HostPort() const {
  // Only an IPv6 address holds a colon, and it needs brackets before a port: "::1" with port 8080
  // gives "[::1]:8080".
  const bool v6 = address_.find(':') != std::string::npos;
  return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

std::string Peer::Url(std::string_view path) const {
  return "http://" + HostPort() + std::string(path);
}

std::vector<Received> Peer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t Peer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool Peer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool Peer::WaitForOpenConnections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits for the number to fall to `count` or below, unlike WaitForRequests, which waits for a
  // total that only grows.
  return changed_.wait_for(lock, timeout, [&] { return open_ <= count; });
}

void Peer::acceptLoop() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout only lets a stop be noticed where shutdown() does not wake accept().
    const int ready = ::poll(&p, 1, 200);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    if (ready <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reapFinished();
    std::lock_guard<std::mutex> lock(mu_);
    // A stop may have come since the check above. The destructor has then already gone through
    // clients_ and would not shut this connection down.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // A list keeps its elements in place as others come and go, so the thread may hold this
    // reference for its whole life.
    Client& c = clients_.emplace_back();
    c.fd = fd;
    const size_t number = connections_++;
    ++open_;
    c.thread = std::thread([this, &c, number] { serve(&c, number); });
  }
}

// Joins the threads of connections that have ended, so that a long test does not pile them up.
void Peer::reapFinished() {
  std::list<Client> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      // Splicing moves the node without copying it, so the ending thread's pointer stays valid;
      // `next` is taken before, as `it` then belongs to the other list.
      if (it->done) finished.splice(finished.end(), clients_, it);
      it = next;
    }
  }
  for (Client& c : finished) c.thread.join();
}

bool Peer::readRequest(int fd, std::string* buffer, Received* out) {
  if (!takeLine(fd, buffer, &out->requestLine)) return false;
  const size_t firstSpace = out->requestLine.find(' ');
  const size_t secondSpace = out->requestLine.find(' ', firstSpace + 1);
  out->method = out->requestLine.substr(0, firstSpace);
  if (firstSpace != std::string::npos) {
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so 2 characters from 4 give "/a". Without a
    // second space the target runs to the end of the line.
    out->target = out->requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  }
  for (;;) {
    std::string line;
    if (!takeLine(fd, buffer, &line)) return false;
    if (line.empty()) break;
    out->headerBlock += line + "\r\n";
    const size_t colon = line.find(':');
    out->headers.emplace_back(line.substr(0, colon),
                              colon == std::string::npos
                                  ? ""
                                  : std::string(platform::text::Trim(line.substr(colon + 1))));
  }
  // Looked at before Content-Length, which is ignored for a chunked body.
  const auto chunked = out->Header("Transfer-Encoding");
  if (chunked && EqualFold(*chunked, "chunked")) {
    for (;;) {
      std::string sizeLine;
      if (!takeLine(fd, buffer, &sizeLine)) return false;
      // Parsing stops at the first character that is not a hexadecimal digit, so "1a;x" gives 26
      // and the extension is ignored.
      const size_t size = std::stoul(sizeLine, nullptr, 16);
      std::string crlf;
      if (size == 0) return takeLine(fd, buffer, &crlf);
      if (!take(fd, buffer, size, &out->body) || !takeLine(fd, buffer, &crlf)) return false;
    }
  }
  const auto length = out->Header("Content-Length");
  return !length || take(fd, buffer, std::stoul(*length), &out->body);
}

void Peer::serve(Client* client, size_t number) {
  const int fd = client->fd;
  // Outlives each request, so bytes of the next one that arrived early are not lost.
  std::string buffer;
  for (;;) {
    Received request;
    request.connection = number;
    if (!readRequest(fd, &buffer, &request)) break;
    {
      // Recorded before the script runs, so a test can wait for a request whose answer is still
      // held back. The script itself runs without the lock, possibly on several connections at
      // once.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    changed_.notify_all();
    const Reply reply = script_(request);
    bool written = sendAll(fd, reply.raw);
    if (reply.pause) {
      reply.pause();
      written = written && sendAll(fd, reply.rest);
    }
    // Keeps the connection open without a further byte until the peer is destroyed.
    if (reply.then == Reply::Then::Hang) {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (!written || reply.then != Reply::Then::Serve) {
      if (reply.then == Reply::Then::Reset) {
        // Lingering with a time of zero makes close() send a TCP reset instead of an orderly end.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      break;
    }
  }
  {
    // Closing and clearing `fd` under one lock keeps the destructor from shutting down a
    // descriptor number that has since been reused.
    std::lock_guard<std::mutex> lock(mu_);
    ::close(fd);
    client->fd = -1;
    client->done = true;
    --open_;
  }
  changed_.notify_all();
}

}  // namespace tests::support
