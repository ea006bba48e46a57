-- wrk script of scripts/bench.sh: at the end of a run, one line of totals and latency
-- percentiles (in microseconds) that the suite reads back. It defines no request or response
-- hook, so wrk keeps its fast path and parses nothing into Lua per response.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "wrk-result requests=%d duration_us=%d p50_us=%d p99_us=%d p999_us=%d max_us=%d " ..
    "connect=%d read=%d write=%d timeout=%d status=%d\n",
    summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99), latency:percentile(99.9), latency.max,
    e.connect, e.read, e.write, e.timeout, e.status))
end
