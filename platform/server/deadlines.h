// When a waiting connection's time ends, by what it waits for, and the heap of those deadlines
// that each shard keeps, earliest first. Private to package server; a heap, and its slots'
// deadlines and places in it, are guarded by their shard's mutex; DeadlineOf is a plain
// function, safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/server/conn.h"
#include "platform/server/limits.h"
#include "platform/server/server.h"
#include "platform/server/slot.h"

namespace platform::server::detail {

// The deadline of `conn` as it waits now: the rest of a header within readHeaderTimeout of its
// start, the next request within idleTimeout, the end of a linger after closeLinger; none where
// that time-out is 0 or less.
inline Deadline DeadlineOf(const Conn& conn, const Options& options) {
  auto limit = [&](std::chrono::milliseconds d) -> Deadline {
    if (d.count() <= 0) return std::nullopt;
    return conn.since + d;
  };
  switch (conn.phase) {
    case Phase::header:
      return limit(options.readHeaderTimeout);
    case Phase::idle:
      return limit(options.idleTimeout);
    case Phase::linger:
      return conn.since + closeLinger;
  }
  return std::nullopt;
}

// The deadline of an idle connection, `idleSince` its last answer's end, while draining: no
// sooner than `after` (Options::drainIdleAfter) from that end (or `now`, when that has passed),
// never later than `current`, what it had.
inline Deadline DrainIdleDeadline(Deadline current, Clock::time_point idleSince,
                                  Clock::time_point now, std::chrono::milliseconds after) {
  const Clock::time_point drained = std::max(now, idleSince + after);
  return current && *current < drained ? current : Deadline(drained);
}

// The waiting connections' deadlines, earliest first: a binary heap whose slots know their
// place in it, so that a deadline moves or goes in logarithmic time. A slot stays in it while
// its connection is served or after it has closed: it moves when it parks again (and goes when
// it parks with no deadline), and the timer drops it when its deadline passes and it is not
// parked.
class DeadlineHeap {
 public:
  // Sets `slot`'s deadline (none: takes it out); true when it became the earliest.
  bool Set(Slot* slot, Deadline deadline) {
    slot->deadline = deadline;
    if (!deadline) {
      Remove(slot);
      return false;
    }
    if (slot->heapIndex < 0) {
      slot->heapIndex = static_cast<std::ptrdiff_t>(heap_.size());
      heap_.push_back(slot);
    }
    fix(static_cast<std::size_t>(slot->heapIndex));
    return heap_.front() == slot;
  }
  // The slot with the earliest deadline; nullptr when the heap is empty.
  Slot* Earliest() const { return heap_.empty() ? nullptr : heap_.front(); }
  // Takes `slot` out, if it is in.
  void Remove(Slot* slot) {
    if (slot->heapIndex < 0) return;
    auto at = static_cast<std::size_t>(slot->heapIndex);
    slot->heapIndex = -1;
    Slot* last = heap_.back();
    heap_.pop_back();
    if (last == slot) return;
    heap_[at] = last;
    last->heapIndex = static_cast<std::ptrdiff_t>(at);
    fix(at);
  }

 private:
  bool before(std::size_t a, std::size_t b) const {
    return *heap_[a]->deadline < *heap_[b]->deadline;
  }
  void swap(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->heapIndex = static_cast<std::ptrdiff_t>(a);
    heap_[b]->heapIndex = static_cast<std::ptrdiff_t>(b);
  }
  void fix(std::size_t at) {
    while (at > 0 && before(at, (at - 1) / 2)) {
      swap(at, (at - 1) / 2);
      at = (at - 1) / 2;
    }
    for (;;) {
      std::size_t least = at;
      for (std::size_t child : {2 * at + 1, 2 * at + 2}) {
        if (child < heap_.size() && before(child, least)) least = child;
      }
      if (least == at) return;
      swap(at, least);
      at = least;
    }
  }
  std::vector<Slot*> heap_;
};

}  // namespace platform::server::detail
