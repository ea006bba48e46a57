#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include "platform/fmt/fmt.h"

namespace {

// Points descriptor `fd` at a pipe while it lives; Take returns what was written there.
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
    restore();
    ::close(read_);
  }
  std::string Take() {
    restore();
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(read_, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_;
  int read_ = -1;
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

TEST(Fmt, PrintWritesExactlyTheText) {
  Redirect out(STDOUT_FILENO);
  platform::fmt::Print("no newline added");
  platform::fmt::Print(std::string("\0binary\n", 8));
  EXPECT_EQ(out.Take(), std::string("no newline added\0binary\n", 24));
}

}  // namespace
