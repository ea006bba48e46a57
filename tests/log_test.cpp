#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fmt/fmt.h"
#include "support/logs.h"
#include "support/outputs.h"

// The fork tests' children start a writer thread of their own, which ThreadSanitizer otherwise
// forbids after a fork from a process with threads. Other builds never call this.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

// Set in a forked child whose standard error nobody reads: LeakSanitizer's check at exit writes
// there (of the parent's threads, which the child does not have) and would wait for ever.
std::atomic<bool> noLeakCheckAtExit{false};
extern "C" int __lsan_is_turned_off() { return noLeakCheckAtExit ? 1 : 0; }

namespace {

using tests::support::ReadAll;
using tests::support::StdoutToFile;
using tests::support::Stream;

// Sets the timeout of standard output's and standard error's writers while it lives.
class Timeouts {
 public:
  explicit Timeouts(std::chrono::duration<double> timeout) { Set(timeout); }
  ~Timeouts() { Set(platform::fmt::DefaultTimeout); }
  static void Set(std::chrono::duration<double> timeout) {
    platform::fmt::SetTimeout(timeout);
    platform::log::SetTimeout(timeout);
  }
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

// In the journal format every line, each of a message of many too, starts with its priority's
// mark, and the date after it stays as the text format writes it; a line held back by a
// Limited kind is told with that kind's priority.
TEST(Log, TheJournalFormatMarksEachLineWithItsPriority) {
  using platform::log::Priority;
  static platform::log::Limited limitedWarning(Priority::warning);
  std::vector<std::string> lines;
  platform::log::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  platform::log::SetFormat(platform::log::Format::journal);
  platform::log::Print("listening on :8081");
  platform::log::Print(Priority::error,
                       "http: panic serving 127.0.0.1:5: boom\n#0 frame\n#1 frame\n");
  platform::log::Print(Priority::warning, "http: Accept error: too many open files");
  limitedWarning.Print("limited");
  const std::string marked = platform::log::Marked(Priority::error, "refused\nsecond\n");
  platform::log::SetFormat(platform::log::Format::text);
  const std::string plain = platform::log::Marked(Priority::error, "refused\n");
  platform::log::Print(Priority::error, "text again");
  platform::log::SetOutput({});

  const struct {
    std::string mark;
    std::string message;  // after the stamp
  } expected[] = {
      {"<6>", "listening on :8081\n"},
      {"<3>", "http: panic serving 127.0.0.1:5: boom\n<3>#0 frame\n<3>#1 frame\n"},
      {"<4>", "http: Accept error: too many open files\n"},
      {"<4>", "limited\n"},
      {"", "text again\n"},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].substr(0, expected[i].mark.size()), expected[i].mark) << lines[i];
    const std::string rest = lines[i].substr(expected[i].mark.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, linePrefix)) << lines[i];
    EXPECT_EQ(m.position(0), 0) << lines[i];
    EXPECT_EQ(m.suffix().str(), expected[i].message);
  }
  EXPECT_EQ(marked, "<3>refused\n<3>second\n");
  EXPECT_EQ(plain, "refused\n");
}

TEST(Log, GoesToStandardErrorByDefault) {
  Stream err(STDERR_FILENO, Stream::pipe);
  err.Drain();
  platform::log::Print("to stderr");
  std::string out = err.TakeText();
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

// A kind of line the process writes of its own: a burst of it from many threads is one line,
// and once the second is over one line with the count of the rest, the last of them; lines of
// calls and requests written meanwhile, the same words included, are never held back; once the
// count is told, the next line of the kind goes out at once.
TEST(Log, ALimitedLineGoesOutOnceASecondAndTheRestAreCounted) {
  static platform::log::Limited limited;
  tests::support::LogCapture logs;
  constexpr int threads = 4, each = 50;
  limited.Print("own line first");
  std::vector<std::thread> burst;
  for (int t = 0; t < threads; ++t) {
    burst.emplace_back([] {
      for (int i = 0; i < each; ++i) {
        limited.Print("own line held");
        platform::log::Print("own line held");
      }
    });
  }
  for (std::thread& t : burst) t.join();
  ASSERT_NE(logs.WaitFor("more like it"), "");
  limited.Print("own line after");

  std::vector<std::string> told;
  for (const std::string& line : logs.Lines()) {
    told.push_back(tests::support::LogMessage(line).value_or("no stamp: " + line));
  }
  std::vector<std::string> expected = {"own line first\n"};
  expected.insert(expected.end(), threads * each, "own line held\n");
  expected.push_back("own line held (" + std::to_string(threads * each) +
                     " more like it in the last second left out)\n");
  expected.push_back("own line after\n");
  EXPECT_EQ(told, expected);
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
  Stream out(STDOUT_FILENO, Stream::records);
  out.Drain();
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
  // Out of reach: the case is about order and wholeness; the drop has a test of its own.
  Timeouts longerThanTheTest(std::chrono::hours(24));
  const std::uint64_t dropped = platform::fmt::Dropped();
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    Stream out(STDOUT_FILENO, Stream::records);
    out.Drain();
    printFromThreads(crowd);
    const std::vector<std::string> reads = out.Take();
    EXPECT_EQ(platform::fmt::Dropped(), dropped) << "prints were dropped";
    EXPECT_EQ(linesPerThread(reads, crowd.threads, crowd.padding),
              std::vector<int>(static_cast<std::size_t>(crowd.threads), crowd.prints));
  }
}

TEST(Fmt, ConcurrentPrintsReachAFileWholeInEachThreadsOrder) {
  // Out of reach: the case is about order and wholeness; the drop has a test of its own.
  Timeouts longerThanTheTest(std::chrono::hours(24));
  const std::uint64_t dropped = platform::fmt::Dropped();
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    StdoutToFile out;
    printFromThreads(crowd);
    const std::string printed = out.Take();
    EXPECT_EQ(platform::fmt::Dropped(), dropped) << "prints were dropped";
    EXPECT_EQ(linesPerThread(splitLines(printed), crowd.threads, crowd.padding),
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
  // Out of reach: the case is about order and wholeness; the drop has a test of its own.
  Timeouts longerThanTheTest(std::chrono::hours(24));
  const std::uint64_t dropped = platform::fmt::Dropped();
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
    EXPECT_EQ(platform::fmt::Dropped(), dropped) << "prints were dropped";
    EXPECT_EQ(linesPerThread(lines, 1, c.padding), std::vector<int>{c.prints});
  }
}

std::string fixedLine(std::size_t seq, std::size_t size) {
  std::string text = std::to_string(seq);
  text.resize(size - 1, '.');
  return text + "\n";
}

// Standard output is a pipe that nobody reads until the queue is full: the producer waits there
// (within a timeout longer than the test), the queue stays within its bounds, and once the pipe
// is read every print arrives in order.
TEST(Fmt, AFullQueueMakesPrintWaitAndLosesNothing) {
  struct Case {
    const char* name;
    std::size_t lineSize;
  };
  const Case cases[] = {
      {"the print bound is reached first", 16},
      {"the byte bound is reached first", std::size_t{1} << 20},
  };
  Timeouts longerThanTheTest(std::chrono::hours(24));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream out(STDOUT_FILENO, Stream::pipe, 4096);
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

    out.Drain();
    producer.join();
    const std::string got = out.TakeText();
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
  // Out of reach: the case is about order and wholeness; the drop has a test of its own.
  Timeouts longerThanTheTest(std::chrono::hours(24));
  const std::uint64_t dropped = platform::fmt::Dropped();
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
    EXPECT_EQ(platform::fmt::Dropped(), dropped) << "prints were dropped";
    EXPECT_EQ(linesPerThread(splitLines(printed), 3, 0),
              (std::vector<int>{parentPrints, childPrints, ending.late ? afterExitPrints : 0}));
  }
}

// One output whose stream can get stuck: standard output through platform::fmt, standard error
// through the logger.
struct Output {
  const char* name;
  int fd;
  void (*print)(std::string_view);
  std::uint64_t (*dropped)();
  // The line that tells of `count` drops: in the log for standard output, on the stream itself
  // for standard error.
  std::string (*report)(std::uint64_t count);
  bool reportInLog;
  bool stamped;  // its lines begin with the log's date and time
};

const Output outputs[] = {
    {"standard output", STDOUT_FILENO, platform::fmt::Print, platform::fmt::Dropped,
     [](std::uint64_t count) {
       return "fmt: " + std::to_string(count) +
              " prints to standard output were dropped while it was not being read\n";
     },
     true, false},
    {"standard error", STDERR_FILENO, platform::log::Print, platform::log::Dropped,
     [](std::uint64_t count) {
       return "log: " + std::to_string(count) +
              " log lines to standard error were dropped while it was not being read\n";
     },
     false, true},
};

constexpr std::string_view reportEnd = " dropped while it was not being read\n";

// What is left of `lines` once the log stamps are taken off those of a stamped output.
std::vector<std::string> messages(const std::vector<std::string>& lines, bool stamped) {
  std::vector<std::string> out;
  for (const std::string& got : lines) {
    std::optional<std::string> message = stamped ? tests::support::LogMessage(got) : got;
    EXPECT_TRUE(message) << "no stamp: " << got;
    out.push_back(message.value_or(got));
  }
  return out;
}

constexpr int stuckThreads = 4, stuckPrints = 100, resumedPrints = 1000;
constexpr int resumedThread = stuckThreads + 1;

// What one stall of an output came to.
struct Stall {
  int fillers = 0;  // FillerLine writes that filled the stream before the first print
  int issued = 0;   // thread 0's prints until one was dropped
  std::uint64_t droppedStuck = 0, droppedAll = 0;  // drops while stuck, and in all
  bool told = false;                               // a drop report came once it was read
  std::vector<std::string> reads;                  // what the stream's reader got
  std::vector<std::string> logLines;               // what the log got meanwhile
};

// Fills the stream, then: thread 0 prints until a print is dropped (after the short timeout);
// stuckThreads threads print while the timeout is longer than the test; the stream is read
// until the drop report comes; resumedThread prints.
Stall stallAndDrain(const Output& output, Stream::Kind kind) {
  std::optional<tests::support::LogCapture> log;
  if (output.reportInLog) log.emplace();
  Timeouts shortWait(std::chrono::milliseconds(50));
  const std::uint64_t before = output.dropped();
  Stall stall;
  {
    Stream stream(output.fd, kind, 4096);
    // Full before the first print, so the writer waits from its first write on.
    stall.fillers = stream.Fill();
    // Bounded, so that a print that never drops fails the test instead of hanging it.
    const int bound = static_cast<int>(platform::fmt::MaxQueuedPrints) + 100000;
    while (output.dropped() == before && stall.issued < bound) {
      output.print(line(0, stall.issued++, 0));
    }
    Timeouts::Set(std::chrono::hours(24));
    std::vector<std::thread> threads;
    for (int t = 1; t <= stuckThreads; ++t) {
      threads.emplace_back([&output, t] {
        for (int n = 0; n < stuckPrints; ++n) output.print(line(t, n, 0));
      });
    }
    for (std::thread& t : threads) t.join();
    stall.droppedStuck = output.dropped() - before;

    stream.Drain();
    stall.told = output.reportInLog ? !log->WaitFor(reportEnd, std::chrono::minutes(1)).empty()
                                    : stream.WaitFor(reportEnd);
    for (int n = 0; n < resumedPrints; ++n) output.print(line(resumedThread, n, 0));
    stall.droppedAll = output.dropped() - before;
    stall.reads = stream.Take();
  }
  if (log) stall.logLines = log->Lines();
  return stall;
}

// The print that finds the queue full while nobody reads waits the timeout and is dropped;
// later ones are dropped at once, though the timeout is then longer than the test; once the
// stream is read again printing resumes, every print that went out is whole, one write of its
// own and in its thread's order, and one line tells how many were dropped.
TEST(Output, AStreamNobodyReadsDropsPrintsAndTellsTheCountOnceItDrains) {
  for (const Output& output : outputs) {
    for (Stream::Kind kind : {Stream::pipe, Stream::records}) {
      SCOPED_TRACE(std::string(output.name) +
                   (kind == Stream::pipe ? " on a pipe" : " on a socket of records"));
      const Stall stall = stallAndDrain(output, kind);
      EXPECT_GT(stall.issued, static_cast<int>(platform::fmt::MaxQueuedPrints)) << "queue full";
      EXPECT_EQ(stall.droppedStuck, 1u + stuckThreads * stuckPrints);
      EXPECT_EQ(stall.droppedAll, stall.droppedStuck) << "drops after the stream was read";
      EXPECT_TRUE(stall.told);

      // The filler comes first, as it was written.
      std::string joined;
      for (const std::string& r : stall.reads) joined += r;
      const std::vector<std::string> raw = splitLines(joined);
      const auto fillers = static_cast<std::size_t>(stall.fillers);
      ASSERT_GT(fillers, 0u);
      ASSERT_GE(raw.size(), fillers);
      EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.begin() + stall.fillers),
                std::vector<std::string>(fillers, std::string(tests::support::FillerLine)));
      std::vector<std::string> lines =
          messages({raw.begin() + stall.fillers, raw.end()}, output.stamped);
      if (kind == Stream::records) {
        // Only a socket of records keeps each write apart; a pipe's reads may join them.
        ASSERT_GE(stall.reads.size(), fillers);
        EXPECT_EQ(
            messages({stall.reads.begin() + stall.fillers, stall.reads.end()}, output.stamped),
            lines)
            << "a write held other than one line";
      }
      std::vector<std::string> reports =
          output.reportInLog ? messages(stall.logLines, true) : lines;
      std::erase_if(reports, [](const std::string& l) { return !l.ends_with(reportEnd); });
      EXPECT_EQ(reports, std::vector<std::string>{output.report(stall.droppedStuck)});
      std::erase_if(lines, [](const std::string& l) { return l.ends_with(reportEnd); });
      std::vector<int> expected(resumedThread + 1, 0);
      expected[0] = stall.issued - 1;  // all but the one that waited
      expected[resumedThread] = resumedPrints;
      EXPECT_EQ(linesPerThread(lines, resumedThread + 1, 0), expected);
    }
  }
}

// Waits for `child` to end, a minute at most; true once it has, with its status.
bool waitChild(pid_t child, int& status) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (handle < 0) return false;
  pollfd ended{handle, POLLIN, 0};
  const bool done = ::poll(&ended, 1, 60000) == 1 && ::waitpid(child, &status, 0) == child;
  ::close(handle);
  return done;
}

// A forked child whose output nobody reads still ends by each way out: the flush that each
// makes gives up once the stream has taken nothing for the timeout.
TEST(Output, EveryWayOutEndsWhileTheStreamIsStuck) {
  struct Ending {
    const char* name;
    const Output& output;
    void (*end)();
    int status;
  };
  const Ending endings[] = {
      {"exit", outputs[0], [] { std::exit(0); }, 0},
      {"Fatal", outputs[0], [] { platform::log::Fatal("a forked test child ends by Fatal"); }, 1},
      {"Flush, then _exit", outputs[0],
       [] {
         platform::fmt::Flush();
         ::_exit(0);
       },
       0},
      {"exit with standard error stuck", outputs[1], [] { std::exit(0); }, 0},
      {"Fatal with standard error stuck", outputs[1],
       [] { platform::log::Fatal("a forked test child ends by Fatal"); }, 1},
      {"log Flush, then _exit", outputs[1],
       [] {
         platform::log::Flush();
         ::_exit(0);
       },
       0},
  };
  constexpr int prints = 2000;  // about 200 KB, far more than the pipe holds
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(ends[1], ending.output.fd);
      ::close(ends[0]);
      ::close(ends[1]);
      Timeouts::Set(std::chrono::milliseconds(50));
      noLeakCheckAtExit = ending.output.fd == STDERR_FILENO;
      for (int n = 0; n < prints; ++n) ending.output.print(line(0, n, 100));
      ending.end();
      ::_exit(99);
    }
    ::close(ends[1]);
    int status = 0;
    const bool ended = child > 0 && waitChild(child, status);
    if (!ended && child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    const std::string printed = ReadAll(ends[0]);
    ::close(ends[0]);
    ASSERT_TRUE(ended) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ending.status);
    // What the pipe took is whole and in order; the rest was given up.
    std::vector<std::string> lines = messages(splitLines(printed), ending.output.stamped);
    const int got = static_cast<int>(lines.size());
    EXPECT_GT(got, 0);
    EXPECT_LT(got, prints);
    EXPECT_EQ(linesPerThread(lines, 1, 100), std::vector<int>{got});
  }
}

}  // namespace
