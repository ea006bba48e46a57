#include "platform/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/fmt/fmt.h"

namespace platform::log {

namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> outputSink;  // guarded by sinkMutex

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string logLine(std::string_view message) {
  std::string line = prefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

// "1 print to standard output was dropped", "3 prints to standard output were dropped".
std::string droppedText(std::uint64_t count, std::string_view what, std::string_view where) {
  return std::to_string(count) + " " + std::string(what) + (count == 1 ? "" : "s") + " to " +
         std::string(where) + (count == 1 ? " was" : " were") +
         " dropped while it was not being read";
}

// Standard error's own drops are told on standard error: the writer writes the line itself, on
// its own thread, ahead of the lines queued since.
std::string reportOwnDrops(std::uint64_t count) {
  return logLine("log: " + droppedText(count, "log line", "standard error"));
}

// Standard output's drops are told in the log, from standard output's writer thread.
std::string reportStdoutDrops(std::uint64_t count) {
  Print("fmt: " + droppedText(count, "print", "standard output"));
  return "";
}

platform::fmt::Writer& standardError() {
  static platform::fmt::Writer& writer = []() -> platform::fmt::Writer& {
    auto* made = new platform::fmt::Writer(STDERR_FILENO);
    made->SetDropReport(reportOwnDrops);
    return *made;
  }();
  return writer;
}

// Set before main, so that drops of standard output are told whenever the logger is linked in.
[[maybe_unused]] const bool toldOfStdoutDrops =
    (platform::fmt::SetDropReport(reportStdoutDrops), true);

}  // namespace

void Print(std::string_view message) {
  std::string line = logLine(message);
  {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (outputSink) {
      // Under the lock, which keeps a sink's lines whole and in order.
      outputSink(line);
      return;
    }
  }
  standardError().Write(std::move(line));
}

void Fatal(std::string_view message) {
  Print(message);
  // Prints and lines still queued would end with the process unwritten.
  platform::fmt::Flush();
  standardError().Flush();
  // No static destructors: other threads may still be serving.
  std::_Exit(1);
}

void Flush() { standardError().Flush(); }

void SetTimeout(std::chrono::duration<double> timeout) { standardError().SetTimeout(timeout); }

std::uint64_t Dropped() { return standardError().Dropped(); }

void SetOutput(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  outputSink = std::move(sink);
}

}  // namespace platform::log
