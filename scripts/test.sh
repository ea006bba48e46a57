#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: once in a normal build, once under
# AddressSanitizer with UndefinedBehaviorSanitizer, and once under ThreadSanitizer (the server
# hands connections between threads; TALVERO_TSAN=0 skips that pass); then the fuzz smoke:
# every libFuzzer target over its seed corpus and for a short bounded run (scripts/fuzz.sh
# --smoke; TALVERO_FUZZ=0 skips it). Any failing test, sanitizer report or fuzz finding fails
# the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)

suite() {
  local dir=$1
  shift
  echo "== $dir" >&2
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs"
}

suite build -DTALVERO_SANITIZE=
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  suite build-asan -DTALVERO_SANITIZE=address,undefined
if [ "${TALVERO_TSAN:-1}" = 1 ]; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 suite build-tsan -DTALVERO_SANITIZE=thread
fi
if [ "${TALVERO_FUZZ:-1}" = 1 ]; then
  echo "== build-fuzz" >&2
  bash "$root/scripts/fuzz.sh" --smoke
fi
