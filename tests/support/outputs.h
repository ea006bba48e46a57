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

// What Fill writes, line feed included.
inline constexpr std::string_view FillerLine = "filler\n";

// Writes FillerLine into the pipe or socket of records `fd` until it takes no more, without
// waiting; returns how many it took.
int Fill(int fd);

// Reads a descriptor on a thread of its own, from Start until the stream ends, keeping each
// read: on a pipe some of the bytes, on a socket of records one write(2), whole.
class Reader {
 public:
  Reader() = default;
  // Waits for the stream to end, as Join.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts reading `fd`, which the caller keeps open while the reader runs; once only.
  void Start(int fd);
  bool Started() const { return thread_.joinable(); }
  // True once what was read holds `text`; false if the stream ends first, or after a minute.
  bool WaitFor(std::string_view text);
  // Waits for the stream to end.
  void Join();
  // The reads so far, and the same joined.
  std::vector<std::string> Reads();
  std::string Text();

 private:
  void collect(int fd);
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reads_;  // guarded by mutex_
  std::string all_;                 // the reads joined; guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
};

// Points descriptor `fd` at a pipe, or at a socket of records, while it lives. Nobody reads it
// until Drain: once its buffer fills it is the output of a reader that stays but stops reading.
class Stream {
 public:
  enum Kind { pipe, records };
  // `buffer` is how much the stream holds unread (the system rounds it); 0 keeps its default.
  Stream(int fd, Kind kind, int buffer = 0);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Fills the stream as a reader that stopped long ago leaves it, with FillerLine lines (one
  // write each), so that the next write waits; returns how many. Before any other write.
  int Fill();
  // From now on everything written, and all that comes, is read.
  void Drain();
  // True once what was read holds `text`, as Reader::WaitFor.
  bool WaitFor(std::string_view text) { return reader_.WaitFor(text); }
  // Every read, once the queued prints and log lines are written and `fd` is back.
  std::vector<std::string> Take();
  // The reads of Take, joined.
  std::string TakeText();

 private:
  int fd_;
  int saved_;
  int read_ = -1;
  Reader reader_;
};

}  // namespace tests::support
