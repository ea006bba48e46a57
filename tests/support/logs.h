// The process log captured for a test: while a LogCapture lives, every line that
// platform::log writes is kept in memory instead of going to standard error. One capture at a
// time; its accessors may be called from any thread while other threads log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tests::support {

class LogCapture {
 public:
  LogCapture();
  // Sends the log back to standard error.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The whole lines written so far (stamp and line feed included), in order.
  std::vector<std::string> Lines() const;
  // Forgets the lines written so far.
  void Clear();
  // The first line holding `text`, waiting for it up to `timeout`; "" when none came.
  std::string WaitFor(std::string_view text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// What follows the "YYYY/MM/DD HH:MM:SS " stamp of a log line, line feed included; nullopt
// when the line does not begin with such a stamp.
std::optional<std::string> LogMessage(std::string_view line);

}  // namespace tests::support
