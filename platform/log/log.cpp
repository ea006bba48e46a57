#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/fmt/fmt.h"

namespace platform::log {

namespace {

std::mutex outputMutex;
std::function<void(std::string_view)> outputSink;  // guarded by outputMutex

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

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Print(std::string_view message) {
  std::string line = prefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One lock per line keeps lines whole and in order, whatever the sink.
  std::lock_guard<std::mutex> lock(outputMutex);
  if (outputSink) {
    outputSink(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  // Prints still queued for standard output would end with the process unwritten.
  platform::fmt::Flush();
  // No static destructors: other threads may still be serving.
  std::_Exit(1);
}

void SetOutput(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(outputMutex);
  outputSink = std::move(sink);
}

}  // namespace platform::log
