# shellcheck shell=bash
# Sourced by scripts/bench.sh: how the suite measures the server processes (CPU time, peak
# RSS, peak threads, accepted connections, the other load on the host) and runs wrk.

# utime + stime of the processes, in clock ticks; a process's own line covers all its threads,
# those that have ended included.
cpu_ticks() {
  local total=0 pid stat fields
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    stat=$(<"/proc/$pid/stat")
    read -ra fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# A field of /proc/<pid>/status (VmHWM, VmRSS, Threads), summed over the processes.
status_sum() {
  local key=$1 total=0 pid k v
  shift
  for pid in "$@"; do
    while read -r k v _; do
      [ "$k" = "$key:" ] && total=$((total + v))
    done <"/proc/$pid/status"
  done
  echo "$total"
}

# TCP connections accepted on this host so far (the PassiveOpens counter of /proc/net/snmp).
passive_opens() {
  awk '/^Tcp:/ { if (!seen) { for (i = 1; i <= NF; i++) if ($i == "PassiveOpens") col = i; seen = 1 }
                 else print $col }' /proc/net/snmp
}

# The service's metrics page (its admin listener on $admin_port) into the file $1.
read_metrics() { curl -s --max-time 5 -o "$1" "http://127.0.0.1:$admin_port/metrics" || : >"$1"; }

# The value of one sample in a metrics page saved by read_metrics: $1 the file, $2 the sample's
# name with its labels as the page writes them ('talvero_user_lookups_total{outcome="ok"}');
# 0 where the page has none.
metric_of() {
  awk -v n="$2" '$1 == n { v = $2 } END { printf "%.0f\n", v + 0 }' "$1"
}

# The rise of a sample between two pages saved by read_metrics: $1 and $2 the files, $3 the name.
metric_rise() { echo $(($(metric_of "$2" "$3") - $(metric_of "$1" "$3"))); }

# Every 100 ms, at most 3,000 times, the value of the sample $2 on the service's metrics page,
# one line each, into $1; a page that does not come within a second leaves no line.
metric_sampler() {
  local file=$1 name=$2 i
  for ((i = 0; i < 3000; i++)); do
    curl -s --max-time 1 "http://127.0.0.1:$admin_port/metrics" | awk -v n="$name" '$1 == n { print $2 }' >>"$file"
    sleep 0.1
  done 2>/dev/null
}

# Connections the nginx user-data peer on port $1 has accepted so far (its stub_status), the
# connection that asks included.
peer_accepts() {
  curl -s --max-time 5 "http://127.0.0.1:$1/peer-status" | awk 'NR == 3 { print $1 }'
}

# Sockets in TIME_WAIT toward port $1 on this host (its network namespace): what closing a
# connection to a peer leaves behind, on the side that closed first.
time_waits() { ss -Htan state time-wait "( dport = :$1 )" | wc -l; }

# Every 50 ms, the summed thread count and RSS of the processes, one line each, into $1.
sampler() {
  local file=$1
  shift
  while :; do
    echo "$(status_sum Threads "$@") $(status_sum VmRSS "$@")" >>"$file"
    sleep 0.05
  done 2>/dev/null
}

# From the first line of /proc/stat, in clock ticks: the host's CPU time in user and kernel
# mode (interrupts aside), the elapsed time summed over all cores, and the time the hypervisor
# gave this machine's cores to others (steal): "busy total steal".
host_ticks() { awk '/^cpu / { print $2 + $3 + $4, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9, $9 }' /proc/stat; }

# Sets the variable named $1 to the CPU ticks of this shell and of the children it has reaped
# (wrk, curl, the sampler). `times` must run in this shell: in a pipe or $(...) it would report
# the subshell's own, nearly empty, times.
own_ticks() {
  times >"$run/times"
  printf -v "$1" '%s' "$(awk -v hz="$clk_tck" '
    { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } }
    END { printf "%.0f", s * hz }' "$run/times")"
}

# The suite's processes that are not measured but are not other work either: the database, the
# demo user-data service, the slow peer.
helpers=()

# measure_begin PID...: resets the peak-RSS marks (where the kernel allows), starts the
# sampler and takes the counters; measure_end reads the deltas and peaks into m_*. m_other is
# "A / S": A the host's CPU in that time beyond the suite's own processes and S the steal, both
# in cores: other work that the figures competed with, inside the machine and beside it.
measure_begin() {
  measured=("$@")
  hwm_reset=1
  local pid
  for pid in "$@"; do
    { echo 5 >"/proc/$pid/clear_refs"; } 2>/dev/null || hwm_reset=0
  done
  : >"$run/samples"
  sampler "$run/samples" "$@" &
  sampler_pid=$!
  started+=("$sampler_pid")
  m_ticks_before=$(cpu_ticks "$@")
  m_passive_before=$(passive_opens)
  m_helper_before=$(cpu_ticks "${helpers[@]}")
  m_own_before=0
  own_ticks m_own_before
  m_host_before=$(host_ticks)
}

measure_end() {
  m_passive=$(($(passive_opens) - m_passive_before))
  m_cpu_ticks=$(($(cpu_ticks "${measured[@]}") - m_ticks_before))
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  forget_pid "$sampler_pid"
  local host_after suite_ticks own_after
  host_after=$(host_ticks)
  own_ticks own_after
  suite_ticks=$((m_cpu_ticks + $(cpu_ticks "${helpers[@]}") - m_helper_before + own_after - m_own_before))
  m_other=$(awk -v a="$m_host_before" -v b="$host_after" -v ours="$suite_ticks" -v n="$host_cpus" 'BEGIN {
    split(a, x, " "); split(b, y, " "); wall = (y[2] - x[2]) / n
    other = wall > 0 ? (y[1] - x[1] - ours) / wall : 0
    steal = wall > 0 ? (y[3] - x[3]) / wall : 0
    printf "%.1f / %.1f", (other < 0 ? 0 : other), steal }')
  m_load=$(awk -v own="$((own_after - m_own_before))" -v a="$m_host_before" -v b="$host_after" -v n="$host_cpus" 'BEGIN {
    split(a, x, " "); split(b, y, " "); wall = (y[2] - x[2]) / n
    printf "%.1f", (wall > 0 ? own / wall : 0) }')
  m_threads=$(awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { print m }' "$run/samples")
  local sampled_rss
  sampled_rss=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$run/samples")
  if [ "$hwm_reset" = 1 ]; then
    m_rss_kib=$(status_sum VmHWM "${measured[@]}")
    m_rss_mark=""
  else
    m_rss_kib=$sampled_rss
    m_rss_mark="~"
  fi
}

# ---------------------------------------------------------------------------------------------
# wrk runs and their table rows.

calc() { awk "BEGIN { printf $1 }"; }

# wrk_run CONNECTIONS URL [wrk options...]: one bounded wrk run on the load cores; its totals
# land in w_*.
wrk_run() {
  local connections=$1 url=$2
  shift 2
  local threads=$((connections < load_core_count ? connections : load_core_count))
  local line
  line=$(taskset -c "$load_cores" wrk -t "$threads" -c "$connections" -d "${wrk_seconds}s" \
    --timeout 10s -s "$root/bench/wrk-report.lua" "$@" "$url" | grep '^wrk-result' || true)
  [ -n "$line" ] || die "wrk printed no result for $url at $connections connections"
  w_requests=$(field requests "$line")
  w_duration_us=$(field duration_us "$line")
  w_p50_us=$(field p50_us "$line")
  w_p99_us=$(field p99_us "$line")
  w_p999_us=$(field p999_us "$line")
  w_status=$(field status "$line")
  w_socket_errors=$(($(field connect "$line") + $(field read "$line") + $(field write "$line") +
    $(field timeout "$line")))
  w_rps=$(calc "\"%.0f\", $w_requests / ($w_duration_us / 1e6)")
}

# The number after "NAME=" in a line of key=value words.
field() {
  [[ " $2 " =~ \ $1=([0-9]+)\  ]] || die "no $1 in: $2"
  echo "${BASH_REMATCH[1]}"
}

# A latency in ms from wrk's microseconds; n/a for a run in which nothing was answered.
ms() { if [ "$w_requests" -gt 0 ]; then calc "\"%.3f\", $1 / 1000"; else echo "n/a"; fi; }

# "N", or "N (socket S, non-2xx X)" when there were any.
errors_text() {
  local total=$((w_socket_errors + w_status))
  if [ "$total" = 0 ]; then echo 0; else echo "$total (socket $w_socket_errors, non-2xx $w_status)"; fi
}

cpu_per_100k() {
  if [ "$w_requests" -gt 0 ]; then
    calc "\"%.2f\", $m_cpu_ticks / $clk_tck * 100000 / $w_requests"
  else
    echo "n/a"
  fi
}

rss_mib() { calc "\"%s%.1f\", \"$m_rss_mark\", $m_rss_kib / 1024"; }

wrk_header() {
  echo "| $1 | requests/s | p50 ms | p99 ms | p99.9 ms | errors | CPU s / 100k req | peak RSS MiB | peak threads | wrk cores | other load / steal, cores |"
  echo "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|"
}

wrk_row() {
  echo "| $1 | $w_rps | $(ms "$w_p50_us") | $(ms "$w_p99_us") | $(ms "$w_p999_us") | $(errors_text) | $(cpu_per_100k) | $(rss_mib) | $m_threads | $m_load | $m_other |"
}

# measured_wrk ROWS LABEL PIDS CONNECTIONS URL [wrk options...]: a wrk run with the server
# processes PIDS (space separated) measured; appends its table row to the variable named ROWS.
# It runs in this shell, not in $(...), so that w_* and m_* stay readable afterwards.
measured_wrk() {
  local into=$1 label=$2 pids=$3
  shift 3
  # shellcheck disable=SC2086  # the pid list is meant to split
  measure_begin $pids
  wrk_run "$@"
  measure_end
  add_row "$into" "$(wrk_row "$label")"
}

add_row() { printf -v "$1" '%s%s\n' "${!1}" "$2"; }

emit() { cat >>"$sections"; }

# Busy cores of the whole host over one second, from /proc/stat: other work on the machine
# meanwhile shows up in every figure, so the results say how much there was.
host_busy_cores() {
  local before after
  before=$(head -n 1 /proc/stat)
  sleep 1
  after=$(head -n 1 /proc/stat)
  awk -v a="$before" -v b="$after" -v n="$host_cpus" 'BEGIN {
    split(a, x); split(b, y); busy = 0; total = 0
    for (i = 2; i <= 11; i++) { d = y[i] - x[i]; total += d; if (i != 5 && i != 6) busy += d }
    printf "%.1f", (total > 0 ? busy / total * n : 0) }'
}
