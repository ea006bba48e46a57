/// \file
/// The process logger: one line per message on standard error, prefixed with the local date
/// and time as "YYYY/MM/DD HH:MM:SS ". Safe to use from many threads; each line is one write,
/// made by a writer thread of its own (platform::fmt::Writer), so a standard error that nobody
/// reads costs a caller at most the timeout, and the lines dropped meanwhile are counted and told
/// in one line once it drains. The prints that standard output drops are told in the log as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::log {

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
