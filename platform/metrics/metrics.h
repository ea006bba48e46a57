/// \file
/// The process's metrics: counters, gauges and histograms that any package records into, and
/// their exposition in the Prometheus text format (version 0.0.4). Recording takes no lock: each
/// thread adds to cells of its own, and reading sums every thread's cells (a thread that ends
/// hands its sums on first). Families are registered once, at start-up or as namespace-scope
/// objects, and live as long as the process; recording and reading are safe from any thread.
///
/// A series of a labelled family is chosen by its index: the combination of one value index per
/// label, the last label's varying fastest ({a0,b0}, {a0,b1}, ..., {a1,b0}, ...).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.h"

namespace platform::metrics {

/// The first word of the framework's metric names as registered: talvero_http_requests_total, ...
inline constexpr std::string_view RegisteredPrefix = "talvero";

/// Makes `prefix` the first word, on the page Text() writes, of every family registered with the
/// first word talvero (with "shelf", talvero_http_requests_total shows as
/// shelf_http_requests_total), so that a service built on the framework has metrics of its own
/// name; "talvero" brings the registered names back. Fails, changing nothing, unless `prefix`
/// and "_" start a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*), or when a family so
/// renamed would show the name of another family. Families registered later are renamed too,
/// and one whose shown name another already shows is refused as registered twice.
result::Status UsePrefix(std::string_view prefix);

/// The content type of Text().
inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

/// One label of a family and every value it may take: the values are fixed when the family is
/// registered, so that the number of series stays bounded.
struct Label {
  std::string name;                 ///< the label's name, as the exposition shows it
  std::vector<std::string> values;  ///< every value, in the order of their indices
};

/// A counter family: totals that only grow.
class Counter {
 public:
  /// Registers the family `name` (a name ending in "_total"). With `sparse`, Text() leaves out
  /// the series still at 0, for a family of many series of which few ever move. A bad or
  /// repeated name, or a family too large for the cells left, is a fault (std::invalid_argument).
  Counter(std::string_view name, std::string_view help, std::vector<Label> labels = {},
          bool sparse = false);
  /// Adds `n` to the series `series`.
  void Add(std::size_t series = 0, std::uint64_t n = 1) const;

 private:
  std::uint32_t first_;
};

/// A gauge family whose series go up and down by amounts, from any thread: a count of things
/// open or in progress.
class Gauge {
 public:
  /// Registers the family `name`, as Counter does; every series is shown, 0 included.
  Gauge(std::string_view name, std::string_view help, std::vector<Label> labels = {});
  /// Adds `delta` (negative to take away) to the series `series`.
  void Add(std::size_t series, std::int64_t delta) const;
  /// Adds `delta` to the one series of a family without labels.
  void Add(std::int64_t delta) const { Add(0, delta); }

 private:
  std::uint32_t first_;
};

/// A gauge of one series that holds the last value set: a state such as a check's outcome.
/// Its label values are given once, at registration.
class SetGauge {
 public:
  /// Registers the family `name`, as Counter does, with its label pairs and its first value.
  SetGauge(std::string_view name, std::string_view help,
           std::vector<std::pair<std::string, std::string>> labels = {}, std::int64_t initial = 0);
  /// Makes `value` the gauge's value.
  void Set(std::int64_t value) const;

 private:
  std::atomic<std::int64_t>* value_;  // owned by the registry
};

/// A histogram of durations, in seconds, without labels.
class Histogram {
 public:
  /// Registers the family `name` with the buckets' upper bounds `bounds` in seconds, rising;
  /// the "+Inf" bucket is added.
  Histogram(std::string_view name, std::string_view help, std::vector<double> bounds);
  /// Counts one duration.
  void Observe(std::chrono::nanoseconds duration) const;

 private:
  std::uint32_t first_;
  const std::int64_t* bounds_;  // in nanoseconds, owned by the registry
  std::uint32_t buckets_;
};

/// A family of one series without labels whose value is read at each reading of the page: a
/// state that something else keeps, such as the process's memory or its descriptors.
class Sampled {
 public:
  /// How the value moves, as the page's TYPE line tells it.
  enum class Type {
    gauge,    ///< up and down
    counter,  ///< only up; the name ends in "_total"
  };
  /// Registers the family `name`, as Counter does, read by `read` at each Text(); when `read`
  /// gives none, the family is left out of that page. `read` runs under the registry's lock, so
  /// it must be quick and must not record into metrics.
  Sampled(std::string_view name, std::string_view help, Type type, std::optional<double> (*read)());
};

/// Registers, once, the families of the process's own state, read from /proc/self at each
/// Text(): resident and virtual memory, open descriptors and their limit, CPU time, start time
/// and threads, under the names a Prometheus server knows (process_resident_memory_bytes, ...).
/// A value that cannot be read is left out of that page. Later calls do nothing.
void AddProcessFamilies();

/// Bucket bounds for request-sized durations, 0.5 ms to 10 s.
std::vector<double> DurationBuckets();

/// Every registered family, in the order of registration, in the Prometheus text format.
std::string Text();

}  // namespace platform::metrics
