# shellcheck shell=bash
# Sourced by scripts/bench.sh: the answers the service gives (captured once, and served by nginx
# as the reference) and the scenarios, each of which appends its section to $sections.

# capture_answer NAME [curl options...]: status, Content-Type and body of GET / into
# $run/NAME.{status,type,body}.
capture_answer() {
  local name=$1
  shift
  curl -s -D "$run/$name.headers" -o "$run/$name.body" "$@" "http://127.0.0.1:$api_port/"
  awk 'NR == 1 { print $2 }' "$run/$name.headers" >"$run/$name.status"
  tr -d '\r' <"$run/$name.headers" | sed -n 's/^[Cc]ontent-[Tt]ype: *//p' >"$run/$name.type"
}

# nginx's answer: the captured status and Content-Type, the body as a quoted string with the
# escapes its configuration syntax knows.
write_nginx_answer() {
  local body
  IFS= read -r -d '' body <"$run/plain.body" || true
  [[ "$body" != *'$'* ]] || die "the answer holds a '\$', which nginx would read as a variable"
  body=${body//\\/\\\\}
  body=${body//\'/\\\'}
  body=${body//$'\n'/\\n}
  body=${body//$'\r'/\\r}
  body=${body//$'\t'/\\t}
  printf "default_type '%s';\nreturn %s '%s';\n" "$(<"$run/plain.type")" "$(<"$run/plain.status")" \
    "$body" >"$run/nginx-answer.conf"
}

start_nginx() {
  nginx_port=$(free_port 18190)
  mkdir -p "$run/nginx-temp"
  write_nginx_answer
  sed -e "s|@RUN@|$run|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$service_core_count|g" \
    "$root/bench/nginx.conf" >"$run/nginx.conf"
  start_on "$service_cores" "$run/nginx.out" nginx -p "$run" -c "$run/nginx.conf" -e "$run/nginx-error.log"
  nginx_pid=$last_pid
  wait_answers "$nginx_port" "$nginx_pid" 30
  local waited=0
  until [ "$(pgrep -c -P "$nginx_pid")" -ge "$service_core_count" ] || [ "$waited" -ge 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  # The reference must be the same answer, byte for byte.
  curl -s -D "$run/nginx.headers" -o "$run/nginx.body" "http://127.0.0.1:$nginx_port/"
  cmp -s "$run/nginx.body" "$run/plain.body" || die "nginx's body differs from the service's"
  local type
  type=$(tr -d '\r' <"$run/nginx.headers" | sed -n 's/^[Cc]ontent-[Tt]ype: *//p')
  [ "$type" = "$(<"$run/plain.type")" ] || die "nginx's Content-Type '$type' differs from the service's"
  nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
}

stop_nginx() {
  stop_pid "$nginx_pid"
  forget_pid "$nginx_pid"
  nginx_pid=""
}

# ---------------------------------------------------------------------------------------------
# The scenarios. Each appends its section to $sections.

# Scenarios 1 and 2: the route without "Auth", standard output to a file and to /dev/null, and
# nginx with the same answer at the same connection counts.
scenario_plain_and_nginx() {
  current="scenario 1 (the main route without Auth)"
  local c url="http://127.0.0.1:$api_port/"
  declare -gA rps=() p99=()
  local file_rows="" null_rows="" nginx_rows=""

  start_api "$run/api-stdout.log" "$(user_data_url "$user_data_port")"
  capture_answer plain
  for c in "${connection_counts[@]}"; do
    say "scenario 1: standard output to a file, $c connections"
    measured_wrk file_rows "$c" "$api_pid" "$c" "$url"
    rps[file/$c]=$w_rps p99[file/$c]=$w_p99_us
    # With no lookup made, whatever PassiveOpens counted beyond wrk's connections is not the
    # service's doing; scenario 3 quotes it as its control.
    if [ "$c" = 64 ]; then control_passive=$((m_passive - c)); fi
  done
  local stdout_bytes
  stdout_bytes=$(stat -c %s "$run/api-stdout.log")
  stop_api

  start_api /dev/null "$(user_data_url "$user_data_port")"
  for c in "${connection_counts[@]}"; do
    say "scenario 1: standard output to /dev/null, $c connections"
    measured_wrk null_rows "$c" "$api_pid" "$c" "$url"
    rps[null/$c]=$w_rps p99[null/$c]=$w_p99_us
  done

  current="scenario 2 (nginx reference)"
  start_nginx
  for c in "${connection_counts[@]}"; do
    say "scenario 2: nginx, $c connections"
    measured_wrk nginx_rows "$c" "$nginx_pid $nginx_workers" "$c" "http://127.0.0.1:$nginx_port/"
    rps[nginx/$c]=$w_rps p99[nginx/$c]=$w_p99_us
  done
  stop_nginx

  emit <<TEXT

## 1. The main route without "Auth"

\`GET /\` on keep-alive connections; the answer is status $(<"$run/plain.status"), \`Content-Type: $(<"$run/plain.type")\`,
a $(stat -c %s "$run/plain.body")-byte JSON error list. The service prints to standard output on every request
(the file runs wrote $stdout_bytes bytes in all).

### Standard output to a file

$(wrk_header connections)
${file_rows}
### Standard output to /dev/null

$(wrk_header connections)
${null_rows}
## 2. Reference: nginx with the same answer

nginx $(nginx -v 2>&1 | sed 's|.*/||'), $service_core_count worker processes on cores $service_cores, access log off, serving the
captured status, Content-Type and body from memory (checked byte for byte against the service's
answer before the runs). CPU, RSS and threads are summed over the master and its workers (the
RSS sum counts the pages they share once per process).

$(wrk_header connections)
${nginx_rows}
### The service as a share of nginx

requests/s ratio = service / nginx (1.00 is as fast as nginx); p99 ratio = service / nginx
(1.00 is as short a tail as nginx; larger is worse).

| connections | stdout to file: requests/s ratio | p99 ratio | stdout to /dev/null: requests/s ratio | p99 ratio |
|---|---:|---:|---:|---:|
$(for c in "${connection_counts[@]}"; do
    echo "| $c | $(ratio "${rps[file/$c]}" "${rps[nginx/$c]}") | $(ratio "${p99[file/$c]}" "${p99[nginx/$c]}") | $(ratio "${rps[null/$c]}" "${rps[nginx/$c]}") | $(ratio "${p99[null/$c]}" "${p99[nginx/$c]}") |"
  done)
TEXT
}

ratio() { if [ "$2" -gt 0 ]; then calc "\"%.2f\", $1 / $2"; else echo "n/a"; fi; }

# Scenario 3: a valid "Auth": one lookup per request at the demo user-data service. The
# connections that service accepted are counted from the host's PassiveOpens counter, less the
# connections wrk itself opened to the service (one each, as long as wrk saw no socket error).
scenario_auth() {
  current="scenario 3 (valid Auth)"
  local c rows="" url="http://127.0.0.1:$api_port/"
  capture_answer auth -H "Auth: $demo_token"
  for c in "${auth_connection_counts[@]}"; do
    say "scenario 3: valid Auth, $c connections"
    local peer_before
    peer_before=$(cpu_ticks "$user_data_pid")
    measure_begin "$api_pid"
    wrk_run "$c" "$url" -H "Auth: $demo_token"
    measure_end
    local peer_ticks=$(($(cpu_ticks "$user_data_pid") - peer_before))
    local accepted=$((m_passive - c))
    add_row rows "$(wrk_row "$c") $(per_1000 "$accepted") | $(calc "\"%.2f\", $peer_ticks / $clk_tck * 100000 / $w_requests") |"
  done
  emit <<TEXT

## 3. The main route with a valid "Auth"

Each request makes one lookup (POST /api/sign/user_data) at the demo user-data service; the
answer is status $(<"$run/auth.status"), $(stat -c %s "$run/auth.body") bytes. "peer conns / 1000 lookups" = connections the
user-data service accepted per 1,000 requests: the rise of PassiveOpens in /proc/net/snmp (every
TCP connection accepted on this host) over the run, less wrk's own connections. The same
reckoning over the run without "Auth" at 64 connections in scenario 1, where no lookup is made,
gave $control_passive: anything else on the host accepting connections meanwhile would show there.
The last column is the demo user-data service's own CPU.

| connections | requests/s | p50 ms | p99 ms | p99.9 ms | errors | CPU s / 100k req | peak RSS MiB | peak threads | wrk cores | other load / steal, cores | peer conns / 1000 lookups | peer CPU s / 100k |
|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|
${rows%$'\n'}
TEXT
}

per_1000() {
  if [ "$w_requests" -gt 0 ]; then calc "\"%.1f\", $1 * 1000 / $w_requests"; else echo "n/a"; fi
}

# "status N, B bytes" of the service's answer to GET TARGET.
answer_summary() {
  curl -s -o /dev/null -w 'status %{http_code}, %{size_download} bytes' "http://127.0.0.1:$api_port$1"
}

# Scenario 4: a form that fails to parse and a path the route does not match, at 64 connections.
scenario_odd_paths() {
  current="scenario 4 (form failure, unmatched path)"
  local rows=""
  say "scenario 4: form failure and unmatched path"
  local form="/x?a=%zz" unmatched="/%0a"
  measured_wrk rows "\`$form\` (form failure; $(answer_summary "$form"))" "$api_pid" 64 \
    "http://127.0.0.1:$api_port$form"
  measured_wrk rows "\`$unmatched\` (unmatched path; $(answer_summary "$unmatched"))" "$api_pid" 64 \
    "http://127.0.0.1:$api_port$unmatched"
  emit <<TEXT

## 4. Form failure and unmatched path, 64 connections

$(wrk_header path)
${rows%$'\n'}
TEXT
}

# Scenario 5: many idle kept-alive connections, each having made one request first.
scenario_idle() {
  current="scenario 5 ($idle_connections idle connections)"
  say "scenario 5: $idle_connections idle keep-alive connections for ${hold_seconds}s"
  # A fresh service: spare workers left from the lookups of scenario 3 would be counted here.
  stop_api
  start_api /dev/null "$(user_data_url "$user_data_port")"
  local rss_before threads_before
  rss_before=$(status_sum VmRSS "$api_pid")
  threads_before=$(status_sum Threads "$api_pid")
  measure_begin "$api_pid"
  taskset -c "$load_cores" "$client" hold --port "$api_port" --connections "$idle_connections" \
    --seconds "$hold_seconds" --probe-ms 250 >"$run/hold.out" 2>>"$run/stderr.log" || true
  measure_end
  emit <<TEXT

## 5. $idle_connections idle keep-alive connections

The suite's client opens $idle_connections connections (at most 512 connecting at once), makes one
request on each, and holds them idle for ${hold_seconds} s; meanwhile a fresh connection makes one
timed request every 250 ms (the time includes its connect). The service is started afresh for this
scenario and the next, so that spare workers left from the lookups of scenario 3 are not counted.
Before the crowd: $(calc "\"%.1f\", $rss_before / 1024") MiB RSS, $threads_before threads.

| peak RSS MiB | peak threads | CPU s over the whole scenario | other load / steal, cores |
|---:|---:|---:|---:|
| $(rss_mib) | $m_threads | $(calc "\"%.2f\", $m_cpu_ticks / $clk_tck") | $m_other |

Client report (\`hold\`: the crowd; \`probe\`: the fresh requests meanwhile, in ms):

\`\`\`
$(cat "$run/hold.out")
\`\`\`
TEXT
}

# Scenario 6: slow-header clients, a header byte a second each, with wrk's traffic meanwhile.
scenario_trickle() {
  current="scenario 6 ($trickle_connections slow-header clients)"
  say "scenario 6: $trickle_connections clients trickling a header byte a second for ${trickle_seconds}s"
  measure_begin "$api_pid"
  start_on "$load_cores" "$run/trickle.out" "$client" trickle --port "$api_port" \
    --connections "$trickle_connections" --seconds "$trickle_seconds" --byte-ms 1000 --probe-ms 250
  local trickle_pid=$last_pid
  wait_line "$run/trickle.out" '^holding' 60
  wrk_run 64 "http://127.0.0.1:$api_port/"
  wait "$trickle_pid" || true
  forget_pid "$trickle_pid"
  measure_end
  emit <<TEXT

## 6. $trickle_connections slow-header clients

The suite's client opens $trickle_connections connections that each send a request line and then one
more header byte a second, never ending the header, for ${trickle_seconds} s. Once all are connected,
wrk runs ${wrk_seconds} s at 64 connections, and a fresh connection makes a timed request every 250 ms.

wrk meanwhile; RSS, threads and CPU of the service over the whole scenario:

| requests/s | p50 ms | p99 ms | p99.9 ms | errors | peak RSS MiB | peak threads | CPU s | other load / steal, cores |
|---:|---:|---:|---:|---|---:|---:|---:|---:|
| $w_rps | $(ms "$w_p50_us") | $(ms "$w_p99_us") | $(ms "$w_p999_us") | $(errors_text) | $(rss_mib) | $m_threads | $(calc "\"%.2f\", $m_cpu_ticks / $clk_tck") | $m_other |

Client report (\`trickle\`: the slow clients; \`probe\`: the fresh requests, in ms):

\`\`\`
$(cat "$run/trickle.out")
\`\`\`
TEXT
}

# Scenario 7: lookups held 2 s each by the slow peer; requests without "Auth" meanwhile.
scenario_slow_peer() {
  current="scenario 7 ($held_requests held lookups)"
  say "scenario 7: $held_requests requests whose lookups are held ${slow_peer_delay_ms} ms"
  local peer_port
  peer_port=$(free_port 18183)
  start_on "$service_cores" "$run/slow-peer.out" "$slow_peer" --port "$peer_port" \
    --delay-ms "$slow_peer_delay_ms" --seconds 300
  local peer_pid=$last_pid
  wait_line "$run/slow-peer.out" "listening on" 30
  helpers+=("$peer_pid")
  stop_api
  start_api /dev/null "$(user_data_url "$peer_port")"
  measure_begin "$api_pid"
  taskset -c "$load_cores" "$client" burst --port "$api_port" --connections "$held_requests" \
    --header "Auth: $demo_token" --expect-status "$(<"$run/auth.status")" \
    --expect-body "$run/auth.body" --seconds 60 >"$run/burst.out" 2>>"$run/stderr.log" || true
  measure_end
  stop_pid "$peer_pid"
  forget_pid "$peer_pid"
  unset 'helpers[-1]'
  emit <<TEXT

## 7. $held_requests requests whose lookups are held ${slow_peer_delay_ms} ms

The service runs with TALVERO_USER_DATA_URL pointing at the suite's slow peer, which answers
each lookup with a valid record ${slow_peer_delay_ms} ms after it arrived. The client sends $held_requests requests with
a valid "Auth" at once, each on its own connection, and checks every answer against the status
and body the service gave in scenario 3; meanwhile one kept connection makes requests without
"Auth" back to back until the last held answer is in.

\`burst\`: the held requests (\`correct\` = right status and body, times in ms from connect);
\`probe\`: the requests without "Auth" meanwhile, in ms.

\`\`\`
$(cat "$run/burst.out")
\`\`\`

| peak RSS MiB | peak threads | other load / steal, cores |
|---:|---:|---:|
| $(rss_mib) | $m_threads | $m_other |
TEXT
}

# Scenario 8: instructions per request under callgrind, from the difference of two dumps.
scenario_callgrind() {
  current="scenario 8 (callgrind)"
  say "scenario 8: callgrind, $callgrind_requests requests per window"
  stop_api
  local prefix=$run/callgrind.out
  rm -f "$prefix".* "$run"/vgdb-*
  start_api /dev/null "$(user_data_url "$user_data_port")" valgrind --tool=callgrind \
    --callgrind-out-file="$prefix.%p" --vgdb-prefix="$run/vgdb" --dump-instr=no
  local pid=$api_pid
  # Warm-up: first-use allocations, lazy symbol binding, caches.
  taskset -c "$load_cores" "$client" seq --port "$api_port" --requests 200 >/dev/null
  callgrind_control --vgdb-prefix="$run/vgdb" -d "$pid" >/dev/null 2>&1
  local window totals=()
  for window in 1 2; do
    taskset -c "$load_cores" "$client" seq --port "$api_port" --requests "$callgrind_requests" >/dev/null
    callgrind_control --vgdb-prefix="$run/vgdb" -d "$pid" >/dev/null 2>&1
    totals+=("$(dump_total "$prefix.$pid.$((window + 1))")")
  done
  local last=$prefix.$pid.3
  self_costs "$last" >"$run/callgrind-self.txt"
  callgrind_annotate --inclusive=yes --threshold=100 "$last" >"$run/callgrind-inclusive.txt" 2>/dev/null || true
  stop_api
  emit <<TEXT

## 8. Instructions per request under callgrind

The service runs under \`valgrind --tool=callgrind\` (standard output to /dev/null). After 200
warm-up requests on one kept connection the counters are dumped (which zeroes them), then each
window of $callgrind_requests sequential requests is dumped again: instructions per request = the
window's total / $callgrind_requests. Two windows show how repeatable the figure is. The windows
include whatever the service's idle threads do meanwhile.

| window | instructions (Ir) | Ir per request |
|---|---:|---:|
| 1 | ${totals[0]} | $(calc "\"%.0f\", ${totals[0]} / $callgrind_requests") |
| 2 | ${totals[1]} | $(calc "\"%.0f\", ${totals[1]} / $callgrind_requests") |

Top functions of window 2 by self cost (summed per function name by bench/callgrind-self.awk):

\`\`\`
$(head -n 12 "$run/callgrind-self.txt")
\`\`\`

Top functions of window 2 by inclusive cost (callgrind_annotate):

\`\`\`
$(top_functions "$run/callgrind-inclusive.txt" 16)
\`\`\`
TEXT
}

# The instruction total of a callgrind dump.
dump_total() {
  local file=$1 waited=0
  # The dump is written by the profiled process once it handles the request.
  while ! grep -q '^totals:' "$file" 2>/dev/null && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$file"
}

# The program total and the first lines ($2) of a callgrind_annotate listing, without the object
# file each function is in.
top_functions() {
  grep -E '^ *[0-9,]+ \(' "$1" | head -n "$2" | sed 's/ \[[^]]*\]$//' | cut -c 1-150
}

# Self cost per function of a dump, largest first, as "Ir (share) function"; the per-function
# sum must come to the dump's total, else the listing says so.
self_costs() {
  local file=$1 total
  total=$(dump_total "$file")
  awk -f "$root/bench/callgrind-self.awk" "$file" | sort -rn | awk -v total="$total" '
    $2 == "(sum)" { if ($1 != total) print "(the self costs sum to " $1 ", not the total " total ")"; next }
    { name = $0; sub(/^[0-9]+ /, "", name)
      printf "%12d (%5.2f%%)  %s\n", $1, 100 * $1 / total, substr(name, 1, 120) }'
}
