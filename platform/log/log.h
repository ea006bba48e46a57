/// \file
/// The process logger: one line per message on standard error, prefixed with the local date
/// and time as "YYYY/MM/DD HH:MM:SS ". Safe to use from many threads; each line is one write,
/// made by a writer thread of its own (platform::fmt::Writer), so a standard error that nobody
/// reads costs a caller at most the timeout, and the lines dropped meanwhile are counted and told
/// in one line once it drains. The prints that standard output drops are told in the log as well,
/// at most once a second: drops told less than a second after the last report are added to the
/// next one, which comes once the second is over.
///
/// Each line has a priority (error, warning, information). In the text format, the default,
/// it is not written; in the journal format each line, and each line of a message of many
/// (a stack trace), starts with the priority's mark ("<3>", "<4>", "<6>"), which a service
/// manager's journal reads as the line's priority and drops from the text it keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/env/env.h"
#include "platform/result/result.h"

namespace platform::log {

/// How urgent a line is, as the system log ranks it (its syslog priority).
enum class Priority {
  error = 3,    ///< something failed: a start-up, a request, an outbound call
  warning = 4,  ///< something went wrong that the process worked around
  info = 6,     ///< what the process does: listening, stopping
};

/// How log lines are written.
enum class Format {
  text,     ///< as they stand: the date and the message
  journal,  ///< each line marked with its priority in front
};

/// The kind of the format's setting: "text" or "journal".
struct FormatKind {
  using Value = Format;  ///< the format
  /// The format set, or `fallback`; any other word fails with the setting's line.
  static result::Result<Value> Read(std::string_view name, Value fallback);
};

/// The format as --help writes it: "text" or "journal".
std::string Written(Format format);

/// The format's setting; read at start-up, before the first line.
inline constexpr env::Setting<FormatKind> FormatSetting{
    "TALVERO_LOG_FORMAT",
    "how log lines are written: text, or journal (each marked with its syslog priority, <3> "
    "errors, <4> warnings, <6> information)",
    Format::text};

/// Makes `format` the format of every line from now on; call once at start-up, before other
/// threads log.
void SetFormat(Format format);

/// `lines` as they stand, each line of them marked with `priority` when the format is journal:
/// for the lines a program writes on standard error itself, not as log lines.
std::string Marked(Priority priority, std::string_view lines);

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
  /// A kind whose lines have `priority`.
  constexpr explicit Limited(Priority priority = Priority::error) : priority_(priority) {}
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  /// Writes `message` as Print does, or holds it back as told above.
  void Print(std::string_view message);

 private:
  struct State;
  State& state();
  Priority priority_;
  std::atomic<State*> state_{nullptr};
};

/// Queues `message` as one log line of `priority`, adding a line feed when it has none.
void Print(Priority priority, std::string_view message);

/// Print of an information line.
inline void Print(std::string_view message) { Print(Priority::info, message); }

/// Writes `message` as one error line, waits (within the timeout) until the prints queued for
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
