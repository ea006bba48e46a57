/// \file
/// Diagnostic printing to standard output, and the bounded writer behind it, which the logger
/// uses for standard error too. A Writer hands each text to a queue it owns, with a writer thread
/// that drains it; the thread starts at the first text and lives until the process ends, so
/// callers never wait on the kernel's file lock. Safe to use from many threads: each text is one
/// write(2) of its own (a short write goes on from where it stopped), never merged with another
/// nor given up half-way while the descriptor takes bytes, and texts reach the descriptor in the
/// order they were handed over. A forked
/// child starts a writer thread of its own at its first text; what the parent had queued is the
/// parent's to write.
///
/// A stuck stream. When the descriptor stops taking bytes (a pipe whose reader stays but stops
/// reading), the writer thread waits in write(2) and the queue fills. A text that finds the queue
/// full waits for room at most the writer's timeout; when none comes it is dropped and counted,
/// its caller goes on, and the writer is marked stuck. While the mark stands, a text that finds
/// the queue full is dropped at once instead of waiting again, and Flush returns at once: a
/// request pays the timeout once per stall, not once per print. The mark goes as soon as the
/// writer thread finishes a write. (While texts wait for room, the writer tells them of its
/// progress every 16 texts written, 10 ms apart at the most often: a stream that takes fewer than
/// 16 texts within the timeout counts as stuck.) Once the writer has written a whole batch that no
/// drop fell into (or nothing is queued behind the batch), the stream has drained, and the writer's
/// drop report is told, once, how many texts were dropped since its last report. The descriptor
/// stays blocking: it is shared with other processes, and a non-blocking mode would change it for
/// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::fmt {

/// The queue's bounds: a text that would pass either waits for room. A text larger than the byte
/// bound waits for an empty queue.
///@{
inline constexpr std::size_t MaxQueuedPrints = 16384;
inline constexpr std::size_t MaxQueuedBytes = std::size_t{8} << 20;
///@}
/// How long a text waits for room, and Flush for the writer to move, unless set otherwise.
inline constexpr std::chrono::seconds DefaultTimeout(1);

/// Texts handed over and not yet written, with their bytes.
struct Backlog {
  std::size_t prints = 0;  ///< texts waiting to be written
  std::size_t bytes = 0;   ///< the bytes of those texts
};

/// One descriptor's queue and writer thread. Made once for the process and never destroyed:
/// texts written while the process exits (by static destructors, or by threads still serving)
/// still need it. At exit every writer writes what it holds, within its timeout, and from then on
/// each Write returns once its text is written.
class Writer {
 public:
  /// Called on the writer thread once the stream drains after drops, with how many texts were
  /// dropped since the last report. A text it returns is written on the writer's own descriptor
  /// at once, ahead of what is queued; "" when the report went elsewhere.
  using DropReport = std::string (*)(std::uint64_t dropped);
  /// Called on the writer thread once the time asked for with WakeAt has come, again and again
  /// while it returns a text, each written on the writer's own descriptor at once, ahead of
  /// what is queued; "" when it has nothing (more) to write there.
  using Alarm = std::string (*)();

  /// A writer for descriptor `fd`, with the default timeout and no drop report.
  explicit Writer(int fd);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Queues `text` behind every earlier text, waiting for room as told above; an empty text
  /// writes nothing.
  void Write(std::string text);
  /// Starts the writer thread now instead of at the first text, so that the process has all
  /// its standing threads from start-up on.
  void Start();
  /// Returns once every text queued before the call is written, or once the writer has written
  /// nothing for the timeout, or at once while the stream is marked stuck.
  void Flush();
  /// A snapshot of the backlog, for tests and health checks.
  Backlog Queued();
  /// The texts dropped since the process (or the forked child) started.
  std::uint64_t Dropped();
  /// How long a text waits for room, and Flush for progress; takes effect at once.
  void SetTimeout(std::chrono::duration<double> timeout);
  /// Who is told of drops; nullptr tells nobody (the count is still kept).
  void SetDropReport(DropReport report);
  /// What WakeAt calls; nullptr calls nothing.
  void SetAlarm(Alarm alarm);
  /// Has the writer thread call the alarm at `when`, or at once when that has passed; an alarm
  /// already asked for at an earlier time stands. Starts the writer thread if needed. For what
  /// is owed once a time has passed (a count of lines held back) without a thread of its own.
  void WakeAt(std::chrono::steady_clock::time_point when);

 private:
  class Queue;
  Queue& queue();
  static void flushAtExit();
  static void forgetAfterFork();

  const int fd_;
  std::atomic<std::chrono::nanoseconds::rep> timeout_;
  std::atomic<DropReport> report_{nullptr};
  std::atomic<Alarm> alarm_{nullptr};
  std::atomic<Queue*> current_{nullptr};  // made at the first text
  // A forked child leaves its parent's queue here, unused: its mutex may be held and its
  // condition variables waited on by threads that do not exist in the child.
  Queue* inherited_ = nullptr;
  Writer* next_ = nullptr;  // the process's writers, for the exit and fork hooks
};

/// Standard output's writer. Print queues `text` to be written exactly as given, in one write.
void Print(std::string_view text);
/// Returns once the prints queued before the call are written, as Writer::Flush;
/// platform::log::Fatal runs it before ending the process.
void Flush();
/// A snapshot of standard output's backlog.
Backlog Queued();
/// The prints dropped since the process started.
std::uint64_t Dropped();
/// Starts standard output's writer thread, as Writer::Start.
void Start();
/// How long a print waits for room, and Flush for progress.
void SetTimeout(std::chrono::duration<double> timeout);
/// Who is told of dropped prints; the logger sets itself before main, to log them.
void SetDropReport(Writer::DropReport report);

/// Writes all of `text` to descriptor `fd` now, on the calling thread, going on after a short
/// write and giving up when the descriptor fails; the writer thread's own write, and the way out
/// for what is written before any writer starts (the command line's answers).
void WriteAll(int fd, std::string_view text);

}  // namespace platform::fmt
