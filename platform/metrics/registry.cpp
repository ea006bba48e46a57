// The families' registration, the threads' cells and the recording into them, and the sums
// that a reading takes.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/metrics/internal.h"
#include "platform/text/text.h"

namespace platform::metrics {

namespace detail {

namespace {

// The calling thread's cells, once it has recorded.
thread_local Shard* local = nullptr;

// Hands an ending thread's sums on to the registry and frees its cells.
struct Retire {
  ~Retire() {
    if (local == nullptr) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (std::uint32_t c = 0; c < chunkCount; ++c) {
      Cell* chunk = local->chunks[c].load(std::memory_order_relaxed);
      if (chunk == nullptr) continue;
      for (std::uint32_t i = 0; i < chunkCells; ++i) {
        r.retired[c * chunkCells + i] += chunk[i].load(std::memory_order_relaxed);
      }
      delete[] chunk;
    }
    r.shards.erase(std::find(r.shards.begin(), r.shards.end(), local));
    delete local;
    local = nullptr;
  }
};

Shard& join() {
  // Made at the thread's first recording; its destructor runs when the thread ends.
  static thread_local Retire retire;
  auto* shard = new Shard;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.shards.push_back(shard);
  local = shard;
  return *shard;
}

Cell* makeChunk(Shard& shard, std::uint32_t c) {
  auto* chunk = new Cell[chunkCells]();
  shard.chunks[c].store(chunk, std::memory_order_release);
  return chunk;
}

bool nameStart(char c) { return text::IsAlpha(c) || c == '_' || c == ':'; }
bool nameByte(char c) { return nameStart(c) || text::IsDigit(c); }

// A metric name; label names are the same without ':' and may not start with "__".
bool validName(std::string_view name, bool label) {
  if (name.empty() || !nameStart(name[0]) || !std::all_of(name.begin(), name.end(), nameByte)) {
    return false;
  }
  return !label || (name.find(':') == std::string_view::npos && name.rfind("__", 0) != 0);
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw std::invalid_argument("metrics: family " + text::Quote(name) + ": " + why);
}

void checkLabels(const std::string& name, const std::vector<std::string>& labelNames) {
  for (const std::string& label : labelNames) {
    if (!validName(label, true) || label == "le")
      refuse(name, "bad label name " + text::Quote(label));
  }
}

std::vector<std::string> namesOf(const std::vector<Label>& labels) {
  std::vector<std::string> names;
  for (const Label& l : labels) names.push_back(l.name);
  return names;
}

std::uint32_t seriesOf(const std::string& name, const std::vector<Label>& labels) {
  std::uint64_t series = 1;
  for (const Label& l : labels) {
    if (l.values.empty()) refuse(name, "label " + text::Quote(l.name) + " takes no value");
    series *= l.values.size();
    if (series > capacity) refuse(name, "too many series");
  }
  return static_cast<std::uint32_t>(series);
}

Family labelled(std::string_view name, std::string_view help, Kind kind,
                std::vector<Label> labels) {
  Family f;
  f.name = name;
  f.help = help;
  f.kind = kind;
  checkLabels(f.name, namesOf(labels));
  f.series = seriesOf(f.name, labels);
  f.labels = std::move(labels);
  return f;
}

}  // namespace

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

std::string Registry::shown(const std::string& name) const {
  const std::string start = std::string(RegisteredPrefix) + "_";
  if (!name.starts_with(start)) return name;
  return prefix + name.substr(start.size() - 1);
}

Family& Registry::add(Family family, std::uint32_t count, std::uint32_t downEvery) {
  if (!validName(family.name, false)) refuse(family.name, "bad name");
  std::lock_guard<std::mutex> lock(mutex);
  const std::string name = shown(family.name);
  for (const Family& f : families) {
    if (f.name == family.name || shown(f.name) == name) refuse(family.name, "registered twice");
  }
  if (count > capacity - cells) refuse(family.name, "no cells left");
  family.first = cells;
  cells += count;
  down.resize(cells, false);
  retired.resize(capacity, 0);
  for (std::uint32_t i = 1; downEvery > 0 && i < count; i += downEvery)
    down[family.first + i] = true;
  return families.emplace_back(std::move(family));
}

std::vector<std::uint64_t> Registry::sums() {
  std::vector<std::uint64_t> total(retired.begin(), retired.begin() + cells);
  for (const bool downPass : {true, false}) {
    for (const Shard* shard : shards) {
      for (std::uint32_t c = 0; c * chunkCells < cells; ++c) {
        const Cell* chunk = shard->chunks[c].load(std::memory_order_acquire);
        if (chunk == nullptr) continue;
        const std::uint32_t end = std::min(chunkCells, cells - c * chunkCells);
        for (std::uint32_t i = 0; i < end; ++i) {
          const std::uint32_t cell = c * chunkCells + i;
          if (down[cell] == downPass) total[cell] += chunk[i].load(std::memory_order_acquire);
        }
      }
    }
  }
  return total;
}

void add(std::uint32_t cell, std::uint64_t n) {
  Shard& shard = local != nullptr ? *local : join();
  const std::uint32_t c = cell / chunkCells;
  Cell* chunk = shard.chunks[c].load(std::memory_order_relaxed);
  if (chunk == nullptr) chunk = makeChunk(shard, c);
  Cell& slot = chunk[cell % chunkCells];
  slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

}  // namespace detail

result::Status UsePrefix(std::string_view prefix) {
  if (!detail::validName(std::string(prefix) + "_", false)) {
    return result::Fail("metrics prefix " + text::Quote(prefix) +
                        ": must start a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*)");
  }
  detail::Registry& r = detail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string before = std::exchange(r.prefix, std::string(prefix));
  std::set<std::string> names;
  for (const detail::Family& f : r.families) {
    if (names.insert(r.shown(f.name)).second) continue;
    const std::string clash = r.shown(f.name);
    r.prefix = before;
    return result::Fail("metrics prefix " + text::Quote(prefix) + ": two families would show as " +
                        text::Quote(clash));
  }
  return {};
}

using detail::Family;
using detail::Kind;
using detail::registry;

Counter::Counter(std::string_view name, std::string_view help, std::vector<Label> labels,
                 bool sparse) {
  Family f = detail::labelled(name, help, Kind::counter, std::move(labels));
  if (!f.name.ends_with("_total")) detail::refuse(f.name, "a counter's name ends in _total");
  f.sparse = sparse;
  const std::uint32_t cells = f.series;
  first_ = registry().add(std::move(f), cells).first;
}

void Counter::Add(std::size_t series, std::uint64_t n) const {
  detail::add(first_ + static_cast<std::uint32_t>(series), n);
}

Gauge::Gauge(std::string_view name, std::string_view help, std::vector<Label> labels) {
  Family f = detail::labelled(name, help, Kind::gauge, std::move(labels));
  const std::uint32_t cells = 2 * f.series;
  first_ = registry().add(std::move(f), cells, 2).first;
}

void Gauge::Add(std::size_t series, std::int64_t delta) const {
  const std::uint32_t up = first_ + 2 * static_cast<std::uint32_t>(series);
  if (delta >= 0) {
    detail::add(up, static_cast<std::uint64_t>(delta));
  } else {
    detail::add(up + 1, static_cast<std::uint64_t>(-(delta + 1)) + 1);
  }
}

SetGauge::SetGauge(std::string_view name, std::string_view help,
                   std::vector<std::pair<std::string, std::string>> labels, std::int64_t initial) {
  Family f;
  f.name = name;
  f.help = help;
  f.kind = Kind::setGauge;
  std::vector<std::string> names;
  for (const auto& label : labels) names.push_back(label.first);
  detail::checkLabels(f.name, names);
  f.fixedLabels = std::move(labels);
  detail::Registry& r = registry();
  {
    // A deque's elements stay where they are as it grows.
    std::lock_guard<std::mutex> lock(r.mutex);
    f.value = &r.setValues.emplace_back(initial);
  }
  value_ = r.add(std::move(f), 0).value;
}

void SetGauge::Set(std::int64_t value) const { value_->store(value, std::memory_order_relaxed); }

Sampled::Sampled(std::string_view name, std::string_view help, Type type,
                 std::optional<double> (*read)()) {
  Family f;
  f.name = name;
  f.help = help;
  f.kind = Kind::sampled;
  if (type == Type::counter && !f.name.ends_with("_total")) {
    detail::refuse(f.name, "a counter's name ends in _total");
  }
  if (read == nullptr) detail::refuse(f.name, "nothing reads it");
  f.sampledType = type;
  f.read = read;
  registry().add(std::move(f), 0);
}

Histogram::Histogram(std::string_view name, std::string_view help, std::vector<double> bounds) {
  Family f;
  f.name = name;
  f.help = help;
  f.kind = Kind::histogram;
  if (bounds.empty() || !std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end() ||
      !std::all_of(bounds.begin(), bounds.end(),
                   [](double b) { return std::isfinite(b) && b > 0; })) {
    detail::refuse(f.name, "bucket bounds must be positive, finite and rising");
  }
  for (double b : bounds) f.boundNanos.push_back(std::llround(b * 1e9));
  f.bounds = std::move(bounds);
  const auto cells = static_cast<std::uint32_t>(f.bounds.size() + 2);
  const Family& added = registry().add(std::move(f), cells);
  first_ = added.first;
  bounds_ = added.boundNanos.data();
  buckets_ = static_cast<std::uint32_t>(added.boundNanos.size());
}

void Histogram::Observe(std::chrono::nanoseconds duration) const {
  const std::int64_t ns = std::max<std::int64_t>(0, duration.count());
  std::uint32_t bucket = 0;
  while (bucket < buckets_ && ns > bounds_[bucket]) ++bucket;
  detail::add(first_ + bucket, 1);
  detail::add(first_ + buckets_ + 1, static_cast<std::uint64_t>(ns));
}

std::vector<double> DurationBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

std::string Text() {
  detail::Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return detail::format(r, r.sums());
}

}  // namespace platform::metrics
