/// \file
/// The process logger: one line per message on standard error, prefixed with the local date
/// and time as "YYYY/MM/DD HH:MM:SS ". Safe to use from many threads; each line is one write,
/// made by a writer thread of its own (platform::fmt::Writer), so a standard error that nobody
/// reads costs a caller at most the timeout, and the lines dropped meanwhile are counted and told
/// in one line once it drains. The prints that standard output drops are told in the log as well,
/// at most once a second: drops told less than a second after the last report are added to the
/// next one, which comes once the second is over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::log {

/// The window of a Limited line: at most one such line in it.
inline constexpr std::chrono::seconds LimitWindow(1);

/// A kind of log line that the process writes of its own accord about its own state (a thread
/// that cannot start, an epoll set that refuses a socket), which one fault of the host could
/// repeat thousands of times a second. Its lines are written at most once a LimitWindow; those
/// that come within the window of the last one written are held back and told, once the window
/// is over, in one line: the last of them followed by " (N more like it in the last second
/// left out)". A line that belongs to one call or one request is never one of these. Declared
/// once per kind, at namespace scope (never destroyed: its state is made at the first line and
/// kept for the process's life); safe to use from many threads.
class Limited {
 public:
  constexpr Limited() = default;
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  /// Writes `message` as Print does, or holds it back as told above.
  void Print(std::string_view message);

 private:
  struct State;
  State& state();
  std::atomic<State*> state_{nullptr};
};

/// Queues `message` as one log line, adding a line feed when it has none.
void Print(std::string_view message);

/// Writes `message` as one log line, waits (within the timeout) until the prints queued for
/// standard output and the log lines queued are written, then exits the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

/// Returns once the lines queued before the call are written, or as platform::fmt::Writer::Flush
/// gives up on a stuck standard error.
void Flush();

/// Starts the log's writer thread now instead of at the first line.
void Start();

/// How long a log line waits for standard error to take it; platform::fmt::DefaultTimeout unless
/// set.
void SetTimeout(std::chrono::duration<double> timeout);

/// The log lines dropped because standard error took nothing within the timeout.
std::uint64_t Dropped();

/// Sends whole log lines (prefix and line feed included) to `sink` instead of standard error;
/// an empty sink restores standard error. For tests that count or read log lines.
void SetOutput(std::function<void(std::string_view line)> sink);

}  // namespace platform::log
