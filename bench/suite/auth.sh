# shellcheck shell=bash
# Sourced by scripts/bench.sh: the route with a valid "Auth", where each request makes one
# lookup at the user-data peer. The peer is nginx answering every lookup with the demo user's
# record, so that the peer costs little and sets no limit of its own. Against it: the service
# with its outbound pool at the default and raised, and nginx with auth_request on the same
# cores as the service, its auth answer once with the record as its body and once empty.

# The record the peer gives for every lookup: the demo user-data service's answer for the demo
# token, into $run/record.body.
fetch_record() {
  local status
  status=$(curl -s -X POST -H "Auth: $demo_token" -o "$run/record.body" -w '%{http_code}' \
    "$(user_data_url "$user_data_port")")
  [ "$status" = 200 ] || die "the demo user-data service answered $status for the demo token"
}

# Starts the nginx peer on the peer cores, with a port for each server under test (peer_port_of,
# by the keys auth_run takes) and one for its status (peer_status_port); peer_pid and peer_pids
# name its processes.
start_peer() {
  local key port=18199
  declare -gA peer_port_of=()
  for key in api api-raised auth-nginx auth-nginx-empty; do
    port=$(free_port $((port + 1)))
    peer_port_of[$key]=$port
  done
  peer_status_port=$(free_port $((port + 1)))
  write_nginx_return 200 application/json "$run/record.body" "$run/nginx-record.conf"
  start_nginx peer "$peer_cores" "$peer_core_count" "PORT=${peer_port_of[api]}" \
    "RAISED_PORT=${peer_port_of[api-raised]}" "NGINX_PORT=${peer_port_of[auth-nginx]}" \
    "EMPTY_PORT=${peer_port_of[auth-nginx-empty]}" "STATUS_PORT=$peer_status_port"
  peer_pid=$nginx_pid peer_pids=$nginx_pids
  # shellcheck disable=SC2206  # the pid list is meant to split
  helpers+=($peer_pids)
  for key in api api-raised auth-nginx; do
    curl -s -X POST -H "Auth: $demo_token" -o "$run/peer.body" "$(user_data_url "${peer_port_of[$key]}")"
    cmp -s "$run/peer.body" "$run/record.body" || die "the nginx peer's record differs from the demo service's"
  done
}

stop_peer() {
  stop_nginx "$peer_pid"
  local pid kept=()
  for pid in "${helpers[@]}"; do [[ " $peer_pids " == *" $pid "* ]] || kept+=("$pid"); done
  helpers=("${kept[@]}")
}

# Starts the service against the peer's port $1, with the wrapper $2... (env and its pool's
# settings), and checks its answer once: the usual answer, and one lookup that found the user.
start_api_on_peer() {
  local port=$1
  shift
  start_api /dev/null "$(user_data_url "$port")" "$@"
  read_metrics "$run/metrics.before"
  capture_answer auth -H "Auth: $demo_token"
  read_metrics "$run/metrics.after"
  if [ "$(<"$run/auth.status")" != 200 ] || ! cmp -s "$run/auth.body" "$run/plain.body"; then
    die "the service's answer with Auth differs from its answer without"
  fi
  [ "$(metric_rise "$run/metrics.before" "$run/metrics.after" "$lookup_ok")" = 1 ] ||
    die "the service's lookup at the nginx peer did not find the user; see $run/stderr.log"
}

lookup_ok='talvero_user_lookups_total{outcome="ok"}'
lookup_failed='talvero_user_lookups_total{outcome="failed"}'
opened_metric=talvero_outbound_connections_opened_total

per_1000() {
  if [ "$2" -gt 0 ]; then calc "\"%.1f\", $1 * 1000 / $2"; else echo "n/a"; fi
}

# auth_run ROWS KEY LABEL PIDS CONNECTIONS PORT: one wrk run with "Auth" at the server on PORT
# (the service when KEY starts with "api"), its row appended to ROWS and its figures kept
# under KEY/CONNECTIONS.
auth_run() {
  local into=$1 key=$2 label=$3 pids=$4 c=$5 port=$6
  local tw_before accepts_before peer_before service=0
  [[ "$key" != api* ]] || service=1
  local peer_port=${peer_port_of[$key]}
  tw_before=$(time_waits "$peer_port")
  [ "$service" = 0 ] || read_metrics "$run/metrics.before"
  accepts_before=$(peer_accepts "$peer_status_port")
  # shellcheck disable=SC2086  # the pid lists are meant to split
  peer_before=$(cpu_ticks $peer_pids)
  # shellcheck disable=SC2086
  measure_begin $pids
  wrk_run "$c" "http://127.0.0.1:$port/" -H "Auth: $demo_token"
  measure_end
  # shellcheck disable=SC2086
  local peer_ticks=$(($(cpu_ticks $peer_pids) - peer_before))
  # The status read after the run is one more connection accepted.
  local accepted=$(($(peer_accepts "$peer_status_port") - accepts_before - 1))
  local tw lookups=$w_requests opened=$accepted errors
  tw=$(time_waits "$peer_port")
  errors=$(errors_text)
  if [ "$service" = 1 ]; then
    read_metrics "$run/metrics.after"
    local ok failed
    ok=$(metric_rise "$run/metrics.before" "$run/metrics.after" "$lookup_ok")
    failed=$(metric_rise "$run/metrics.before" "$run/metrics.after" "$lookup_failed")
    opened=$(metric_rise "$run/metrics.before" "$run/metrics.after" "$opened_metric")
    lookups=$((ok + failed))
    [ "$failed" = 0 ] || errors="$errors; $failed lookups failed"
  fi
  [ "$w_status" = 0 ] || auth_faults+=("$label at $c connections: $w_status answers not 2xx")
  local peer_cpu=n/a
  [ "$lookups" -le 0 ] || peer_cpu=$(calc "\"%.2f\", $peer_ticks / $clk_tck * 100000 / $lookups")
  add_row "$into" "| $label | $c | $w_rps | $(ms "$w_p50_us") | $(ms "$w_p99_us") | $(ms "$w_p999_us") | $errors | $(cpu_per_100k) | $(rss_mib) | $m_threads | $m_load | $m_other | $(per_1000 "$opened" "$lookups") | $(per_1000 "$accepted" "$lookups") | $tw ($tw_before before) | $peer_cpu |"
  rps[$key/$c]=$w_rps cpu[$key/$c]=$(cpu_per_100k)
}

# Scenario 3: the Auth road, the service and nginx with auth_request, against the nginx peer.
scenario_auth() {
  current="scenario 3 (valid Auth against the nginx peer)"
  local c rows=""
  auth_faults=()
  fetch_record
  start_peer

  start_api_on_peer "${peer_port_of[api]}"
  for c in "${auth_connection_counts[@]}"; do
    say "scenario 3: the service with Auth, pool at its default, $c connections"
    auth_run rows api "talvero-api, pool at its default" "$api_pid" "$c" "$api_port"
  done
  stop_api
  start_api_on_peer "${peer_port_of[api-raised]}" env TALVERO_CURL_MAX_IDLE_PER_HOST=$raised_idle_per_host \
    TALVERO_CURL_MAX_IDLE=$raised_idle
  for c in "${auth_connection_counts[@]}"; do
    say "scenario 3: the service with Auth, pool raised, $c connections"
    auth_run rows api-raised "talvero-api, pool raised" "$api_pid" "$c" "$api_port"
  done
  stop_api

  current="scenario 3 (nginx auth_request reference)"
  local auth_port empty_port
  auth_port=$(free_port 18191)
  empty_port=$(free_port $((auth_port + 1)))
  start_nginx auth "$service_cores" "$service_core_count" "PORT=$auth_port" \
    "EMPTY_PORT=$empty_port" "PEER_PORT=${peer_port_of[auth-nginx]}" \
    "PEER_EMPTY_PORT=${peer_port_of[auth-nginx-empty]}" "KEEPALIVE=$raised_idle_per_host"
  same_answer nginx-auth "$auth_port" -H "Auth: $demo_token"
  same_answer nginx-auth-empty "$empty_port" -H "Auth: $demo_token"
  for c in "${auth_connection_counts[@]}"; do
    say "scenario 3: nginx auth_request, record body, $c connections"
    auth_run rows auth-nginx "nginx auth_request, record body" "$nginx_pids" "$c" "$auth_port"
  done
  for c in "${auth_connection_counts[@]}"; do
    say "scenario 3: nginx auth_request, empty 200, $c connections"
    auth_run rows auth-nginx-empty "nginx auth_request, empty 200" "$nginx_pids" "$c" "$empty_port"
  done
  stop_nginx "$nginx_pid"
  stop_peer
  emit_auth "$rows"
}

emit_auth() {
  local rows=$1 faults="" fault
  for fault in "${auth_faults[@]}"; do faults+="- **$fault**"$'\n'; done
  emit <<TEXT

## 3. The main route with a valid "Auth"

Each request makes one lookup: the service POSTs to /api/sign/user_data with the caller's
"Auth", and answers with its usual $(stat -c %s "$run/plain.body")-byte list once the record is decoded (checked once
with curl before each service's runs: the same answer as without "Auth", and one more lookup
counted \`ok\` in \`talvero_user_lookups_total\`; "errors" adds the lookups counted \`failed\`
over a run). The peer is nginx, $peer_core_count worker processes on cores $peer_cores, answering every lookup with
the demo user's record ($(stat -c %s "$run/record.body") bytes, as the demo user-data service gave it), keep-alive with no cap on
a connection's requests.

- talvero-api, pool at its default: TALVERO_CURL_MAX_IDLE_PER_HOST and TALVERO_CURL_MAX_IDLE unset
  (2 idle connections per host, 100 in all); raised: $raised_idle_per_host per host, $raised_idle in all. Standard
  output to /dev/null.
- nginx auth_request: $service_core_count worker processes on the service's cores (bench/nginx-auth.conf): each request's
  subrequest is POSTed with its "Auth" to the peer over an \`upstream\` with \`keepalive $raised_idle_per_host\`
  (per worker), HTTP/1.1 and the Connection header cleared; on a 2xx nginx answers with the
  service's answer, checked byte for byte before the runs. "record body": the peer's auth
  answer is the record; "empty 200": a location of the peer that answers 200 with no body.
- new peer conns / 1000 lookups: for the service, the rise of
  \`talvero_outbound_connections_opened_total\` over the run, per 1,000 lookups counted in
  \`talvero_user_lookups_total\`; for nginx, the connections the peer accepted (its stub_status,
  less the status reads) per 1,000 requests wrk saw answered. peer accepts / 1000 lookups is the
  peer's own count for every row, the service's included, as a cross-check.
- TIME_WAIT toward the peer = sockets in TIME_WAIT toward the peer's port at the end of the run
  (\`ss -tan state time-wait '( dport = :PORT )'\`). The peer listens on a port for each of the
  four servers (and reads its status on a fifth), so each count is that server's alone; in
  brackets the count at the start of the run, left from its runs at fewer connections
  (TIME_WAIT lasts 60 s).
- peer CPU s / 100k = the peer nginx's CPU (master and workers) per 100,000 lookups.

| server | connections | requests/s | p50 ms | p99 ms | p99.9 ms | errors | CPU s / 100k req | peak RSS MiB | peak threads | wrk cores | other load / steal, cores | new peer conns / 1000 lookups | peer accepts / 1000 lookups | TIME_WAIT toward the peer | peer CPU s / 100k |
|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|
${rows%$'\n'}
${faults:+
$faults}
### The Auth road beside nginx and beside the plain road

requests/s ratios: the service / nginx auth_request at the same connection count (1.00 is as
fast as nginx). CPU ratios: CPU s per 100k requests of the Auth road / that of the plain road
at the same connection count (section 1, standard output to /dev/null): what the lookup adds
to a request, 1.00 being nothing; nginx's auth_request (record body) / its plain answer
(section 2) beside it.

| connections | requests/s: pool raised / nginx (record body) | pool at its default / nginx (record body) | pool raised / nginx (empty 200) | CPU / request, Auth / plain: pool raised | pool at its default | nginx (record body) |
|---|---:|---:|---:|---:|---:|---:|
$(for c in "${auth_connection_counts[@]}"; do
    echo "| $c | $(ratio "${rps[api-raised/$c]}" "${rps[auth-nginx/$c]}") | $(ratio "${rps[api/$c]}" "${rps[auth-nginx/$c]}") | $(ratio "${rps[api-raised/$c]}" "${rps[auth-nginx-empty/$c]}") | $(ratio "${cpu[api-raised/$c]}" "${cpu[null/$c]:-}") | $(ratio "${cpu[api/$c]}" "${cpu[null/$c]:-}") | $(ratio "${cpu[auth-nginx/$c]}" "${cpu[nginx/$c]:-}") |"
  done)
TEXT
}
