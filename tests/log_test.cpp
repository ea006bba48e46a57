#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fmt/fmt.h"

// The fork tests' children start a writer thread of their own, which ThreadSanitizer otherwise
// forbids after a fork from a process with threads. Other builds never call this.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace {

std::string readAll(int fd) {
  std::string out;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Points descriptor `fd` at a pipe while it lives; Take returns what was written there. A
// failing check prints to standard output, so checks wait until it is restored.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd), saved_(::dup(fd)) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_ = ends[0];
    ::dup2(ends[1], fd_);
    ::close(ends[1]);
  }
  ~Redirect() {
    Restore();
    ::close(read_);
  }
  int Reader() const { return read_; }
  // Puts `fd` back once the queued prints are written; that closes the pipe's last write end.
  void Restore() {
    if (saved_ < 0) return;
    platform::fmt::Flush();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Take() {
    Restore();
    return readAll(read_);
  }

 private:
  int fd_;
  int saved_;
  int read_ = -1;
};

// Points standard output at a fresh, already unlinked temporary file while it lives.
class StdoutToFile {
 public:
  StdoutToFile() {
    std::string path = testing::TempDir() + "fmt_XXXXXX";
    file_ = ::mkstemp(path.data());
    EXPECT_GE(file_, 0) << path;
    ::unlink(path.c_str());
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~StdoutToFile() {
    restore();
    ::close(file_);
  }
  // Everything printed, once the queued prints are written and standard output is back.
  std::string Take() {
    restore();
    return Contents();
  }
  // What the file holds now; pread leaves alone the offset that standard output shares.
  std::string Contents() const {
    std::string out;
    char chunk[65536];
    for (ssize_t n;
         (n = ::pread(file_, chunk, sizeof chunk, static_cast<off_t>(out.size()))) > 0;) {
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    platform::fmt::Flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

// Points standard output at a socket that keeps writes apart while it lives: each write(2)
// arrives as one record, which a reader thread collects.
class StdoutToPackets {
 public:
  StdoutToPackets() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    read_ = ends[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    reader_ = std::thread([this] { collect(); });
  }
  ~StdoutToPackets() {
    Take();
    ::close(read_);
  }
  // Every record, once the queued prints are written and the sending end is closed.
  std::vector<std::string> Take() {
    if (saved_ >= 0) {
      platform::fmt::Flush();
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return records_;
  }

 private:
  // A record longer than the buffer would arrive cut short and fail the comparison.
  void collect() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t n = ::read(read_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      records_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  int read_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::vector<std::string> records_;
};

const std::regex linePrefix("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");

TEST(Log, LinesCarryTheLocalTimeAndOneLineFeed) {
  std::vector<std::string> lines;
  platform::log::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  platform::log::Print("plain");
  platform::log::Print("ends with one\n");
  platform::log::Print("two\nlines");
  platform::log::Print("");
  platform::log::SetOutput({});
  ASSERT_EQ(lines.size(), 4u);
  const char* messages[] = {"plain\n", "ends with one\n", "two\nlines\n", "\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, linePrefix)) << lines[i];
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(m.suffix().str(), messages[i]);
  }
  char now[11];
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  std::strftime(now, sizeof now, "%Y/%m/%d", &local);
  EXPECT_EQ(lines[0].substr(0, 10), now) << "local date, year first";
}

TEST(Log, GoesToStandardErrorByDefault) {
  Redirect err(STDERR_FILENO);
  platform::log::Print("to stderr");
  std::string out = err.Take();
  EXPECT_TRUE(
      std::regex_match(out, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} to stderr\n")))
      << out;
}

TEST(Log, ConcurrentLinesStayWhole) {
  std::mutex mutex;
  std::vector<std::string> lines;
  platform::log::SetOutput([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) platform::log::Print("thread " + std::to_string(t) + " line");
    });
  }
  for (std::thread& t : threads) t.join();
  platform::log::SetOutput({});
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, std::regex(".{20}thread \\d line\n"))) << line;
  }
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(platform::log::Fatal("listen tcp :8081: bind: address already in use"),
              testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :8081: bind: "
              "address already in use\n");
}

TEST(Fmt, EachPrintIsOneWriteOfExactlyTheText) {
  const std::vector<std::string> texts = {
      "no newline added", std::string("\0binary\n", 8),    "",
      "two\nlines\n",     std::string(100000, 'x') + "\n",  // beyond PIPE_BUF, still one write
  };
  StdoutToPackets out;
  for (const std::string& text : texts) platform::fmt::Print(text);
  std::vector<std::string> written = texts;
  std::erase(written, "");  // an empty print writes nothing
  EXPECT_EQ(out.Take(), written);
}

std::string line(int thread, int seq, std::size_t padding) {
  return "t" + std::to_string(thread) + " n" + std::to_string(seq) + std::string(padding, '.') +
         "\n";
}

// Splits at line feeds, each line keeping its own; a piece without one is kept as a line too.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// How many lines of each thread arrived, failing on any line that is not whole and the thread's
// next: so each print must arrive exactly once, in its thread's order.
std::vector<int> linesPerThread(const std::vector<std::string>& lines, int threads,
                                std::size_t padding) {
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  for (const std::string& got : lines) {
    int thread = -1;
    if (std::sscanf(got.c_str(), "t%d ", &thread) != 1 || thread < 0 || thread >= threads) {
      ADD_FAILURE() << "not a thread's line: " << got.substr(0, 40);
      continue;
    }
    int& seq = next[static_cast<std::size_t>(thread)];
    EXPECT_EQ(got, line(thread, seq, padding)) << "thread " << thread << "'s print " << seq;
    ++seq;
  }
  return next;
}

struct Crowd {
  const char* name;
  int threads;
  int prints;  // by each thread
  std::size_t padding;
};

const Crowd crowds[] = {
    {"one thread", 1, 4000, 0},
    {"sixteen threads", 16, 1000, 0},
    {"lines longer than PIPE_BUF", 8, 100, 6000},
    {"more prints than the queue holds", 4, 6000, 0},
};

void printFromThreads(const Crowd& crowd) {
  std::vector<std::thread> threads;
  for (int t = 0; t < crowd.threads; ++t) {
    threads.emplace_back([t, &crowd] {
      for (int n = 0; n < crowd.prints; ++n) platform::fmt::Print(line(t, n, crowd.padding));
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(Fmt, ConcurrentPrintsAreOneWriteEachInEachThreadsOrder) {
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    StdoutToPackets out;
    printFromThreads(crowd);
    EXPECT_EQ(linesPerThread(out.Take(), crowd.threads, crowd.padding),
              std::vector<int>(static_cast<std::size_t>(crowd.threads), crowd.prints));
  }
}

TEST(Fmt, ConcurrentPrintsReachAFileWholeInEachThreadsOrder) {
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    StdoutToFile out;
    printFromThreads(crowd);
    EXPECT_EQ(linesPerThread(splitLines(out.Take()), crowd.threads, crowd.padding),
              std::vector<int>(static_cast<std::size_t>(crowd.threads), crowd.prints));
  }
}

// Another thread goes on printing throughout: Flush waits for what came before it, not for a
// queue that never empties.
TEST(Fmt, FlushReturnsOnceEarlierPrintsAreInTheFile) {
  struct Case {
    const char* name;
    int prints;
    std::size_t padding;
  };
  const Case cases[] = {
      {"one print", 1, 0},
      {"many short prints", 5000, 0},
      {"large prints", 40, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutToFile out;
    std::atomic<bool> stop{false};
    std::thread other([&] {
      for (int n = 0; !stop.load(); ++n) platform::fmt::Print(line(1, n, 0));
    });
    for (int n = 0; n < c.prints; ++n) platform::fmt::Print(line(0, n, c.padding));
    platform::fmt::Flush();
    std::string flushed = out.Contents();
    stop = true;
    other.join();
    out.Take();
    flushed.resize(flushed.rfind('\n') + 1);  // the other thread's write in progress, in part
    std::vector<std::string> lines = splitLines(flushed);
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("t1 "); });
    EXPECT_EQ(linesPerThread(lines, 1, c.padding), std::vector<int>{c.prints});
  }
}

std::string fixedLine(std::size_t seq, std::size_t size) {
  std::string text = std::to_string(seq);
  text.resize(size - 1, '.');
  return text + "\n";
}

// Standard output is a pipe that nobody reads until the queue is full: the producer waits there,
// the queue stays within its bounds, and once the pipe is read every print arrives in order.
TEST(Fmt, AFullQueueMakesPrintWaitAndLosesNothing) {
  struct Case {
    const char* name;
    std::size_t lineSize;
  };
  const Case cases[] = {
      {"the print bound is reached first", 16},
      {"the byte bound is reached first", std::size_t{1} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redirect out(STDOUT_FILENO);
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);
    const auto pipeBytes = static_cast<std::size_t>(::fcntl(STDOUT_FILENO, F_GETPIPE_SZ));
    const std::size_t queueHolds =
        std::min(platform::fmt::MaxQueuedPrints, platform::fmt::MaxQueuedBytes / c.lineSize);
    // More than the queue and the pipe can hold together, so the producer cannot finish unread.
    const std::size_t total = queueHolds + pipeBytes / c.lineSize + 2;
    std::atomic<bool> done{false};
    std::thread producer([&] {
      for (std::size_t n = 0; n < total; ++n) platform::fmt::Print(fixedLine(n, c.lineSize));
      done = true;
    });
    while (!done && platform::fmt::Queued().prints < queueHolds) std::this_thread::yield();
    const platform::fmt::Backlog full = platform::fmt::Queued();
    const bool doneUnread = done;

    std::string got;
    std::thread reader([&] { got = readAll(out.Reader()); });
    producer.join();
    out.Restore();
    reader.join();
    EXPECT_FALSE(doneUnread) << "every print returned while nobody read";
    EXPECT_EQ(full.prints, queueHolds);
    EXPECT_LE(full.bytes, platform::fmt::MaxQueuedBytes);
    std::string expected;
    for (std::size_t n = 0; n < total; ++n) expected += fixedLine(n, c.lineSize);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the prints arrived out of order or changed";
  }
}

// Armed in a forked child: prints from an exit handler that runs after the package's own
// (registered before main, so before the first Print registers that one). Many, so that prints
// left queued would be lost to the process's end.
constexpr int afterExitPrints = 2000;
std::atomic<bool> printAfterExitFlush{false};
const int afterExitFlushHook = std::atexit([] {
  if (!printAfterExitFlush) return;
  for (int n = 0; n < afterExitPrints; ++n) platform::fmt::Print(line(2, n, 0));
});

// The parent's prints still queued at the fork come out once, from the parent; the child's own
// prints start a writer of its own, and each way out of the child writes them all first.
TEST(Fmt, EveryWayOutOfAForkedChildWritesItsQueuedPrints) {
  struct Ending {
    const char* name;
    void (*end)();
    int status;
    bool late;  // prints after the exit flush too
  };
  const Ending endings[] = {
      {"exit", [] { std::exit(0); }, 0, false},
      {"exit, printing after the exit flush",
       [] {
         printAfterExitFlush = true;
         std::exit(0);
       },
       0, true},
      {"Fatal", [] { platform::log::Fatal("a forked test child ends by Fatal"); }, 1, false},
      {"Flush, then _exit",
       [] {
         platform::fmt::Flush();
         ::_exit(0);
       },
       0, false},
  };
  constexpr int parentPrints = 2000, childPrints = 3000;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    StdoutToFile out;
    for (int n = 0; n < parentPrints; ++n) platform::fmt::Print(line(0, n, 0));
    pid_t child = ::fork();
    if (child == 0) {
      for (int n = 0; n < childPrints; ++n) platform::fmt::Print(line(1, n, 0));
      ending.end();
      ::_exit(99);
    }
    int status = 0;
    const bool reaped = child > 0 && ::waitpid(child, &status, 0) == child;
    const std::string printed = out.Take();
    ASSERT_TRUE(reaped);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ending.status);
    EXPECT_EQ(linesPerThread(splitLines(printed), 3, 0),
              (std::vector<int>{parentPrints, childPrints, ending.late ? afterExitPrints : 0}));
  }
}

}  // namespace
