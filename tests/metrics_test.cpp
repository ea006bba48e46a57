// The metrics package: counts recorded on many threads add up exactly, those of threads that
// have ended stay, a gauge moved up on one thread and down on another never reads below zero,
// the text of each kind of family is the exposition format to the byte, and registrations
// that would break it are refused.
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/samples.h"

namespace {

using namespace std::chrono_literals;
using platform::metrics::Counter;
using platform::metrics::Gauge;
using platform::metrics::Histogram;
using platform::metrics::Sampled;
using platform::metrics::SetGauge;
using tests::support::ParseSamples;
using tests::support::Sample;

// The lines of the family `name` in the whole text, from its HELP line to the next family's.
std::string familyText(const std::string& name) {
  const std::string text = platform::metrics::Text();
  const std::size_t start = text.find("# HELP " + name + " ");
  if (start == std::string::npos) return "";
  const std::size_t end = text.find("# HELP ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

double sample(const std::string& series) {
  return Sample(ParseSamples(platform::metrics::Text()), series);
}

TEST(Metrics, CountsFromManyThreadsAddUpWhileTheyAreRead) {
  const Counter hits("metrics_test_hits_total", "Hits.", {{"side", {"left", "right"}}});
  constexpr int threads = 8;
  constexpr int perThread = 20000;
  std::atomic<bool> done{false};
  // A reader all along: what it reads only grows, and never passes the final total.
  std::thread reader([&] {
    double last = 0;
    while (!done.load()) {
      const double now = sample("metrics_test_hits_total{side=\"left\"}");
      EXPECT_GE(now, last);
      EXPECT_LE(now, threads * perThread);
      last = now;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&hits, t] {
      for (int i = 0; i < perThread; ++i) hits.Add(0);
      hits.Add(1, static_cast<std::uint64_t>(t));
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  reader.join();
  // The writers have ended: their counts were handed on.
  EXPECT_EQ(familyText("metrics_test_hits_total"),
            "# HELP metrics_test_hits_total Hits.\n"
            "# TYPE metrics_test_hits_total counter\n"
            "metrics_test_hits_total{side=\"left\"} 160000\n"
            "metrics_test_hits_total{side=\"right\"} 28\n");
}

TEST(Metrics, AThreadsCountsStayTheSameWhenItEnds) {
  const Counter kept("metrics_test_kept_total", "Kept.");
  std::mutex mutex;
  std::condition_variable changed;
  bool counted = false;
  bool release = false;
  std::thread worker([&] {
    kept.Add(0, 5);
    std::unique_lock<std::mutex> lock(mutex);
    counted = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return counted; });
  }
  EXPECT_EQ(sample("metrics_test_kept_total"), 5);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  worker.join();
  EXPECT_EQ(sample("metrics_test_kept_total"), 5);
  kept.Add();
  EXPECT_EQ(sample("metrics_test_kept_total"), 6);
}

// Things counted up on one thread and down on another, as a connection that one thread parks
// and another takes: however the reads fall, the gauge is never below zero.
TEST(Metrics, AGaugeMovedAcrossThreadsNeverReadsBelowZero) {
  const Gauge open("metrics_test_open", "Open things.");
  constexpr int items = 20000;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<int> handed;
  bool producerDone = false;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const double now = sample("metrics_test_open");
      EXPECT_GE(now, 0);
      EXPECT_LE(now, items);
    }
  });
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !handed.empty() || producerDone; });
      if (handed.empty()) return;
      handed.pop_front();
      lock.unlock();
      open.Add(-1);
    }
  });
  for (int i = 0; i < items; ++i) {
    open.Add(1);
    std::lock_guard<std::mutex> lock(mutex);
    handed.push_back(i);
    ready.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    producerDone = true;
    ready.notify_one();
  }
  consumer.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(sample("metrics_test_open"), 0);
}

TEST(Metrics, AGaugeShowsEverySeriesAndGoesBelowZeroOnlyWhenToldTo) {
  const Gauge level("metrics_test_level", "Level.", {{"where", {"a", "b", "c"}}});
  level.Add(0, 3);
  level.Add(2, -2);
  EXPECT_EQ(familyText("metrics_test_level"),
            "# HELP metrics_test_level Level.\n"
            "# TYPE metrics_test_level gauge\n"
            "metrics_test_level{where=\"a\"} 3\n"
            "metrics_test_level{where=\"b\"} 0\n"
            "metrics_test_level{where=\"c\"} -2\n");
}

TEST(Metrics, ASparseCounterShowsOnlyTheSeriesThatMoved) {
  const Counter sparse("metrics_test_sparse_total", "Sparse.",
                       {{"x", {"1", "2"}}, {"y", {"a", "b", "c"}}}, true);
  EXPECT_EQ(familyText("metrics_test_sparse_total"),
            "# HELP metrics_test_sparse_total Sparse.\n"
            "# TYPE metrics_test_sparse_total counter\n");
  sparse.Add(1 * 3 + 2);  // x="2", y="c"
  sparse.Add(0 * 3 + 1, 4);
  EXPECT_EQ(familyText("metrics_test_sparse_total"),
            "# HELP metrics_test_sparse_total Sparse.\n"
            "# TYPE metrics_test_sparse_total counter\n"
            "metrics_test_sparse_total{x=\"1\",y=\"b\"} 4\n"
            "metrics_test_sparse_total{x=\"2\",y=\"c\"} 1\n");
}

TEST(Metrics, AHistogramCountsEachDurationInTheFirstBucketThatHoldsIt) {
  const Histogram took("metrics_test_took_seconds", "Took.", {0.001, 0.5, 2});
  took.Observe(200us);
  took.Observe(1ms);  // a bound holds its own value
  took.Observe(1001us);
  took.Observe(3s);
  EXPECT_EQ(familyText("metrics_test_took_seconds"),
            "# HELP metrics_test_took_seconds Took.\n"
            "# TYPE metrics_test_took_seconds histogram\n"
            "metrics_test_took_seconds_bucket{le=\"0.001\"} 2\n"
            "metrics_test_took_seconds_bucket{le=\"0.5\"} 3\n"
            "metrics_test_took_seconds_bucket{le=\"2\"} 3\n"
            "metrics_test_took_seconds_bucket{le=\"+Inf\"} 4\n"
            "metrics_test_took_seconds_sum 3.002201\n"
            "metrics_test_took_seconds_count 4\n");
}

// What a sampled family's reader gives at each reading; none leaves the family out.
std::atomic<int> sampledValue{0};

TEST(Metrics, ASampledFamilyShowsItsReadersValueAtEachReadingOrNothing) {
  const Sampled sampled("metrics_test_sampled", "Sampled.", Sampled::Type::gauge, [] {
    const int v = sampledValue.load();
    return v < 0 ? std::nullopt : std::optional<double>(v * 0.5);
  });
  const Sampled total("metrics_test_sampled_total", "Total.", Sampled::Type::counter,
                      [] { return std::optional<double>(12345678901.0); });
  const struct {
    int value;
    std::string text;
  } cases[] = {
      {3,
       "# HELP metrics_test_sampled Sampled.\n# TYPE metrics_test_sampled gauge\n"
       "metrics_test_sampled 1.5\n"},
      {8,
       "# HELP metrics_test_sampled Sampled.\n# TYPE metrics_test_sampled gauge\n"
       "metrics_test_sampled 4\n"},
      {-1, ""},
  };
  for (const auto& c : cases) {
    sampledValue = c.value;
    EXPECT_EQ(familyText("metrics_test_sampled"), c.text) << c.value;
  }
  EXPECT_EQ(familyText("metrics_test_sampled_total"),
            "# HELP metrics_test_sampled_total Total.\n# TYPE metrics_test_sampled_total counter\n"
            "metrics_test_sampled_total 12345678901\n");
}

// The process's own families follow what the test does to the process: descriptors it opens,
// threads it holds, its limit of descriptors and its start before the test's own.
TEST(Metrics, TheProcessFamiliesFollowTheProcess) {
  platform::metrics::AddProcessFamilies();
  platform::metrics::AddProcessFamilies();  // a second call adds nothing
  const auto before = ParseSamples(platform::metrics::Text());
  std::vector<int> opened;
  for (int i = 0; i < 5; ++i) opened.push_back(::dup(STDERR_FILENO));
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::thread> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return release; });
    });
  }
  const auto during = ParseSamples(platform::metrics::Text());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (std::thread& t : held) t.join();
  for (int fd : opened) ::close(fd);

  EXPECT_EQ(Sample(during, "process_open_fds") - Sample(before, "process_open_fds"), 5);
  EXPECT_GE(Sample(during, "process_threads"), 3);
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(Sample(during, "process_max_fds"), static_cast<double>(files.rlim_cur));
  EXPECT_GT(Sample(during, "process_resident_memory_bytes"), 0);
  EXPECT_GE(Sample(during, "process_virtual_memory_bytes"),
            Sample(during, "process_resident_memory_bytes"));
  EXPECT_GE(Sample(during, "process_cpu_seconds_total"),
            Sample(before, "process_cpu_seconds_total"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(Sample(during, "process_start_time_seconds"), 0);
  EXPECT_LE(Sample(during, "process_start_time_seconds"), now);
  const std::string text = platform::metrics::Text();
  for (const char* family :
       {"process_cpu_seconds_total counter", "process_open_fds gauge", "process_max_fds gauge",
        "process_virtual_memory_bytes gauge", "process_resident_memory_bytes gauge",
        "process_start_time_seconds gauge", "process_threads gauge"}) {
    const std::string type = std::string("# TYPE ") + family + "\n";
    EXPECT_EQ(text.find(type), text.rfind(type)) << family;
    EXPECT_NE(text.find(type), std::string::npos) << family;
  }
}

TEST(Metrics, HelpAndLabelValuesAreEscaped) {
  const SetGauge state("metrics_test_state", "A \\ back\nslash.",
                       {{"v", "say \"hi\"\\\n"}, {"w", "plain"}}, 7);
  EXPECT_EQ(familyText("metrics_test_state"),
            "# HELP metrics_test_state A \\\\ back\\nslash.\n"
            "# TYPE metrics_test_state gauge\n"
            "metrics_test_state{v=\"say \\\"hi\\\"\\\\\\n\",w=\"plain\"} 7\n");
  state.Set(-1);
  EXPECT_EQ(sample("metrics_test_state{v=\"say \\\"hi\\\"\\\\\\n\",w=\"plain\"}"), -1);
}

TEST(Metrics, RegistrationsThatWouldBreakTheTextAreRefused) {
  const Counter first("metrics_test_first_total", "First.");
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"name starting with a digit", [] { Counter("1refused_total", "x"); }},
      {"name with a dash", [] { Counter("refused-dash_total", "x"); }},
      {"counter without _total", [] { Counter("refused_count", "x"); }},
      {"name registered twice", [] { Counter("metrics_test_first_total", "x"); }},
      {"reserved label le",
       [] {
         Counter("refused_le_total", "x", {{"le", {"1"}}});
       }},
      {"reserved label prefix",
       [] {
         Gauge("refused_under", "x", {{"__a", {"1"}}});
       }},
      {"label without values",
       [] {
         Gauge("refused_empty", "x", {{"a", {}}});
       }},
      {"bounds not rising",
       [] {
         Histogram("refused_h1_seconds", "x", {1, 0.5});
       }},
      {"no bounds", [] { Histogram("refused_h2_seconds", "x", {}); }},
      {"label of a set gauge",
       [] {
         SetGauge("refused_set", "x", {{"a b", "1"}});
       }},
      {"sampled counter without _total",
       [] {
         Sampled("refused_sampled", "x", Sampled::Type::counter,
                 [] { return std::optional<double>(1); });
       }},
      {"sampled without a reader",
       [] { Sampled("refused_unread", "x", Sampled::Type::gauge, nullptr); }},
  };
  for (const auto& [name, registration] : cases) {
    EXPECT_THROW(registration(), std::invalid_argument) << name;
  }
  // None of the refused ones shows, and the first stays once.
  const std::string text = platform::metrics::Text();
  EXPECT_EQ(text.find("refused"), std::string::npos) << text;
  const std::string firstHelp = "# HELP metrics_test_first_total ";
  EXPECT_EQ(text.find(firstHelp), text.rfind(firstHelp));
}

}  // namespace
