// The registry under the metrics package: every family's description, and the cells that the
// threads record into. Private to package metrics; the registry's lists are guarded by its
// mutex, while a thread's own cells are written by that thread alone, without a lock.
//
// A thread's cells come in chunks made when it first records into one; a reader sums every
// thread's chunks, and the sums of the threads that have ended. A cell is written only by its
// thread (a load and a store, no read-modify-write) and read by any, so every cell is an atomic.
// Gauges keep two cells a series, what went up and what went down: the reader takes every
// "down" cell before any "up" cell, so that a thing that was counted down is always seen
// counted up too, and a gauge never shows less than nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/metrics/metrics.h"

namespace platform::metrics::detail {

using Cell = std::atomic<std::uint64_t>;
constexpr std::uint32_t chunkCells = 512;
constexpr std::uint32_t chunkCount = 128;
constexpr std::uint32_t capacity = chunkCells * chunkCount;

enum class Kind { counter, gauge, setGauge, histogram, sampled };

struct Family {
  std::string name;
  std::string help;
  Kind kind = Kind::counter;
  std::vector<Label> labels;  // counters and gauges
  bool sparse = false;
  std::uint32_t first = 0;   // the family's first cell
  std::uint32_t series = 1;  // counters and gauges
  // Histograms: the buckets' bounds (without "+Inf"), in seconds and in nanoseconds. Cells:
  // one per bucket, "+Inf" included, each counting the durations that fell in it alone, then
  // the sum in nanoseconds.
  std::vector<double> bounds;
  std::vector<std::int64_t> boundNanos;
  // Set gauges: the label pairs and the value, kept in the registry's setValues.
  std::vector<std::pair<std::string, std::string>> fixedLabels;
  std::atomic<std::int64_t>* value = nullptr;
  // Sampled families: how the value moves, and what reads it.
  Sampled::Type sampledType = Sampled::Type::gauge;
  std::optional<double> (*read)() = nullptr;
};

// One thread's cells.
struct Shard {
  std::array<std::atomic<Cell*>, chunkCount> chunks{};
};

struct Registry {
  std::mutex mutex;  // guards everything below but the values of setValues, which are atomic
  std::deque<Family> families;
  std::uint32_t cells = 0;
  std::vector<bool> down;  // by cell: a gauge's "down" cell, read in the first pass
  std::vector<Shard*> shards;
  std::vector<std::uint64_t> retired;  // by cell: the sums of threads that have ended
  std::deque<std::atomic<std::int64_t>> setValues;
  std::string prefix{RegisteredPrefix};  // what UsePrefix chose

  // The name the page shows for a family registered as `name`: talvero_<rest> under the
  // chosen prefix. Caller holds the mutex.
  std::string shown(const std::string& name) const;

  // Adds `family`, taking `cells` cells for it (`downEvery` > 0: every such cell, counted from
  // the second, is a "down" cell). Throws std::invalid_argument for a bad or repeated name.
  Family& add(Family family, std::uint32_t cells, std::uint32_t downEvery = 0);
  // The sums of every cell over every thread, the ended ones included. Caller holds the mutex.
  std::vector<std::uint64_t> sums();
};

// The one registry; never destroyed, so that threads still recording while the process exits
// find it.
Registry& registry();

// Adds `n` to the calling thread's cell `cell`.
void add(std::uint32_t cell, std::uint64_t n);

// The text of the families, from their cells' sums. Caller holds the registry's mutex.
std::string format(const Registry& registry, const std::vector<std::uint64_t>& sums);

}  // namespace platform::metrics::detail
