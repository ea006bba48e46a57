#include "platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Written by SetFormat at start-up; read by every line.
std::atomic<Format> format{Format::text};

// The journal's mark of `priority`: "<3>".
std::string mark(Priority priority) {
  return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

// `text` with `priority`'s mark in front of each of its lines when the format is journal.
std::string marked(Priority priority, std::string text) {
  if (format.load(std::memory_order_relaxed) != Format::journal) return text;
  const std::string m = mark(priority);
  std::string out = m;
  out.reserve(text.size() + m.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\n' && i + 1 < text.size()) out += m;
  }
  return out;
}

std::string logLine(Priority priority, std::string_view message) {
  std::string line = prefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return marked(priority, std::move(line));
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
  return logLine(Priority::warning, "log: " + droppedText(count, "log line", "standard error"));
}

using SteadyClock = std::chrono::steady_clock;

// A kind of line written at most once a LimitWindow, with what is held back until its window
// ends; the alarm of standard error's writer asks each in turn. Made once and never destroyed,
// as lines may come while the process exits.
struct Held {
  Held* next = nullptr;  // written once, before the Held is listed
  std::mutex mutex;      // guards the rest, and what each kind holds
  SteadyClock::time_point windowEnd{};
  std::uint64_t pending = 0;              // what is held back: lines, or drops to tell of
  Priority priority = Priority::warning;  // of the line that tells of it

  virtual ~Held() = default;
  // The line that tells of what is held back, and empties it. Caller holds mutex.
  virtual std::string Tell(SteadyClock::time_point now) = 0;

  // The line owed by `now`, "" when none; `wake` is brought forward to when the next is owed.
  std::string TakeDue(SteadyClock::time_point now, SteadyClock::time_point& wake) {
    std::lock_guard<std::mutex> lock(mutex);
    if (pending == 0) return "";
    if (now < windowEnd) {
      wake = std::min(wake, windowEnd);
      return "";
    }
    return Tell(now);
  }
};

std::atomic<Held*> everyHeld{nullptr};

void list(Held* held) {
  held->next = everyHeld.load(std::memory_order_relaxed);
  while (!everyHeld.compare_exchange_weak(held->next, held, std::memory_order_acq_rel)) {
  }
}

platform::fmt::Writer& standardError();

// A line owed at `when`: standard error's writer thread makes it then.
void oweAt(SteadyClock::time_point when) { standardError().WakeAt(when); }

// Hands `line` to the test's sink, if one is set; false when it goes to standard error.
bool toSink(const std::string& line) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  if (!outputSink) return false;
  outputSink(line);
  return true;
}

// The alarm of standard error's writer: each line owed, one a call, as a whole log line. The
// call that finds none left asks for the alarm again when the next is owed.
std::string ring() {
  const auto now = SteadyClock::now();
  auto wake = SteadyClock::time_point::max();
  for (Held* held = everyHeld.load(std::memory_order_acquire); held != nullptr; held = held->next) {
    std::string message = held->TakeDue(now, wake);
    if (message.empty()) continue;
    std::string line = logLine(held->priority, message);
    if (!toSink(line)) return line;
  }
  if (wake != SteadyClock::time_point::max()) oweAt(wake);
  return "";
}

// The drops of standard output, told at most once a LimitWindow: a count that comes within
// the window of the last report waits for its end, with any that come after it.
struct StdoutDrops : Held {
  // The report of `count` drops now, or "" when it is to wait for the window's end.
  std::string Add(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    pending += count;
    const auto now = SteadyClock::now();
    if (now < windowEnd) {
      if (pending == count) oweAt(windowEnd);
      return "";
    }
    return Tell(now);
  }
  // The report itself opens the next window.
  std::string Tell(SteadyClock::time_point now) override {
    windowEnd = now + LimitWindow;
    return "fmt: " + droppedText(std::exchange(pending, 0), "print", "standard output");
  }
};

StdoutDrops& stdoutDrops() {
  static StdoutDrops& drops = []() -> StdoutDrops& {
    auto* made = new StdoutDrops;
    list(made);
    return *made;
  }();
  return drops;
}

// Standard output's drops are told in the log, from standard output's writer thread.
std::string reportStdoutDrops(std::uint64_t count) {
  if (std::string report = stdoutDrops().Add(count); !report.empty()) {
    Print(Priority::warning, report);
  }
  return "";
}

platform::fmt::Writer& standardError() {
  static platform::fmt::Writer& writer = []() -> platform::fmt::Writer& {
    auto* made = new platform::fmt::Writer(STDERR_FILENO);
    made->SetDropReport(reportOwnDrops);
    made->SetAlarm(ring);
    return *made;
  }();
  return writer;
}

// Set before main, so that drops of standard output are told whenever the logger is linked in.
[[maybe_unused]] const bool toldOfStdoutDrops =
    (platform::fmt::SetDropReport(reportStdoutDrops), true);

}  // namespace

struct Limited::State : Held {
  std::string last;  // the last line held back

  // The count of the lines held back, after the last of them; the next line opens a window.
  std::string Tell(SteadyClock::time_point) override {
    return last + " (" + std::to_string(std::exchange(pending, 0)) +
           " more like it in the last second left out)";
  }
};

Limited::State& Limited::state() {
  if (State* made = state_.load(std::memory_order_acquire)) return *made;
  auto* fresh = new State;
  fresh->priority = priority_;
  State* existing = nullptr;
  if (!state_.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *existing;
  }
  list(fresh);
  return *fresh;
}

void Limited::Print(std::string_view message) {
  State& s = state();
  std::string owed;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto now = SteadyClock::now();
    if (now < s.windowEnd) {
      s.last.assign(message);
      if (++s.pending == 1) oweAt(s.windowEnd);
      return;
    }
    // The window is over and its count not told yet: it goes first.
    if (s.pending > 0) owed = s.Tell(now);
    s.windowEnd = now + LimitWindow;
  }
  if (!owed.empty()) platform::log::Print(priority_, owed);
  platform::log::Print(priority_, message);
}

result::Result<FormatKind::Value> FormatKind::Read(std::string_view name, Value fallback) {
  auto chosen = env::ReadChoice(name, {"text", "journal"}, static_cast<std::size_t>(fallback));
  if (!chosen) return chosen.failure();
  return static_cast<Format>(*chosen);
}

std::string Written(Format f) { return f == Format::journal ? "journal" : "text"; }

void SetFormat(Format f) { format.store(f, std::memory_order_relaxed); }

std::string Marked(Priority priority, std::string_view lines) {
  return marked(priority, std::string(lines));
}

void Print(Priority priority, std::string_view message) {
  std::string line = logLine(priority, message);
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
  Print(Priority::error, message);
  // Prints and lines still queued would end with the process unwritten.
  platform::fmt::Flush();
  standardError().Flush();
  // No static destructors: other threads may still be serving.
  std::_Exit(1);
}

void Flush() { standardError().Flush(); }

void SetTimeout(std::chrono::duration<double> timeout) { standardError().SetTimeout(timeout); }

void Start() { standardError().Start(); }

std::uint64_t Dropped() { return standardError().Dropped(); }

void SetOutput(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  outputSink = std::move(sink);
}

}  // namespace platform::log
