// The process logger: one line per message on standard error, prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ". Safe to use from many threads; each line is one write.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform::log {

// Writes `message` as one log line, adding a line feed when it has none.
void Print(std::string_view message);

// Writes `message` as one log line, waits until the prints queued for standard output are
// written, then exits the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Sends whole log lines (prefix and line feed included) to `sink` instead of standard error;
// an empty sink restores standard error. For tests that count or read log lines.
void SetOutput(std::function<void(std::string_view line)> sink);

}  // namespace platform::log
