#include "platform/fmt/fmt.h"

#include <unistd.h>

namespace platform::fmt {

namespace {

Writer& standardOutput() {
  static Writer& writer = *new Writer(STDOUT_FILENO);
  return writer;
}

}  // namespace

void Print(std::string_view text) {
  if (text.empty()) return;
  standardOutput().Write(std::string(text));
}

void Flush() { standardOutput().Flush(); }

Backlog Queued() { return standardOutput().Queued(); }

std::uint64_t Dropped() { return standardOutput().Dropped(); }

void SetTimeout(std::chrono::duration<double> timeout) { standardOutput().SetTimeout(timeout); }

void SetDropReport(Writer::DropReport report) { standardOutput().SetDropReport(report); }

}  // namespace platform::fmt
