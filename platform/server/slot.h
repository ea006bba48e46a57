// A connection's place in the pool: the slot of its descriptor number, the word of
// (generation, state) that says who holds it, and the table of slots. Private to package
// server; a slot's word is atomic and changed by compare-and-swap from any thread, its Conn
// belongs to the thread that holds the slot busy, and the rest is guarded as each member says.
//
// Slots are never freed while the pool runs, and every claim on one changes its word, so that a
// late event or timer entry for a connection that has gone meets another generation and does
// nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/server/conn.h"
#include "platform/server/limits.h"

namespace platform::server::detail {

// A slot's state. `parked`: the connection waits in its shard's epoll set, held by no thread.
// `busy`: one thread holds it: the accepting thread until the connection first waits, then the
// worker that took its event, to serve it or to close it. `notified`: bytes arrived while a
// worker was serving the connection, so it must look again before it waits. `expired`: the
// timer or the drain took it from its wait, and the worker that takes its next event closes it.
enum State : std::uint64_t { freeSlot = 0, parked = 1, busy = 2, notified = 3, expired = 4 };

inline std::uint64_t word(std::uint32_t generation, State state) {
  return (static_cast<std::uint64_t>(generation) << 3) | state;
}
inline std::uint32_t generationOf(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 3); }
inline State stateOf(std::uint64_t w) { return static_cast<State>(w & 7); }

// The epoll key of a connection: its descriptor and generation.
inline std::uint64_t key(int fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}
// The key of the pool's stop descriptor, which every epoll set holds.
constexpr std::uint64_t stopKey = ~std::uint64_t{0};

struct Shard;

// What a parked connection waits for, as a drain sorts it: a request received in part, the
// first byte of a fresh connection's first request, the next request of an idle keep-alive
// connection, or the end of a closing one.
enum class Waits : std::uint8_t { request, fresh, idle, linger };

struct Slot {
  std::atomic<std::uint64_t> word{0};
  Conn conn;
  Shard* shard = nullptr;  // set before the connection first waits; the same for every use
  // Guarded by the shard's mutex.
  Deadline deadline;
  std::ptrdiff_t heapIndex = -1;  // its place in the shard's DeadlineHeap, -1 when not in it
  Waits waits = Waits::fresh;     // as it stood when the connection last parked
  Clock::time_point idleSince;    // when it last parked idle: the end of its last answer
};

// Slots by descriptor number, in chunks made as the numbers grow. Only the accepting thread
// makes chunks; a worker reaches a slot only through an event for a descriptor it was given.
class SlotTable {
 public:
  ~SlotTable() {
    for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
  }
  // The slot of `fd`, made when needed; nullptr past the largest supported descriptor.
  Slot* Make(int fd) {
    auto [c, i] = place(fd);
    if (c >= chunks_.size()) return nullptr;
    Slot* chunk = chunks_[c].load(std::memory_order_acquire);
    if (chunk == nullptr) {
      chunk = new Slot[chunkSize];
      chunks_[c].store(chunk, std::memory_order_release);
      // Descriptors need not come in order (other pools and outbound calls take numbers too),
      // so chunks below may be missing, and a lower chunk made later must not lower the limit.
      const int end = static_cast<int>((c + 1) * chunkSize);
      if (end > limit_.load(std::memory_order_relaxed))
        limit_.store(end, std::memory_order_release);
    }
    return &chunk[i];
  }
  // The slot of `fd`, which has one already.
  Slot& At(int fd) const {
    auto [c, i] = place(fd);
    return chunks_[c].load(std::memory_order_acquire)[i];
  }
  // The slot of `fd`, or nullptr when its chunk was never made.
  Slot* Find(int fd) const {
    auto [c, i] = place(fd);
    Slot* chunk = chunks_[c].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[i];
  }
  // One past the largest descriptor that has a slot; below it some may have none (Find).
  int Limit() const { return limit_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t chunkSize = 1024;
  static std::pair<std::size_t, std::size_t> place(int fd) {
    auto n = static_cast<std::size_t>(fd);
    return {n / chunkSize, n % chunkSize};
  }
  std::array<std::atomic<Slot*>, 4096> chunks_{};  // four million descriptors
  std::atomic<int> limit_{0};
};

}  // namespace platform::server::detail
