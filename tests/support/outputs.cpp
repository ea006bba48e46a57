#include "support/outputs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/fmt/fmt.h"
#include "platform/log/log.h"

namespace tests::support {

namespace {

// Puts `saved` back as `fd` once what is queued for either output is written.
void putBack(int fd, int& saved) {
  if (saved < 0) return;
  platform::fmt::Flush();
  platform::log::Flush();
  ::dup2(saved, fd);
  ::close(saved);
  saved = -1;
}

}  // namespace

std::string ReadAll(int fd) {
  std::string out;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// A socket takes MSG_DONTWAIT for one call; a pipe has no such flag, so its file is made
// non-blocking for the while (it is the test's own).
int Fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int lines = 0;
  for (;;) {
    ssize_t n = ::send(fd, FillerLine.data(), FillerLine.size(), MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, FillerLine.data(), FillerLine.size());
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(FillerLine.size())) break;
    ++lines;
  }
  ::fcntl(fd, F_SETFL, flags);
  return lines;
}

StdoutToFile::StdoutToFile() {
  std::string path = testing::TempDir() + "fmt_XXXXXX";
  file_ = ::mkstemp(path.data());
  EXPECT_GE(file_, 0) << path;
  ::unlink(path.c_str());
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutToFile::~StdoutToFile() {
  putBack(STDOUT_FILENO, saved_);
  ::close(file_);
}

std::string StdoutToFile::Take() {
  putBack(STDOUT_FILENO, saved_);
  return Contents();
}

std::string StdoutToFile::Contents() const {
  std::string out;
  char chunk[65536];
  for (ssize_t n; (n = ::pread(file_, chunk, sizeof chunk, static_cast<off_t>(out.size()))) > 0;) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

Stream::Stream(int fd, Kind kind, int buffer) : fd_(fd), saved_(::dup(fd)) {
  int ends[2] = {-1, -1};
  if (kind == pipe) {
    EXPECT_EQ(::pipe(ends), 0);
    if (buffer > 0) ::fcntl(ends[1], F_SETPIPE_SZ, buffer);
  } else {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    if (buffer > 0) ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  read_ = ends[0];
  ::dup2(ends[1], fd_);
  ::close(ends[1]);
}

Stream::~Stream() {
  Take();
  ::close(read_);
}

int Stream::Fill() { return tests::support::Fill(fd_); }

void Stream::Drain() {
  if (!reader_.Started()) reader_.Start(read_);
}

// The pipe's last write end closes once `fd` is back, which ends the reader.
std::vector<std::string> Stream::Take() {
  if (saved_ >= 0) {
    Drain();
    putBack(fd_, saved_);
    reader_.Join();
  }
  return reader_.Reads();
}

std::string Stream::TakeText() {
  Take();
  return reader_.Text();
}

Reader::~Reader() { Join(); }

void Reader::Start(int fd) {
  thread_ = std::thread([this, fd] { collect(fd); });
}

// Each look searches only what came since the last one, so many small reads cost no more than
// a few large ones.
bool Reader::WaitFor(std::string_view text) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t from = 0;
  bool found = false;
  changed_.wait_for(lock, std::chrono::minutes(1), [&] {
    found = all_.find(text, from) != std::string::npos;
    from = all_.size() > text.size() ? all_.size() - text.size() : 0;
    return found || ended_;
  });
  return found;
}

void Reader::Join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> Reader::Reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

std::string Reader::Text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return all_;
}

// A record longer than the buffer would arrive cut short and fail the test's comparison.
void Reader::collect(int fd) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    reads_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    all_.append(reads_.back());
    changed_.notify_all();
  }
}

}  // namespace tests::support
