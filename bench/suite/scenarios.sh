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

# The service's answer without "Auth", which every scenario checks answers against, as "plain".
capture_plain() {
  start_api /dev/null "$(user_data_url "$user_data_port")"
  capture_answer plain
  stop_api
}

# A service of its own for a scenario, standard output to /dev/null: none left from before.
fresh_api() {
  stop_api
  start_api /dev/null "$(user_data_url "$user_data_port")"
}

# write_nginx_return STATUS TYPE BODY_FILE OUT: the nginx directives that answer with that
# status, Content-Type and body, the body as a quoted string with the escapes its
# configuration syntax knows.
write_nginx_return() {
  local status=$1 type=$2 body
  IFS= read -r -d '' body <"$3" || true
  [[ "$body" != *'$'* ]] || die "the body of $3 holds a '\$', which nginx would read as a variable"
  body=${body//\\/\\\\}
  body=${body//\'/\\\'}
  body=${body//$'\n'/\\n}
  body=${body//$'\r'/\\r}
  body=${body//$'\t'/\\t}
  printf "default_type '%s';\nreturn %s '%s';\n" "$type" "$status" "$body" >"$4"
}

# start_nginx NAME CORES WORKERS [FIELD=VALUE...]: nginx from bench/nginx.conf with the server
# blocks of bench/nginx-NAME.conf, each @FIELD@ filled in, on the given cores; waits until it
# answers on $PORT and all its workers are up. Its master's pid lands in nginx_pid, the master's
# and the workers' in nginx_pids.
start_nginx() {
  local name=$1 on=$2 workers=$3 fill=() pair port=""
  shift 3
  for pair in "RUN=$run" "NAME=$name" "WORKERS=$workers" "$@"; do
    fill+=(-e "s|@${pair%%=*}@|${pair#*=}|g")
    [ "${pair%%=*}" != PORT ] || port=${pair#*=}
  done
  mkdir -p "$run/nginx-temp/$name"
  sed "${fill[@]}" "$root/bench/nginx.conf" >"$run/nginx-$name.conf"
  sed "${fill[@]}" "$root/bench/nginx-$name.conf" >"$run/nginx-$name-servers.conf"
  start_on "$on" "$run/nginx-$name.out" nginx -p "$run" -c "$run/nginx-$name.conf" \
    -e "$run/nginx-$name-error.log"
  nginx_pid=$last_pid
  wait_answers "$port" "$nginx_pid" 30
  local waited=0
  until [ "$(pgrep -c -P "$nginx_pid")" -ge "$workers" ] || [ "$waited" -ge 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
}

# stop_nginx PID: stops an nginx that start_nginx started.
stop_nginx() {
  stop_pid "$1"
  forget_pid "$1"
}

# same_answer NAME PORT [curl options...]: GET / on the port must give the service's answer
# captured as "plain", byte for byte and with its Content-Type.
same_answer() {
  local name=$1 port=$2 type
  shift 2
  curl -s -D "$run/$name.headers" -o "$run/$name.body" "$@" "http://127.0.0.1:$port/"
  cmp -s "$run/$name.body" "$run/plain.body" || die "$name's body differs from the service's"
  type=$(tr -d '\r' <"$run/$name.headers" | sed -n 's/^[Cc]ontent-[Tt]ype: *//p')
  [ "$type" = "$(<"$run/plain.type")" ] || die "$name's Content-Type '$type' differs from the service's"
}

# ---------------------------------------------------------------------------------------------
# The scenarios. Each appends its section to $sections.

# Scenarios 1 and 2: the route without "Auth", standard output to a file and to /dev/null, and
# nginx with the same answer at the same connection counts.
scenario_plain_and_nginx() {
  current="scenario 1 (the main route without Auth)"
  local c url="http://127.0.0.1:$api_port/"
  local file_rows="" null_rows="" nginx_rows=""

  start_api "$run/api-stdout.log" "$(user_data_url "$user_data_port")"
  for c in "${connection_counts[@]}"; do
    say "scenario 1: standard output to a file, $c connections"
    measured_wrk file_rows "$c" "$api_pid" "$c" "$url"
    rps[file/$c]=$w_rps p99[file/$c]=$w_p99_us cpu[file/$c]=$(cpu_per_100k)
  done
  local stdout_bytes
  stdout_bytes=$(stat -c %s "$run/api-stdout.log")
  stop_api

  start_api /dev/null "$(user_data_url "$user_data_port")"
  for c in "${connection_counts[@]}"; do
    say "scenario 1: standard output to /dev/null, $c connections"
    measured_wrk null_rows "$c" "$api_pid" "$c" "$url"
    rps[null/$c]=$w_rps p99[null/$c]=$w_p99_us cpu[null/$c]=$(cpu_per_100k)
  done
  stop_api

  current="scenario 2 (nginx reference)"
  local nginx_port
  nginx_port=$(free_port 18190)
  write_nginx_return "$(<"$run/plain.status")" "$(<"$run/plain.type")" "$run/plain.body" \
    "$run/nginx-answer.conf"
  start_nginx plain "$service_cores" "$service_core_count" "PORT=$nginx_port"
  same_answer nginx "$nginx_port"
  for c in "${connection_counts[@]}"; do
    say "scenario 2: nginx, $c connections"
    measured_wrk nginx_rows "$c" "$nginx_pids" "$c" "http://127.0.0.1:$nginx_port/"
    rps[nginx/$c]=$w_rps p99[nginx/$c]=$w_p99_us cpu[nginx/$c]=$(cpu_per_100k)
  done
  stop_nginx "$nginx_pid"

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

Each ratio is service / nginx at the same connection count: requests/s (1.00 is as fast as
nginx, larger is faster), CPU s per 100k requests (1.00 is as cheap per request, larger costs
more) and p99 (1.00 is as short a tail, larger is worse).

| connections | stdout to file: requests/s | CPU / request | p99 | stdout to /dev/null: requests/s | CPU / request | p99 |
|---|---:|---:|---:|---:|---:|---:|
$(for c in "${connection_counts[@]}"; do
    echo "| $c | $(ratio "${rps[file/$c]}" "${rps[nginx/$c]}") | $(ratio "${cpu[file/$c]}" "${cpu[nginx/$c]}") | $(ratio "${p99[file/$c]}" "${p99[nginx/$c]}") | $(ratio "${rps[null/$c]}" "${rps[nginx/$c]}") | $(ratio "${cpu[null/$c]}" "${cpu[nginx/$c]}") | $(ratio "${p99[null/$c]}" "${p99[nginx/$c]}") |"
  done)
TEXT
}

# A / B to two places; n/a where either is not a number or B is not above 0.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 <= 0) print "n/a"; else printf "%.2f\n", a / b }'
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
  fresh_api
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
  # A fresh service: spare workers left from earlier scenarios would be counted here.
  fresh_api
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
scenario and the next, so that spare workers left from earlier scenarios are not counted.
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
  # The service of scenario 5 goes on, unless that scenario was not run.
  [ -n "$api_pid" ] || fresh_api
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
