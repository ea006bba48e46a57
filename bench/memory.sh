#!/usr/bin/env bash
# The outbound memory benchmark in one command. It measures, for this tree and for a reference
# commit built beside it in a throwaway git worktree:
#   - 32 lookups at once through the real service whose user-data answers are huge (200 MB
#     each by default), two bursts one after the other: peak RSS (VmHWM, the mark reset before
#     each burst), RSS right after and 2 s after, and every answer checked;
#   - one call straight through Curl with the per-call bound raised to the answer's size: its
#     peak over the process's RSS before it, against the bytes it returned;
#   - 32 such calls at once through Curl at the default bounds.
# The service and its helpers run on loopback: a throwaway MariaDB under .local/ (the lookup
# runs only while the database check stands) and bench/slow_peer.cpp, which makes its padded
# answers as the socket takes them. The figures go into bench/RESULTS.md as its memory section,
# between two marker lines, replacing the one there; scripts/bench.sh keeps that section when it
# writes the file again. Everything it starts it stops.
#
# Usage: bash bench/memory.sh [REFERENCE_COMMIT]     (without one, this tree alone)
# Settings: TALVERO_BENCH_ANSWER_BYTES   size of each huge answer (default 200000000)
#           TALVERO_BENCH_OUT            results file (default bench/RESULTS.md)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=${1:-}
bytes=${TALVERO_BENCH_ANSWER_BYTES:-200000000}
out=${TALVERO_BENCH_OUT:-$root/bench/RESULTS.md}
if ! [[ "$bytes" =~ ^[0-9]+$ ]] || [ "$bytes" -lt 4096 ] || [ "$bytes" -gt 4000000000 ]; then
  echo "memory: TALVERO_BENCH_ANSWER_BYTES must be a whole number from 4096 to 4000000000" >&2
  exit 1
fi
lookups=32
work=$root/.local/bench-memory
build=$root/build-bench
started=()

say() { echo "memory: $*" >&2; }
die() {
  say "$*"
  exit 1
}

cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bash "$root/scripts/mariadb-sandbox.sh" stop "$work/mariadb" || true
  if [ -d "$work/reference" ]; then git -C "$root" worktree remove --force "$work/reference" || true; fi
}

# A loopback port nobody listens on, starting from $1.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# The value of "name=value" in a result line: $1 the name, $2 the line; digits and dots only.
field() {
  [[ " $2 " =~ \ $1=([0-9.]+)\  ]] || die "no $1 in: $2"
  echo "${BASH_REMATCH[1]}"
}

# The Release build of this tree: the service and the benchmark's programs.
build_this() {
  bash "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVERO_SANITIZE= \
    -DTALVERO_BUILD_TESTS=OFF -DTALVERO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target talvero-api talvero-bench-client \
    talvero-bench-slow-peer talvero-bench-curl-peak >&2
}

# The reference commit in a worktree of its own, with this tree's probe of Curl added to its
# benchmark list, built the same way.
build_reference() {
  local tree=$work/reference
  [ ! -d "$tree" ] || git -C "$root" worktree remove --force "$tree"
  git -C "$root" worktree add --detach "$tree" "$reference" >&2
  cp "$root/bench/curl_peak.cpp" "$tree/bench/curl_peak.cpp"
  if ! grep -q talvero-bench-curl-peak "$tree/bench/bench.cmake"; then
    printf '\nadd_executable(talvero-bench-curl-peak curl_peak.cpp)\ntarget_link_libraries(talvero-bench-curl-peak PRIVATE src_curl)\n' \
      >>"$tree/bench/bench.cmake"
  fi
  cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release -DTALVERO_SANITIZE= \
    -DTALVERO_BUILD_TESTS=OFF -DTALVERO_BUILD_BENCH=ON >/dev/null
  cmake --build "$tree/build" -j "$(nproc)" --target talvero-api talvero-bench-curl-peak >&2
}

start_helpers() {
  mkdir -p "$work"
  local password_file=$work/db-password
  if [ ! -s "$password_file" ]; then
    local password
    password=$(LC_ALL=C tr -dc 'a-z0-9' </dev/urandom | head -c 12 || true)
    (umask 077 && printf '%s' "$password" >"$password_file")
  fi
  db_port=$(free_port 13506)
  bash "$root/scripts/mariadb-sandbox.sh" start "$work/mariadb" "$db_port" "$password_file" "$$"
  "$build/bench/talvero-bench-slow-peer" --port 0 --delay-ms 0 --seconds 1800 \
    --body-bytes "$bytes" >"$work/peer.out" 2>&1 &
  started+=("$!")
  local waited=0
  until grep -q "listening on" "$work/peer.out" 2>/dev/null; do
    [ "$waited" -lt 100 ] || die "the slow peer did not start"
    sleep 0.1
    waited=$((waited + 1))
  done
  peer_url="http://127.0.0.1:$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/peer.out")/api/sign/user_data"
}

# service LABEL BINARY: two bursts of lookups; rows into $service_rows.
service() {
  local label=$1 binary=$2 port
  port=$(free_port 18381)
  TALVERO_HOST=127.0.0.1 TALVERO_PORT=$port TALVERO_DB_PORT=$db_port \
    TALVERO_DB_PASSWORD_FILE=$work/db-password TALVERO_USER_DATA_URL=$peer_url \
    "$binary" >/dev/null 2>"$work/api.err" &
  local pid=$!
  started+=("$pid")
  local waited=0
  until curl -s -o "$work/expect.body" --max-time 2 "http://127.0.0.1:$port/"; do
    kill -0 "$pid" 2>/dev/null || die "$label: the service stopped while starting; see $work/api.err"
    [ "$waited" -lt 300 ] || die "$label: the service did not answer"
    sleep 0.2
    waited=$((waited + 1))
  done
  local start_rss round line
  start_rss=$(kib "$pid" VmRSS)
  for round in 1 2; do
    echo 5 >"/proc/$pid/clear_refs"
    line=$("$build/bench/talvero-bench-client" burst --port "$port" --connections "$lookups" \
      --header "Auth: bench-memory" --expect-status 200 --expect-body "$work/expect.body" \
      --seconds 300 | grep '^burst')
    local peak now
    peak=$(kib "$pid" VmHWM)
    now=$(kib "$pid" VmRSS)
    sleep 2
    service_rows+="| $label | $round | $(mib "$start_rss") | $(mib "$peak") | $(mib "$now") | $(mib "$(kib "$pid" VmRSS)") | $(field correct "$line") of $lookups | $(field p50_ms "$line") / $(field max_ms "$line") |"$'\n'
  done
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  service_logs+="- $label: $(grep -c 'Post ' "$work/api.err" || true) failed lookups logged; causes: $(sed -n 's/.*user_data: //p' "$work/api.err" | sort | uniq -c | sed 's/^ *//' | paste -sd ';' | sed 's/;/; /g')"$'\n'
}

# probe LABEL BINARY: one call at a raised bound, then 32 at the default bounds.
probe() {
  local label=$1 binary=$2 line before peak body
  local budget=$((bytes > 268435456 ? bytes : 268435456))
  line=$(TALVERO_CURL_MAX_BODY=$bytes TALVERO_CURL_MEMORY_BUDGET=$budget "$binary" "$peer_url" 2>/dev/null | head -n 1)
  before=$(field before_kib "$line")
  peak=$(field peak_kib "$line")
  body=$(field bodies "$line")
  single_rows+="| $label | $body | $(mib "$before") | $(mib "$peak") | $(awk -v p="$peak" -v b="$before" -v n="$body" 'BEGIN { printf "%.2f", (n > 0 ? (p - b) * 1024 / n : 0) }') |"$'\n'
  "$binary" "$peer_url" "$lookups" 2>/dev/null >"$work/probe32.out"
  line=$(head -n 1 "$work/probe32.out")
  many_rows+="| $label | $(mib "$(field before_kib "$line")") | $(mib "$(field peak_kib "$line")") | $(field ok "$line") | $(tail -n +2 "$work/probe32.out" | sed 's/^error //' | paste -sd ';' | sed 's/;/; /g') |"$'\n'
}

section() {
  local commit reference_line=""
  commit=$(git -C "$root" log -1 --format='%h %s')
  [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || commit+=" with uncommitted changes"
  [ -z "$reference" ] ||
    reference_line="- reference: $(git -C "$root" log -1 --format='%h %s' "$reference"), built the same way in a throwaway worktree"$'\n'
  cat <<TEXT
<!-- memory.sh: begin -->
## Memory under concurrent huge answers

- command: \`bash bench/memory.sh${reference:+ $reference}\`
- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')
- machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)
- this tree: $commit, Release build in \`build-bench/\`
${reference_line}- answers: $bytes bytes each from bench/slow_peer.cpp on loopback; the service, the peer, MariaDB
  and the client share the machine's cores; settings at their defaults unless a row says otherwise

### $lookups lookups at once through the service

Two bursts, one after the other, of $lookups requests with "Auth", each on its own connection;
\`answered\` counts the answers equal to the service's answer for no user (status 200, the
229-byte error list). Peak RSS is VmHWM over the burst (the mark reset just before it). Where
the lookup has its own bound (1 MiB), each of its calls ends there; the causes below are those
of the failed lookups in the service's log, over both bursts.

| build | burst | RSS before, MiB | peak RSS, MiB | RSS right after, MiB | RSS 2 s after, MiB | answered | p50 / max ms |
|---|---:|---:|---:|---:|---:|---:|---:|
${service_rows}
${service_logs}
### One call through Curl at a raised bound

TALVERO_CURL_MAX_BODY=$bytes (and a budget at least as large), one POST to the peer from
bench/curl_peak.cpp: the peak over the process's RSS before the call, against the body.

| build | body bytes | RSS before, MiB | peak RSS, MiB | (peak - before) / body |
|---|---:|---:|---:|---:|
${single_rows}
### $lookups calls at once through Curl at the default bounds

Each call may hold up to its bound (64 MiB); where there is a budget (256 MiB), the calls that
would take the process past it fail, each giving back what it held at once.

| build | RSS before, MiB | peak RSS, MiB | calls that succeeded | errors (count, cause) |
|---|---:|---:|---:|---|
${many_rows}<!-- memory.sh: end -->
TEXT
}

# Replaces the memory section of the results file, or adds one at its end.
write_section() {
  local text=$1
  mkdir -p "$(dirname "$out")"
  touch "$out"
  awk -v text="$text" '
    /^<!-- memory.sh: begin -->$/ { skipping = 1; if (!done) { print text; done = 1 } }
    !skipping { print }
    /^<!-- memory.sh: end -->$/ { skipping = 0 }
    END { if (!done) { print ""; print text } }' "$out" >"$out.new"
  mv "$out.new" "$out"
}

main() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  build_this
  [ -z "$reference" ] || build_reference
  start_helpers
  service_rows="" service_logs="" single_rows="" many_rows=""
  if [ -n "$reference" ]; then
    service "reference" "$work/reference/build/talvero-api"
    probe "reference" "$work/reference/build/bench/talvero-bench-curl-peak"
  fi
  service "this tree" "$build/talvero-api"
  probe "this tree" "$build/bench/talvero-bench-curl-peak"
  write_section "$(section)"
  say "results in $out"
}

main
