/*
 * Stores each line the process log writes, under a mutex, and wakes any waiter; the accessors copy
 * or search those lines under the same mutex. LogMessage needs no capture and only takes the stamp
 * off a line.
 */
#include "support/logs.h"

#include <regex>

#include "platform/log/log.h"

namespace tests::support {

LogCapture::LogCapture() {
  platform::log::SetOutput([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  });
}

LogCapture::~LogCapture() { platform::log::SetOutput({}); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::string LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string found;
  // The lines already stored are searched before any waiting, so text logged before the call is
  // found at once.
  changed_.wait_for(lock, timeout, [&] {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> LogMessage(std::string_view line) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // Ten characters of date, eight of time and a space after each.
  constexpr std::size_t stampSize = 20;
  if (line.size() < stampSize || !std::regex_match(line.begin(), line.begin() + stampSize, stamp)) {
    return std::nullopt;
  }
  return std::string(line.substr(stampSize));
}

}  // namespace tests::support
