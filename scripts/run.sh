#!/usr/bin/env bash
# Sets up, builds and runs talvero-api in the foreground on port 8081 (TALVERO_PORT overrides).
# With TALVERO_HOST set it runs against that deployment and starts nothing else. Without it, it
# first brings up an embedded local default on loopback: a throwaway MariaDB server (data in
# .local/, which git ignores) and the demo user-data service. Ctrl-C stops all three.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=$root/build-run
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVERO_SANITIZE= \
  -DTALVERO_BUILD_TESTS=OFF -DTALVERO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target talvero-api talvero-user-data >&2

if [ -n "${TALVERO_HOST:-}" ]; then
  exec "$build/talvero-api"
fi

# A loopback port nobody listens on, starting from $1.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

local_dir=$root/.local
mkdir -p "$local_dir"
password_file=$local_dir/db-password
if [ ! -s "$password_file" ]; then
  # tr ends on SIGPIPE once head has its nine characters; that is the expected way out.
  password=$(LC_ALL=C tr -dc 'a-z0-9' </dev/urandom | head -c 9 || true)
  (umask 077 && printf '%s' "$password" >"$password_file")
fi

db_port=${TALVERO_DB_PORT:-$(free_port 13306)}
user_data_port=${TALVERO_USER_DATA_PORT:-$(free_port 18082)}
user_data_pid=""

stop_local() {
  trap - EXIT INT TERM
  [ -n "$user_data_pid" ] && kill "$user_data_pid" 2>/dev/null && wait "$user_data_pid" 2>/dev/null
  bash "$root/scripts/mariadb-sandbox.sh" stop "$local_dir/mariadb" || true
}
trap stop_local EXIT
trap 'exit 130' INT TERM

bash "$root/scripts/mariadb-sandbox.sh" start "$local_dir/mariadb" "$db_port" "$password_file"
TALVERO_USER_DATA_PORT=$user_data_port \
  TALVERO_USER_DATA_FILE=$root/tools/user-data/users.json \
  "$build/talvero-user-data" &
user_data_pid=$!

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
"$build/talvero-api"
