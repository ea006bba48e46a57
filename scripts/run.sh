#!/usr/bin/env bash
# Sets up, builds and runs talvero-api in the foreground on port 8081 (TALVERO_PORT overrides).
# With TALVERO_HOST set it runs against that deployment and starts nothing else. Without it, it
# first brings up an embedded local default on loopback: a throwaway MariaDB server (data in
# .local/, which git ignores) and the demo user-data service. Ctrl-C, or SIGTERM to this script,
# stops all three: the service first, which finishes what it serves, then the other two.
#
# One run at a time in a checkout: the runs would share the build and the database's files, so a
# second one refuses at once, with status 1, and touches nothing of the first.
# TALVERO_RUN_BINARIES, a directory that holds talvero-api and talvero-user-data built already,
# skips the set-up and the build and runs those.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
local_dir=$root/.local

# The lock is held on descriptor 9 for the whole run, by this shell and, on the TALVERO_HOST road,
# by the service it becomes. The system lets go of it when the process ends, however it ends, so
# it never goes stale; the pid beside it only names the holder in the message.
mkdir -p "$local_dir"
exec 9>>"$local_dir/run.lock"
if ! flock --nonblock 9; then
  holder=$(cat "$local_dir/run.pid" 2>/dev/null || true)
  echo "scripts/run.sh: already running in this checkout, pid ${holder:-unknown}" >&2
  exit 1
fi
echo "$$" >"$local_dir/run.pid"

if [ -n "${TALVERO_RUN_BINARIES:-}" ]; then
  build=$TALVERO_RUN_BINARIES
else
  bash "$root/scripts/setup.sh"
  build=$root/build-run
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVERO_SANITIZE= \
    -DTALVERO_BUILD_TESTS=OFF -DTALVERO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target talvero-api talvero-user-data >&2
fi

if [ -n "${TALVERO_HOST:-}" ]; then
  exec "$build/talvero-api"
fi

# A loopback port nobody listens on, starting from $1.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

password_file=$local_dir/db-password
if [ ! -s "$password_file" ]; then
  # tr ends on SIGPIPE once head has its nine characters; that is the expected way out.
  password=$(LC_ALL=C tr -dc 'a-z0-9' </dev/urandom | head -c 9 || true)
  (umask 077 && printf '%s' "$password" >"$password_file")
fi

db_port=${TALVERO_DB_PORT:-$(free_port 13306)}
user_data_port=${TALVERO_USER_DATA_PORT:-$(free_port 18082)}
user_data_out=$local_dir/user-data.out
user_data_pid=""
api_pid=""
interrupted=""

stop_local() {
  trap - EXIT INT TERM
  [ -n "$user_data_pid" ] && kill "$user_data_pid" 2>/dev/null && wait "$user_data_pid" 2>/dev/null
  bash "$root/scripts/mariadb-sandbox.sh" stop "$local_dir/mariadb" || true
}

# A stop signal before the service runs ends the script once the step at hand is done (the EXIT
# trap stops what has started). Once the service runs, the signal is passed on to it as SIGTERM
# (a background job ignores SIGINT, so Ctrl-C reaches it only this way), and the script waits
# for its drain before the EXIT trap stops the rest. A second signal is passed on as well, and
# ends the service at once.
stop_requested() {
  [ -n "$api_pid" ] || exit "$1"
  interrupted=yes
  kill -TERM "$api_pid" 2>/dev/null || true
}
trap stop_local EXIT
trap 'stop_requested 130' INT
trap 'stop_requested 143' TERM

# The port the demo user-data service reports once it listens (0 lets it take a free one).
user_data_listening() {
  local line="" deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    IFS= read -r line <"$user_data_out" || true
    if [[ "$line" =~ listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
      echo "${BASH_REMATCH[1]}"
      return 0
    fi
    kill -0 "$user_data_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "scripts/run.sh: the demo user-data service did not start" >&2
  return 1
}

bash "$root/scripts/mariadb-sandbox.sh" start "$local_dir/mariadb" "$db_port" "$password_file" 9>&-
# Made here, before the service starts to write it, so that it is there to be read at once.
: >"$user_data_out"
TALVERO_USER_DATA_PORT=$user_data_port \
  TALVERO_USER_DATA_FILE=$root/tools/user-data/users.json \
  "$build/talvero-user-data" 9>&- >"$user_data_out" &
user_data_pid=$!
user_data_port=$(user_data_listening)

export TALVERO_HOST=127.0.0.1
export TALVERO_DB_PORT=$db_port
export TALVERO_DB_PASSWORD_FILE=$password_file
export TALVERO_USER_DATA_URL=http://127.0.0.1:$user_data_port/api/sign/user_data
demo_token=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$root/tools/user-data/users.json" | head -n 1)
cat >&2 <<TEXT
talvero-api: local database on 127.0.0.1:$db_port, demo user-data service on 127.0.0.1:$user_data_port.
Try: curl -i -H 'Auth: $demo_token' http://127.0.0.1:${TALVERO_PORT:-8081}/
Ctrl-C stops everything.
TEXT
"$build/talvero-api" 9>&- &
api_pid=$!
# A trapped signal cuts the wait short while the service still runs; then wait again, for its end.
while :; do
  interrupted=""
  status=0
  wait "$api_pid" || status=$?
  if [ -z "$interrupted" ] || ! kill -0 "$api_pid" 2>/dev/null; then break; fi
done
exit "$status"
