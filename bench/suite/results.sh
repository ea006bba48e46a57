# shellcheck shell=bash
# Sourced by scripts/bench.sh: the results file, its header and the note on how to read it.

command_text() {
  local v words=()
  for v in TALVERO_BENCH_BINARY TALVERO_BENCH_USER_DATA_BINARY TALVERO_BENCH_OUT TALVERO_BENCH_SECONDS \
    TALVERO_BENCH_HOLD_SECONDS TALVERO_BENCH_TRICKLE_SECONDS TALVERO_BENCH_CALLGRIND_REQUESTS \
    TALVERO_BENCH_SCENARIOS; do
    # A value of several words is quoted, so that the line stays a command to paste.
    if [[ "${!v:-}" == *" "* ]]; then
      words+=("$v='${!v}'")
    elif [ -n "${!v:-}" ]; then
      words+=("$v=${!v}")
    fi
  done
  echo "${words[*]}${words:+ }bash scripts/bench.sh"
}

# A path as the results name it: relative to the repository when it is inside it, else its base
# name with a note, so that no path of the machine the suite ran on is written down.
shown_path() {
  case $1 in
    "$root"/*) echo "\`${1#"$root"/}\`" ;;
    *) echo "\`$(basename "$1")\` (outside the repository)" ;;
  esac
}

# The commit of a binary's source tree, where the binary sits inside a git checkout.
commit_of() {
  local dir=$1 commit dirty=""
  commit=$(git -C "$dir" rev-parse HEAD 2>/dev/null) || {
    echo "unknown (not in a git checkout)"
    return
  }
  # The results file itself, written by an earlier run, is no change to what was measured.
  [ -z "$(git -C "$dir" status --porcelain --untracked-files=no -- ':/' ':(top,exclude)bench/RESULTS.md' 2>/dev/null)" ] ||
    dirty=" with uncommitted changes"
  echo "$(git -C "$dir" log -1 --format='%h %s' "$commit")$dirty"
}

write_results() {
  mkdir -p "$(dirname "$out")"
  # bench/memory.sh writes a section of its own into the same file; it is kept as it stands.
  local memory_section=""
  [ ! -f "$out" ] ||
    memory_section=$(sed -n '/^<!-- memory.sh: begin -->$/,/^<!-- memory.sh: end -->$/p' "$out")
  {
    cat <<TEXT
# talvero-api benchmark results

- command: \`$(command_text)\`
- date: $started_at
- machine: $host_cpus cores$([ "$cores" = "$host_cpus" ] || echo " ($cores of them open to the suite)"), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)
- cores: $core_note
- measured binary: $(shown_path "$api_binary"), built from $(commit_of "$(dirname "$api_binary")")
- suite: $(commit_of "$root")
- demo user-data service: $(shown_path "$user_data_binary")
- tools: $(wrk -v 2>&1 | head -n 1 | awk '{ print $1, $2 }'), nginx $(nginx -v 2>&1 | sed 's|.*/||'), $(valgrind --version)
- network: $(network_note)
- other load on the host: ${busy_before:-?} of $host_cpus cores busy in the second before the first run, ${busy_after:-?} after the last (from /proc/stat)
- each wrk run: ${wrk_seconds} s, wrk threads = min(connections, $load_core_count), 10 s request time-out; open-file limit $file_limit

## How to read this

- wrk is closed-loop: each connection sends its next request only when the previous answer is
  in, so requests/s is what the service sustains at that concurrency, and the percentiles are
  per request as wrk timed them (a stalled server is under-sampled, not over-counted). A
  request still unanswered when the run ends is in no figure, not even in errors.
- errors = wrk's socket errors (connect, read, write, time-out) + answers with status 400 or
  above (wrk's "non-2xx or 3xx" count). Each scenario names the answer it expects, captured
  with curl before its runs.
- CPU s / 100k req = the server's utime + stime over the run (from /proc/<pid>/stat, all
  threads, ended ones included), scaled to 100,000 requests. Clock ticks are 1/$clk_tck s, so
  short or light runs carry a rounding of a tick or two.
- peak RSS = VmHWM after the run, with the mark reset by \`echo 5 > /proc/<pid>/clear_refs\`
  first; a "~" marks the fallback, the largest VmRSS of 50 ms samples. peak threads = the
  largest Threads of /proc/<pid>/status sampled every 50 ms, so a burst of threads shorter than
  that can be missed.
- wrk cores = the CPU that wrk (with the script's sampling) used over the run, in cores: at
  about $load_core_count it is the load generator, not the server, that sets requests/s, so that row
  understates what the server can do. This bounds nginx's figures most.
- other load / steal, cores: first the host's user and kernel CPU over the run (/proc/stat)
  less that of the suite's own processes (the measured server, wrk and the script's other
  children, MariaDB, the user-data peers), divided by the run's length: other work on this
  machine that competed with the run; then the steal time over the run, in cores: time the
  hypervisor gave these cores to other machines. A row with more than a few tenths of a core
  in either is doubtful.
- Everything runs on one machine over loopback; the figures compare builds and servers on the
  same machine, not with other machines.
TEXT
    cat "$sections"
    [ -z "$memory_section" ] || printf '\n%s\n' "$memory_section"
  } >"$out"
}
