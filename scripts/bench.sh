#!/usr/bin/env bash
# The benchmark suite in one command. It installs what it needs, builds a Release talvero-api
# and the suite's own load client and slow peer (in build-bench/), brings up the embedded local
# default the way scripts/run.sh does (a throwaway MariaDB under .local/ and the demo user-data
# service, on loopback), runs every scenario with the servers, the load generator and the
# user-data peer each pinned to cores of its own, and writes the figures to bench/RESULTS.md.
# Everything it starts it stops. This file holds the set-up and the run; bench/suite/ holds the
# measuring (measure.sh), the scenarios without "Auth" (scenarios.sh), the "Auth" road against
# nginx as the peer (auth.sh), the lookups held by the slow peer (held.sh) and the results file
# (results.sh).
#
# Settings (all optional):
#   TALVERO_BENCH_BINARY             measure this talvero-api instead of building one
#   TALVERO_BENCH_USER_DATA_BINARY   the demo user-data service to run (default: the one beside
#                                    TALVERO_BENCH_BINARY if there is one, else the built one)
#   TALVERO_BENCH_OUT                results file (default bench/RESULTS.md)
#   TALVERO_BENCH_SECONDS            seconds of each wrk run (default 5)
#   TALVERO_BENCH_HOLD_SECONDS       seconds the idle connections are held (default 5)
#   TALVERO_BENCH_TRICKLE_SECONDS    seconds the slow-header clients trickle (default 10)
#   TALVERO_BENCH_CALLGRIND_REQUESTS requests in each measured callgrind window (default 2000)
#   TALVERO_BENCH_SCENARIOS          the scenarios to run, by name, separated by spaces (default
#                                    all of them: plain auth odd-paths idle trickle held callgrind)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
caller_dir=$PWD

die() {
  echo "bench: $*" >&2
  exit 1
}
say() { echo "bench: $*" >&2; }

# A whole number from the environment, within bounds, so that every run stays bounded in time.
setting() {
  local name=$1 fallback=$2 min=$3 max=$4 value
  value=${!name:-$fallback}
  if ! [[ "$value" =~ ^[0-9]+$ ]] || [ "$value" -lt "$min" ] || [ "$value" -gt "$max" ]; then
    die "$name must be a whole number from $min to $max"
  fi
  echo "$value"
}

wrk_seconds=$(setting TALVERO_BENCH_SECONDS 5 1 120)
hold_seconds=$(setting TALVERO_BENCH_HOLD_SECONDS 5 1 120)
trickle_seconds=$(setting TALVERO_BENCH_TRICKLE_SECONDS 10 1 120)
callgrind_requests=$(setting TALVERO_BENCH_CALLGRIND_REQUESTS 2000 100 100000)
# The figures that the ratio tables set side by side, by "server/connections".
declare -A rps=() p99=() cpu=()

# The scenarios by name, in the order they run, and the functions that run them.
all_scenarios=(plain auth odd-paths idle trickle held callgrind)
declare -A scenario_function=([plain]=scenario_plain_and_nginx [auth]=scenario_auth
  [odd-paths]=scenario_odd_paths [idle]=scenario_idle [trickle]=scenario_trickle
  [held]=scenario_held [callgrind]=scenario_callgrind)
read -ra chosen_scenarios <<<"${TALVERO_BENCH_SCENARIOS:-${all_scenarios[*]}}"
for name in "${chosen_scenarios[@]}"; do
  [ -n "${scenario_function[$name]:-}" ] ||
    die "TALVERO_BENCH_SCENARIOS: no scenario '$name' (there are: ${all_scenarios[*]})"
done
# The slow-header clients must outlast the wrk run made meanwhile, which starts once they are in.
[ "$trickle_seconds" -ge $((wrk_seconds + 2)) ] || trickle_seconds=$((wrk_seconds + 2))

out=${TALVERO_BENCH_OUT:-$root/bench/RESULTS.md}
[[ "$out" = /* ]] || out=$caller_dir/$out
build=$root/build-bench
local_dir=$root/.local/bench
run=$local_dir/run
sections=$run/sections.md
clk_tck=$(getconf CLK_TCK)
# Every online core of the host, which the first line of /proc/stat sums over (nproc would count
# only the cores this script is pinned to).
host_cpus=$(grep -c '^cpu[0-9]' /proc/stat)

connection_counts=(1 64 256 1024)
auth_connection_counts=(64 256 1024)
# The raised pool: as many idle connections per host as the largest wrk run that fits it, and
# the bound in all no lower.
raised_idle_per_host=256
raised_idle=256
idle_connections=10000
trickle_connections=2000
held_requests=5000
slow_peer_delay_ms=3000
# The process limit of the held run as another user, and the in-flight bound of the shedding run.
held_nproc=150
held_in_flight=100

# ---------------------------------------------------------------------------------------------
# Processes: every one the suite starts is recorded here and stopped on the way out.

started=()
api_pid=""
nginx_pid=""
finished=0
current="setting up"

# Stops a process the suite started: SIGTERM, then SIGKILL after 10 s. How it ended lands in
# stop_outcome: "exit N", "signal NAME" (SIGKILL when it had to be killed), or "gone before" when
# it had already ended by itself and been reaped.
stop_pid() {
  local pid=$1 waited=0 status=0
  if ! kill -TERM "$pid" 2>/dev/null; then
    stop_outcome="gone before"
    wait "$pid" 2>/dev/null || status=$?
    [ "$status" = 127 ] || stop_outcome=$(outcome_of "$status")
    return 0
  fi
  # A service holding thousands of connections can take a moment to go.
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  stop_outcome=$(outcome_of "$status")
}

# "exit N" or "signal NAME" for a status that wait gave.
outcome_of() {
  if [ "$1" -gt 128 ]; then echo "signal SIG$(kill -l $(($1 - 128)))"; else echo "exit $1"; fi
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  bash "$root/scripts/mariadb-sandbox.sh" stop "$local_dir/mariadb" || true
  # The service's standard output of the file runs is large and of no use afterwards.
  rm -f "$run/api-stdout.log"
  if [ "$finished" = 0 ] && [ -s "$sections" ]; then
    {
      echo
      echo "**The suite stopped early (exit status $status) during: $current.**"
    } >>"$sections"
    write_results
    say "partial results in $out"
  fi
}

# Starts a command in the background on the given cores; its pid lands in $last_pid. Its
# standard error goes to $stderr_to when set, else to the run's shared log.
start_on() {
  local cores=$1 stdout=$2
  shift 2
  taskset -c "$cores" "$@" >"$stdout" 2>>"${stderr_to:-$run/stderr.log}" </dev/null &
  last_pid=$!
  started+=("$last_pid")
}

forget_pid() {
  local pid=$1 kept=() p
  for p in "${started[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  started=("${kept[@]}")
}

# A loopback port nobody listens on, starting from $1.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

# Waits until GET / on the port answers, while the process lives, for up to $3 seconds. A process
# that ends first ends the suite, unless $start_may_fail is set: then the wait fails.
wait_answers() {
  local port=$1 pid=$2 limit=$3
  local deadline=$((SECONDS + limit))
  until curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      [ -z "${start_may_fail:-}" ] || return 1
      die "the process on port $port stopped while starting; see ${stderr_to:-$run/stderr.log}"
    fi
    [ "$SECONDS" -lt "$deadline" ] || die "nothing answered on port $port within ${limit}s"
    sleep 0.2
  done
}

# Waits until a line matching $2 appears in file $1, for up to $3 seconds.
wait_line() {
  local file=$1 pattern=$2 limit=$3
  local deadline=$((SECONDS + limit))
  until grep -q "$pattern" "$file" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || die "no '$pattern' in $file within ${limit}s"
    sleep 0.1
  done
}

# ---------------------------------------------------------------------------------------------
# Set-up: packages, binaries, cores, limits.

# Picks the binaries to run and, unless this is the second pass inside the suite's own network
# namespace (see enter_own_network), installs the packages and builds what is missing.
build_binaries() {
  local targets=(talvero-bench-client talvero-bench-slow-peer)
  api_binary=${TALVERO_BENCH_BINARY:-}
  user_data_binary=${TALVERO_BENCH_USER_DATA_BINARY:-}
  if [ -n "$api_binary" ]; then
    [ -x "$api_binary" ] || die "TALVERO_BENCH_BINARY is not an executable: $api_binary"
    api_binary=$(cd "$(dirname "$api_binary")" && pwd)/$(basename "$api_binary")
    # The binary's own build has its own demo service: the one a local run of it would use.
    if [ -z "$user_data_binary" ] && [ -x "$(dirname "$api_binary")/talvero-user-data" ]; then
      user_data_binary=$(dirname "$api_binary")/talvero-user-data
    fi
  else
    targets+=(talvero-api)
    api_binary=$build/talvero-api
  fi
  if [ -z "$user_data_binary" ]; then
    targets+=(talvero-user-data)
    user_data_binary=$build/talvero-user-data
  fi
  if [ -z "${_TALVERO_BENCH_NETNS:-}" ]; then
    bash "$root/scripts/setup.sh" bench
    # The tests stay off: the suite's clients are self-contained programs in bench/.
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVERO_SANITIZE= \
      -DTALVERO_BUILD_TESTS=OFF -DTALVERO_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >&2
  fi
  client=$build/bench/talvero-bench-client
  slow_peer=$build/bench/talvero-bench-slow-peer
}

# The cores this script may run on (its affinity, which nproc counts too), one number each.
allowed_cores() {
  local list part i cpus=()
  list=$(taskset -cp $$ | sed 's/.*: //')
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then
      for ((i = ${part%-*}; i <= ${part#*-}; i++)); do cpus+=("$i"); done
    else
      cpus+=("$part")
    fi
  done
  echo "${cpus[*]}"
}

# Each side gets cores of its own, so that none steals another's cycles: every server under
# test (the service, nginx with the same answer, nginx in front of the peer) on the same 4
# cores, wrk and the suite's client on 8 others, and the user-data peer on the last 3, where
# MariaDB, the demo user-data service, the script and its helpers (curl, the sampler) run too:
# they are light, and off both the measured cores and the load's. A machine of 8 to 14 cores
# keeps the 4 server cores and splits the rest, about a quarter of it for the peer; a smaller
# one shares all its cores.
plan_cores() {
  local cpus
  read -ra cpus <<<"$(allowed_cores)"
  cores=${#cpus[@]}
  local all peer_count
  all=$(IFS=,; echo "${cpus[*]}")
  if [ "$cores" -ge 8 ]; then
    if [ "$cores" -ge 15 ]; then peer_count=3; else peer_count=$(((cores - 4) / 4)); fi
    service_core_count=4
    load_core_count=$(((cores >= 15 ? 15 : cores) - 4 - peer_count))
    peer_core_count=$peer_count
    service_cores=$(IFS=,; echo "${cpus[*]:0:4}")
    load_cores=$(IFS=,; echo "${cpus[*]:4:load_core_count}")
    peer_cores=$(IFS=,; echo "${cpus[*]:4+load_core_count:peer_count}")
    core_note="every server under test (the service, nginx with the same answer, nginx with auth_request) on cores $service_cores; wrk and the suite's client on cores $load_cores; the user-data peer (nginx or the slow peer) on cores $peer_cores, with MariaDB, the demo user-data service, the script and its helpers (curl, the sampler)"
    [ "$cores" -ge 15 ] ||
      core_note="only $cores cores (15 give the full layout): $core_note"
    [ "$cores" -le 15 ] || core_note="$core_note; cores beyond the first 15 stay unused"
  else
    service_cores=$all load_cores=$all peer_cores=$all
    service_core_count=$cores load_core_count=$cores peer_core_count=$cores
    core_note="only $cores cores (15 give the full layout, 8 keep the servers apart): the servers, the peer and the load generator share all of them (cores $all), so the load generator's and the peer's work is in the servers' figures"
  fi
}

# Both ends of 10,000 loopback connections need a descriptor each, in the service and in the
# client; the service inherits the script's limit.
raise_file_limit() {
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  file_limit=$(ulimit -n)
}

# ---------------------------------------------------------------------------------------------
# The embedded local default, as scripts/run.sh brings it up, on ports of its own.

start_local_default() {
  mkdir -p "$local_dir"
  password_file=$local_dir/db-password
  if [ ! -s "$password_file" ]; then
    # tr ends on SIGPIPE once head has its characters; that is the expected way out.
    local password
    password=$(LC_ALL=C tr -dc 'a-z0-9' </dev/urandom | head -c 12 || true)
    (umask 077 && printf '%s' "$password" >"$password_file")
  fi
  db_port=$(free_port 13406)
  # The sandbox's own watcher stops the server too, should this script die without cleaning up.
  taskset -c "$peer_cores" bash "$root/scripts/mariadb-sandbox.sh" start "$local_dir/mariadb" \
    "$db_port" "$password_file" "$$"

  user_data_port=$(free_port 18182)
  TALVERO_USER_DATA_PORT=$user_data_port TALVERO_USER_DATA_FILE=$root/tools/user-data/users.json \
    start_on "$peer_cores" "$run/user-data.out" "$user_data_binary"
  user_data_pid=$last_pid
  wait_line "$run/user-data.out" "listening on" 30
  helpers=("$user_data_pid" "$(<"$local_dir/mariadb/pid")")
  demo_token=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$root/tools/user-data/users.json" | head -n 1)
  api_port=$(free_port 18181)
  admin_port=$(free_port 19181)
}

# Starts talvero-api on the service cores, with its admin listener on $admin_port: standard
# output to $1, the user-data endpoint $2, then optionally a wrapper command (env, valgrind,
# prlimit) to run it under. $api_exec and $api_password_file, when set, stand for the binary and
# the password file (copies another user can read).
start_api() {
  local stdout=$1 user_data_url=$2
  shift 2
  TALVERO_HOST=127.0.0.1 TALVERO_PORT=$api_port TALVERO_DB_PORT=$db_port \
    TALVERO_DB_PASSWORD_FILE=${api_password_file:-$password_file} \
    TALVERO_USER_DATA_URL=$user_data_url TALVERO_ADMIN_ADDR=127.0.0.1:$admin_port \
    start_on "$service_cores" "$stdout" "$@" "${api_exec:-$api_binary}"
  api_pid=$last_pid
  wait_answers "$api_port" "$api_pid" 180 || return 1
}

stop_api() {
  [ -n "$api_pid" ] || return 0
  stop_pid "$api_pid"
  forget_pid "$api_pid"
  api_pid=""
}

user_data_url() { echo "http://127.0.0.1:$1/api/sign/user_data"; }

# Measurement, the scenarios and the results file live beside the suite's programs in bench/.
# shellcheck source=SCRIPTDIR/../bench/suite/measure.sh
source "$root/bench/suite/measure.sh"
# shellcheck source=SCRIPTDIR/../bench/suite/scenarios.sh
source "$root/bench/suite/scenarios.sh"
# shellcheck source=SCRIPTDIR/../bench/suite/auth.sh
source "$root/bench/suite/auth.sh"
# shellcheck source=SCRIPTDIR/../bench/suite/held.sh
source "$root/bench/suite/held.sh"
# shellcheck source=SCRIPTDIR/../bench/suite/results.sh
source "$root/bench/suite/results.sh"

# ---------------------------------------------------------------------------------------------
# The run.

# The suite runs in a network namespace of its own where it can: its loopback then carries the
# suite's traffic alone, so the TCP counters it reads count its own connections only, and no
# port is shared with anything else on the host.
enter_own_network() {
  if [ -n "${_TALVERO_BENCH_NETNS:-}" ]; then
    [ "$_TALVERO_BENCH_NETNS" = shared ] || ip link set lo up
    return
  fi
  if unshare --net true 2>/dev/null; then
    _TALVERO_BENCH_NETNS=own _TALVERO_BENCH_T0=$SECONDS exec unshare --net -- bash "$0" "$@"
  fi
  _TALVERO_BENCH_NETNS=shared
}

network_note() {
  if [ "$_TALVERO_BENCH_NETNS" = own ]; then
    echo "the suite's own network namespace (loopback only): its TCP counters hold the suite's connections alone"
  else
    echo "the host's network namespace (no permission for one of its own): other loopback traffic on the host adds to the accepted-connection counts"
  fi
}

main() {
  started_at=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
  local t0=$((SECONDS - ${_TALVERO_BENCH_T0:-0}))
  build_binaries
  enter_own_network "$@"
  plan_cores
  raise_file_limit
  mkdir -p "$run"
  rm -f "$run"/*.log "$run"/*.out "$sections"
  : >"$sections"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  # The script and every helper it runs (curl, the sampler) stay off the servers' cores and wrk's.
  taskset -pc "$peer_cores" $$ >/dev/null

  start_local_default
  capture_plain
  busy_before=$(host_busy_cores)
  local name
  for name in "${all_scenarios[@]}"; do
    [[ " ${chosen_scenarios[*]} " != *" $name "* ]] || "${scenario_function[$name]}"
  done
  busy_after=$(host_busy_cores)
  echo $'\n'"The suite took $((SECONDS - t0)) s, the build included." >>"$sections"
  write_results
  finished=1
  say "results in $out ($((SECONDS - t0)) s)"
}

main "$@"
