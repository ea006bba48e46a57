// The server's metric families and the calls that record into them.
#include "platform/server/counters.h"

#include <array>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"

namespace platform::server::detail {

namespace {

// The methods a request is counted under; any other is "other", so that a client sending
// made-up methods cannot grow the number of series. Plain constants, so that a worker still
// serving while the process exits never reads a destroyed list.
constexpr std::array<std::string_view, 10> methods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "other"};
// Every status a handler may answer with (WriteHeader takes 100 to 999).
constexpr int firstCode = 100;
constexpr int lastCode = 999;

std::vector<std::string> methodNames() { return {methods.begin(), methods.end()}; }

std::vector<std::string> codes() {
  std::vector<std::string> all;
  for (int code = firstCode; code <= lastCode; ++code) all.push_back(std::to_string(code));
  return all;
}

const metrics::Counter requests("talvero_http_requests_total",
                                "HTTP requests answered, by method and status code.",
                                {{"method", methodNames()}, {"code", codes()}}, true);
const metrics::Histogram durations(
    "talvero_http_request_duration_seconds",
    "Time from a request's whole header to the end of its answer, in seconds.",
    metrics::DurationBuckets());
const metrics::Gauge inFlight("talvero_http_requests_in_flight",
                              "Requests being handled or answered.");
// Series: 0 idle, 1 busy.
const metrics::Gauge connections(
    "talvero_http_connections",
    "Open client connections: waiting for a request (idle) or being served (busy).",
    {{"state", {"idle", "busy"}}});
const metrics::Gauge workers("talvero_http_serving_threads",
                             "Worker threads serving connections, spares included.");
const metrics::Counter shed(
    "talvero_http_requests_shed_total",
    "Requests answered 503 at once, not handled, as the most requests allowed were in flight.");

std::size_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i + 1 < methods.size(); ++i) {
    if (method == methods[i]) return i;
  }
  return methods.size() - 1;
}

}  // namespace

RequestCount::RequestCount(const Options& options, std::string_view method)
    : counted_(options.counted) {
  if (!counted_) return;
  start_ = Clock::now();
  method_ = methodIndex(method);
  inFlight.Add(1);
}

RequestCount::~RequestCount() {
  if (counted_) inFlight.Add(-1);
}

void RequestCount::Answered(int status) {
  if (!counted_ || status < firstCode || status > lastCode) return;
  durations.Observe(Clock::now() - start_);
  requests.Add(method_ * (lastCode - firstCode + 1) + static_cast<std::size_t>(status - firstCode));
}

void CountIdle(const Options& options, int delta) {
  if (options.counted) connections.Add(0, delta);
}

void CountBusy(const Options& options, int delta) {
  if (options.counted) connections.Add(1, delta);
}

void CountWorker(const Options& options, int delta) {
  if (options.counted) workers.Add(delta);
}

void CountShed(const Options& options) {
  if (options.counted) shed.Add();
}

}  // namespace platform::server::detail
