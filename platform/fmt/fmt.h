// Diagnostic printing to standard output through one writer thread. Print hands each text to a
// bounded queue that this package owns, with the writer thread that drains it; the thread starts
// at the first Print and lives until the process ends, so request threads never wait on the
// kernel's file lock. Safe to use from many threads: each print is one write(2) of its own (a
// short write goes on from where it stopped), never merged with another print, and prints reach
// standard output in the order Print was called. A forked child starts a writer of its own at its
// first Print; what the parent had queued is the parent's to write.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::fmt {

// The queue's bounds: a Print that would pass either waits for room. A text larger than the byte
// bound waits for an empty queue.
inline constexpr std::size_t MaxQueuedPrints = 16384;
inline constexpr std::size_t MaxQueuedBytes = std::size_t{8} << 20;

// Queues `text` to be written to standard output exactly as given, in one write; waits while
// the queue is full. An empty text writes nothing.
void Print(std::string_view text);

// Returns once every print queued before the call has been written. Exit runs it on its own
// (and from then on each Print returns once its text is written), and platform::log::Fatal runs
// it before ending the process.
void Flush();

// Prints handed to Print and not yet written, with their bytes.
struct Backlog {
  std::size_t prints = 0;
  std::size_t bytes = 0;
};

// A snapshot of the backlog, for tests and health checks.
Backlog Queued();

}  // namespace platform::fmt
