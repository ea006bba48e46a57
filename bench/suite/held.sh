# shellcheck shell=bash
# Sourced by scripts/bench.sh: many requests at once whose lookups the slow peer holds, in three
# runs: the service at its defaults, the service under a process limit of a few threads, and the
# service shedding past an in-flight bound. Behaviour, not timing: every request must be
# answered, the threads must stay within their bounds, the log must stay readable.

# Every run's client must be done by then, however slowly the service works through the lookups.
held_limit_seconds=300
# TALVERO_MAX_WORKERS at its default, which no run changes.
max_workers=512

# A user id that no account and no process holds. The process limit counts every task of the
# user, those of other programs too, and the user nobody is shared (nginx's workers run as it,
# and so may other runs of this very check), so the limited run is made as a user of its own.
free_uid() {
  local uid
  for ((uid = 61000; uid < 61100; uid++)); do
    getent passwd "$uid" >/dev/null && continue
    ps -L -u "$uid" --no-headers >/dev/null 2>&1 || {
      echo "$uid"
      return
    }
  done
  die "no user id from 61000 to 61099 is free for the run under a process limit"
}

# Copies of the binary and the password file that the run's own user can read, in a folder of
# the run: the process limit holds for no process of root, so that run is made as that user.
# Sets user_wrap, user_exec and user_password for start_api; leaves them empty where the
# suite does not run as root.
prepare_own_user() {
  user_wrap=() user_exec="" user_password=""
  [ "$(id -u)" = 0 ] || return 0
  local dir=$run/as-other-user
  held_uid=$(free_uid)
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 755 "$dir"
  install -m 755 "$api_binary" "$dir/talvero-api"
  install -m 400 -o "$held_uid" "$password_file" "$dir/db-password"
  user_wrap=(setpriv --reuid="$held_uid" --regid=nogroup --clear-groups)
  "${user_wrap[@]}" test -x "$dir/talvero-api" -a -r "$dir/db-password" ||
    die "user id $held_uid cannot reach $dir (a folder above it is closed to others)"
  user_exec=$dir/talvero-api user_password=$dir/db-password
  nobody_tasks=$(ps -L -u nobody --no-headers 2>/dev/null | wc -l)
}

# held_run NAME [wrapper...]: the service under the wrapper against the slow peer, the burst at
# it, its figures into held_* of NAME. api_exec and api_password_file pass through.
held_run() {
  local name=$1
  shift
  say "scenario 7 ($name): $held_requests requests at once, lookups held ${slow_peer_delay_ms} ms"
  : >"$run/held-$name.err"
  # A service that cannot start under its limits is an outcome of the run, not a fault of the suite.
  if ! start_may_fail=1 stderr_to=$run/held-$name.err start_api /dev/null \
    "$(user_data_url "$slow_port")" "$@"; then
    stop_api
    : >"$run/held-$name.out"
    held_rows+="| $name | did not start ($stop_outcome): $(tail -n 1 "$run/held-$name.err" | cut -c 1-100) | | | | | | | | | | |"$'\n'
    return 0
  fi
  read_metrics "$run/metrics.before"
  : >"$run/held-$name.serving"
  metric_sampler "$run/held-$name.serving" talvero_http_serving_threads &
  local gauge_pid=$!
  started+=("$gauge_pid")
  measure_begin "$api_pid"
  taskset -c "$load_cores" "$client" burst --port "$api_port" --connections "$held_requests" \
    --header "Auth: $demo_token" --expect-status 200 --expect-body "$run/plain.body" \
    --seconds "$held_limit_seconds" >"$run/held-$name.out" 2>>"$run/stderr.log" || true
  measure_end
  kill "$gauge_pid" 2>/dev/null || true
  wait "$gauge_pid" 2>/dev/null || true
  forget_pid "$gauge_pid"
  # A service that ended during the run has no metrics page left: its rises are unknown.
  local alive=1
  kill -0 "$api_pid" 2>/dev/null || alive=0
  if [ "$alive" = 1 ]; then read_metrics "$run/metrics.after"; else : >"$run/metrics.after"; fi
  stop_api
  if [ "$alive" = 1 ]; then held_end="$stop_outcome after SIGTERM"; else held_end="$stop_outcome, during the run"; fi
  held_rows+="$(held_row "$name")"$'\n'
}

# The value of "KEY=VALUE" in the client's line that starts with $2, from file $3; digits and dots.
client_field() {
  awk -v key="$1" -v line="$2" 'index($0, line " ") == 1 {
    for (i = 1; i <= NF; i++) if (index($i, key "=") == 1) { print substr($i, length(key) + 2); exit } }' "$3"
}

# The row of a held run: answers, times, threads and the log's lines.
held_row() {
  local name=$1 out=$run/held-$name.out err=$run/held-$name.err
  local correct failed last shed shed_p50 shed_max ok lookups_failed serving per_second
  correct=$(client_field correct burst "$out")
  failed=$(client_field failed burst "$out")
  local cause causes=""
  for cause in connect closed reset malformed; do
    local n
    n=$(client_field "$cause" failures "$out")
    [ "${n:-0}" = 0 ] || causes+="${causes:+, }$cause $n"
  done
  [ -z "$causes" ] || failed+=" ($causes, after $(client_field min_ms failures "$out") to $(client_field max_ms failures "$out") ms)"
  last=$(client_field max_ms burst "$out")
  shed=$(client_field count "status code=503" "$out")
  shed_p50=$(client_field p50_ms "status code=503" "$out")
  shed_max=$(client_field max_ms "status code=503" "$out")
  ok="?" lookups_failed="?"
  if [ -s "$run/metrics.after" ]; then
    ok=$(metric_rise "$run/metrics.before" "$run/metrics.after" "$lookup_ok")
    lookups_failed=$(metric_rise "$run/metrics.before" "$run/metrics.after" "$lookup_failed")
  fi
  serving=$(awk 'BEGIN { m = 0 } $1 + 0 > m { m = $1 + 0 } END { print m }' "$run/held-$name.serving")
  [ "$serving" -le "$max_workers" ] || held_over_cap+=("$name")
  # A line without a date of its own (a stack frame) counts in the second of the line before.
  per_second=$(awk '/^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9:]+ / { key = $1 " " $2 }
    { n[key]++ } END { m = 0; for (k in n) if (n[k] > m) m = n[k]; print m }' "$err")
  echo "| $name | ${correct:-?} of $held_requests | ${failed:-?} | ${shed:-0}${shed:+ (p50 $shed_p50, max $shed_max)} | ${last:-?} | $m_threads | $serving | $ok / $lookups_failed | $per_second / $(wc -l <"$err") | $(grep -c panic "$err" || true) | $(grep -cE '\[0x[0-9a-f]+\]$' "$err" || true) | $held_end |"
}

# Scenario 7: $held_requests requests with "Auth" at once, each lookup held by the slow peer.
scenario_held() {
  current="scenario 7 ($held_requests held lookups)"
  slow_port=$(free_port 18183)
  start_on "$peer_cores" "$run/slow-peer.out" "$slow_peer" --port "$slow_port" \
    --delay-ms "$slow_peer_delay_ms" --seconds 1800
  local slow_pid=$last_pid
  wait_line "$run/slow-peer.out" "listening on" 30
  helpers+=("$slow_pid")
  held_rows="" held_over_cap=()

  current="scenario 7 (held lookups, defaults)"
  stop_api
  held_run defaults
  current="scenario 7 (held lookups, at most $held_nproc tasks)"
  prepare_own_user
  api_exec=${user_exec:-} api_password_file=${user_password:-} \
    held_run "nproc-$held_nproc" prlimit --nproc="$held_nproc" "${user_wrap[@]}"
  current="scenario 7 (held lookups, shedding past $held_in_flight in flight)"
  held_run "in-flight-$held_in_flight" env TALVERO_MAX_IN_FLIGHT="$held_in_flight"

  stop_pid "$slow_pid"
  forget_pid "$slow_pid"
  unset 'helpers[-1]'
  emit_held
}

# The client's report of a held run and the most frequent lines of its standard error, the
# date and the client ports left out, as a block of the results.
held_report() {
  local name=$1 fence='```'
  printf '%s:\n\n%s\n' "$name" "$fence"
  cat "$run/held-$name.out"
  sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]+ //; s/127\.0\.0\.1:[0-9]+/127.0.0.1:PORT/g' \
    "$run/held-$name.err" | sort | uniq -c | sort -rn | head -n 5 | cut -c 1-160
  printf '%s\n\n' "$fence"
}

emit_held() {
  local reports="" name as_user=""
  for name in defaults "nproc-$held_nproc" "in-flight-$held_in_flight"; do
    reports+=$(held_report "$name")$'\n\n'
  done
  [ "$(id -u)" != 0 ] ||
    as_user=" as user id $held_uid, which no account and no process holds (setpriv --reuid=$held_uid --regid=nogroup --clear-groups: the limit holds for no process of root), from copies of the binary and the password file that it can read. Not as the user nobody: every task of the user counts toward the limit, and nobody is shared (nginx's workers run as it); it had ${nobody_tasks:-?} tasks of other programs at the start of this run"
  emit <<TEXT

## 7. $held_requests requests whose lookups are held ${slow_peer_delay_ms} ms

The service runs with TALVERO_USER_DATA_URL pointing at the suite's slow peer
(bench/slow_peer.cpp, on cores $peer_cores), which answers each lookup with a valid record
${slow_peer_delay_ms} ms after it arrived. The suite's client sends $held_requests requests with a valid "Auth" at once,
each on its own connection, and checks every answer against the service's usual answer;
meanwhile one kept connection makes requests without "Auth" back to back until the last held
answer is in (or ${held_limit_seconds} s have passed). Each run starts a fresh service:

- defaults: TALVERO_MAX_WORKERS at its default ($max_workers serving threads at most).
- nproc-$held_nproc: started under \`prlimit --nproc=$held_nproc\`$as_user, so that the system refuses
  threads long before the cap.
- in-flight-$held_in_flight: TALVERO_MAX_IN_FLIGHT=$held_in_flight, so that past $held_in_flight requests being handled the rest are
  answered 503 at once.

Columns: correct = right status and body; failed = no answer or a broken one (by cause: the
connect failed, the service closed or reset the connection unanswered, bytes that were no
answer; with the times of the first and the last from connect); 503 at once =
answers refused, with their times in ms from connect; last answer = ms from connect to the last
answer; peak threads = the process's (50 ms samples); peak serving =
\`talvero_http_serving_threads\` (100 ms samples of the metrics page); lookups =
\`talvero_user_lookups_total\` ok / failed over the run; standard error = the most lines in one
second / all lines; "panic" = lines holding it; frames = stack-frame lines (\`... [0x...]\`);
the service ended = its exit status or signal, after the SIGTERM that ends each run or, when it
was gone before, during the run (its lookup counts then unknown: "?").

| run | correct | failed | 503 at once | last answer, ms | peak threads | peak serving (cap $max_workers) | lookups ok / failed | standard error: max a second / all | "panic" | frames | the service ended |
|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---|
${held_rows%$'\n'}

Serving threads within TALVERO_MAX_WORKERS ($max_workers) in every run: $([ "${#held_over_cap[@]}" = 0 ] && echo yes || echo "**no: ${held_over_cap[*]}**").

The client's report of each run (\`burst\`: the held requests; \`status\`: the same by status;
\`failures\`: the requests that got no answer, by cause, with their times from connect;
\`probe\`: the requests without "Auth" meanwhile, in ms), then the most frequent lines of the
service's standard error, the date left out:

${reports%$'\n\n'}
TEXT
}
