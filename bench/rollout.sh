#!/usr/bin/env bash
# The rollout figures in one command: builds the tests (build/, as scripts/test.sh does) and runs
# tests/rollout_e2e_test with every variant K times (TALVERO_ROLLOUT_RUNS), then prints, per
# variant and kind of request, the runs, the requests, those that failed and the longest
# request, with the reasons of the failures and what nginx logged about its replicas. The same
# command measures any tree: it only asks that no request fail, whatever the drain does.
#
# Usage: bash bench/rollout.sh [K]          (K: runs of each variant, default 10)
# Settings: TALVERO_ROLLOUT_BUILD   the build folder to use (default build/)
# Exits with the test's status: 0 when no request failed in any run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
if ! [[ "$runs" =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ] || [ "$runs" -gt 1000 ]; then
  echo "rollout: K must be a whole number from 1 to 1000" >&2
  exit 1
fi
build=${TALVERO_ROLLOUT_BUILD:-$root/build}
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target rollout_e2e_test >/dev/null
log=$build/rollout.log
status=0
TALVERO_ROLLOUT_RUNS=$runs "$build/tests/rollout_e2e_test" >"$log" 2>&1 || status=$?

echo "rollout at $(git -C "$root" describe --always --dirty), $runs runs of each variant:"
echo
echo "| variant | kind | runs | requests | failed | longest request |"
echo "|---|---|--:|--:|--:|--:|"
sed -nE 's/^rollout ([A-Za-z]+) ([A-Z]+): runs ([0-9]+), requests ([0-9]+), failed ([0-9]+), longest request ([0-9]+ ms)$/| \1 | \2 | \3 | \4 | \5 | \6 |/p' "$log"
echo
# The reasons of failures and nginx's lines about its replicas, as the test printed them: each
# under its "rollout" line, indented.
awk '/^rollout [A-Za-z]+ / { keep = ($0 !~ /, failed 0,/ && $0 !~ / runs in /); if (keep) print; next }
     /^    / { if (keep) print; next }
     { keep = 0 }' "$log"
grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ tests?' "$log" || true
echo "the test's whole output: $log"
exit "$status"
