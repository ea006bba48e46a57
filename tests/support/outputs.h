// Standard output or standard error pointed elsewhere for a test: at a temporary file, or at a
// pipe or socket whose reading the test controls. Each restores the descriptor when it goes,
// once the prints and log lines queued for it are written. Made, used and destroyed by one
// thread; the stream's own reader thread is internal. A failing check prints to standard
// output, so a test checks what it got once standard output is back.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tests::support {

// Everything `fd` gives until its end.
std::string ReadAll(int fd);

// Points standard output at a fresh, already unlinked temporary file while it lives.
class StdoutToFile {
 public:
  StdoutToFile();
  ~StdoutToFile();
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;
  // Everything printed, once the queued prints are written and standard output is back.
  std::string Take();
  // What the file holds now; pread leaves alone the offset that standard output shares.
  std::string Contents() const;

 private:
  int file_ = -1;
  int saved_ = -1;
};

// Points descriptor `fd` at a pipe, or at a socket of records, while it lives. Nobody reads it
// until Drain: once its buffer fills it is the output of a reader that stays but stops reading.
// From Drain on a reader thread keeps every read: on a pipe some of the bytes, on a socket of
// records one write(2), whole.
class Stream {
 public:
  enum Kind { Pipe, Records };
  // `buffer` is how much the stream holds unread (the system rounds it); 0 keeps its default.
  Stream(int fd, Kind kind, int buffer = 0);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // From now on everything written, and all that comes, is read.
  void Drain();
  // True once what was read holds `text`; false if the stream ends first, or after a minute.
  bool WaitFor(std::string_view text);
  // Every read, once the queued prints and log lines are written and `fd` is back.
  std::vector<std::string> Take();
  // The reads of Take, joined.
  std::string TakeText();

 private:
  void collect();
  int fd_;
  int saved_;
  int read_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reads_;  // guarded by mutex_ while the reader runs
  std::string all_;                 // the reads joined; guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
};

}  // namespace tests::support
