#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, in build-fuzz) and runs them.
#
#   scripts/fuzz.sh --smoke             each target over its seed corpus, then 20 s of fuzzing
#   scripts/fuzz.sh [MINUTES] [TARGET...]
#                                       a campaign: each target (all by default) for MINUTES
#                                       minutes of fuzzing (30 by default), shared among
#                                       TALVERO_FUZZ_WORKERS processes (nproc by default),
#                                       TALVERO_FUZZ_PARALLEL targets at a time (1 by default)
#
# A campaign keeps its corpus in build-fuzz/campaign/corpus/<target> (seeded from
# fuzz/corpus/<target>, never written back), its findings in build-fuzz/campaign/artifacts and
# the libFuzzer logs in build-fuzz/campaign/logs; it prints, per target, the minutes of
# fuzzing, the CPU time used (cpu-min: user and system time of every process and thread; a
# worker that waits uses less than its minutes), the runs, the coverage of the corpus it ends
# with (libFuzzer's cov and ft), its size and the new findings. Any crash, leak,
# time-out or sanitizer report fails the smoke, and a campaign that found one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
targets=(request path form router json_writer json_reader url proxy)

dictionary() {
  case $1 in
    request | path) echo "$root/fuzz/dict/http.dict" ;;
    json_writer | json_reader) echo "$root/fuzz/dict/json.dict" ;;
    *) echo "$root/fuzz/dict/url.dict" ;;
  esac
}

configure_and_build() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTALVERO_BUILD_FUZZ=ON -DTALVERO_BUILD_TESTS=OFF -DTALVERO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target fuzz_all -j "$(nproc)"
}

# A report names the failing check and its stack.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
limits=(-rss_limit_mb=2048 -timeout=10)

smoke() {
  local scratch=$build/smoke
  rm -rf "$scratch"
  for t in "${targets[@]}"; do
    echo "== fuzz smoke: $t" >&2
    mkdir -p "$scratch/$t/corpus" "$scratch/$t/artifacts"
    # Every seed, regression cases included, on its own first; then a short bounded run.
    "$build/fuzz_$t" -runs=0 "${limits[@]}" -artifact_prefix="$scratch/$t/artifacts/" \
      "$root/fuzz/corpus/$t" >"$scratch/$t/seeds.log" 2>&1 || {
      tail -n 40 "$scratch/$t/seeds.log" >&2
      return 1
    }
    "$build/fuzz_$t" -max_total_time=20 "${limits[@]}" -dict="$(dictionary "$t")" \
      -artifact_prefix="$scratch/$t/artifacts/" -print_final_stats=1 \
      "$scratch/$t/corpus" "$root/fuzz/corpus/$t" >"$scratch/$t/run.log" 2>&1 || {
      tail -n 60 "$scratch/$t/run.log" >&2
      return 1
    }
  done
}

# The figure `name` of libFuzzer's status line `line` ("cov: 123 ft: 456 ...").
figure() { sed -n "s/.* $1: \([0-9]*\).*/\1/p" <<<"$2"; }

# One target's share of a campaign; its row of the table goes to its log folder.
campaign_target() {
  local t=$1 seconds=$2 workers=$3 dir=$build/campaign
  local corpus=$dir/corpus/$t artifacts=$dir/artifacts/$t logs=$dir/logs/$t
  mkdir -p "$corpus" "$artifacts"
  rm -rf "$logs"
  mkdir -p "$logs"
  local before
  before=$(find "$artifacts" -type f | wc -l)
  # Each worker runs one job for its share of the minutes; they share the corpus. The CPU time
  # they use is measured too.
  local used
  used=$({
    TIMEFORMAT='%U %S'
    time (cd "$logs" && "$build/fuzz_$t" -jobs="$workers" -workers="$workers" \
      -max_total_time="$seconds" "${limits[@]}" -dict="$(dictionary "$t")" \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$t" \
      >"$logs/main.log" 2>&1 || true)
  } 2>&1)
  local runs=0 n log
  for log in "$logs"/fuzz-*.log; do
    [ -f "$log" ] || continue
    n=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    runs=$((runs + ${n:-0}))
  done
  # The coverage of the corpus the campaign ends with, read back whole.
  local inited
  inited=$("$build/fuzz_$t" -runs=0 "${limits[@]}" "$corpus" 2>&1 | grep -a 'INITED' |
    tail -n 1 || true)
  printf '%-12s %8s %8s %8s %12s %7s %7s %7s %9s\n' "$t" "$workers" \
    "$((seconds * workers / 60))" "$(awk '{ printf "%.1f", ($1 + $2) / 60 }' <<<"$used")" \
    "$runs" "$(figure cov "$inited")" "$(figure ft "$inited")" "$(figure corp "$inited")" \
    "$(($(find "$artifacts" -type f | wc -l) - before))" >"$logs/row"
}

campaign() {
  local minutes=$1
  shift
  local chosen=("$@")
  [ ${#chosen[@]} -gt 0 ] || chosen=("${targets[@]}")
  local workers=${TALVERO_FUZZ_WORKERS:-$(nproc)}
  local parallel=${TALVERO_FUZZ_PARALLEL:-1}
  local seconds=$((minutes * 60 / workers))
  local t running=0
  echo "fuzz campaign: ${chosen[*]}: $minutes minutes each, $workers workers each," \
    "$parallel at a time" >&2
  for t in "${chosen[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
      wait -n
      running=$((running - 1))
    fi
    campaign_target "$t" "$seconds" "$workers" &
    running=$((running + 1))
  done
  wait
  local failed=0
  printf '%-12s %8s %8s %8s %12s %7s %7s %7s %9s\n' target workers minutes cpu-min runs cov ft \
    corpus findings
  for t in "${chosen[@]}"; do
    cat "$build/campaign/logs/$t/row"
    [ "$(awk '{ print $9 }' "$build/campaign/logs/$t/row")" = 0 ] || failed=1
  done
  [ "$failed" -eq 0 ] || echo "findings are in $build/campaign/artifacts" >&2
  return "$failed"
}

configure_and_build
if [ "${1:-}" = --smoke ]; then
  smoke
else
  campaign "${1:-30}" "${@:2}"
fi
