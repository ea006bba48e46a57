#!/usr/bin/env bash
# A throwaway MariaDB server for tests and local runs, all of its files under one directory.
#
#   mariadb-sandbox.sh start DIR PORT PASSWORD_FILE [OWNER_PID]
#       Initialises DIR (once), starts the server on 127.0.0.1:PORT with its socket in DIR/sock
#       and its log in DIR/log, and makes sure the user 'hml'@'127.0.0.1' exists with the
#       password held in PASSWORD_FILE and every privilege on the schema hml_mkt_talvero.
#       With OWNER_PID, the server is also stopped once that process has gone, so a test
#       run that dies without cleaning up leaves no server behind.
#   mariadb-sandbox.sh stop DIR
#       Shuts the server down and waits until it has gone. A server that is not running is fine.
#
# The password never appears on a command line or in the output: it is read from the file and
# handed to the client on standard input.
set -euo pipefail

readonly wait_seconds=60
readonly user=hml
readonly user_host=127.0.0.1
readonly schema=hml_mkt_talvero

die() {
  echo "mariadb-sandbox: $*" >&2
  exit 1
}

usage() {
  die "usage: $0 start DIR PORT PASSWORD_FILE [OWNER_PID] | stop DIR"
}

# Root logs in through the socket only: the data directory was made with a password-less
# root, so nothing but the owner of DIR can reach it.
admin() { mariadb-admin --no-defaults --socket="$dir/sock" --user=root "$@"; }
client() { mariadb --no-defaults --socket="$dir/sock" --user=root --batch --skip-column-names "$@"; }

server_pid() {
  [ -s "$dir/pid" ] || return 1
  local pid
  pid=$(<"$dir/pid")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  echo "$pid"
}

# A process counts as gone once it has exited, even if nobody has reaped it yet.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ "$state" != Z* ]]
}

# Waits up to wait_seconds for a test command to succeed.
wait_for() {
  local deadline=$((SECONDS + wait_seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

not_alive() { ! alive "$1"; }

answers() { admin --connect-timeout=2 ping >/dev/null 2>&1; }

# The password as the body of an SQL string literal.
sql_quote() {
  local s=${1//\\/\\\\}
  printf '%s' "${s//\'/\\\'}"
}

start() {
  local port=$1 password_file=$2 owner=${3:-}
  [[ "$port" =~ ^[0-9]+$ ]] || die "port must be a number"
  [ -r "$password_file" ] || die "cannot read the password file"
  [ -z "$owner" ] || [[ "$owner" =~ ^[0-9]+$ ]] || die "owner must be a process id"
  local password
  IFS= read -r password <"$password_file" || true
  [ -n "$password" ] || die "the password file is empty"

  mkdir -p "$dir"
  chmod 700 "$dir"
  dir=$(cd "$dir" && pwd)
  local as_root=()
  [ "$(id -u)" -ne 0 ] || as_root=(--user=root)

  # A temporary directory of its own: servers sharing /tmp collide on their temporary tables.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "${as_root[@]}" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
      die "mariadb-install-db failed; see $dir/install.log"
  fi

  local pid
  if pid=$(server_pid) && alive "$pid"; then
    answers || die "a server is running on $dir but does not answer"
    [ "$(client -e 'SELECT @@port')" = "$port" ] || die "a server is already running on $dir on another port"
  else
    rm -f "$dir/pid" "$dir/sock"
    mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --port="$port" --bind-address=127.0.0.1 \
      --socket="$dir/sock" --skip-name-resolve --pid-file="$dir/pid" "${as_root[@]}" \
      </dev/null >>"$dir/log" 2>&1 &
    pid=$!
    local deadline=$((SECONDS + wait_seconds))
    until answers; do
      alive "$pid" || die "the server stopped while starting; see $dir/log"
      [ "$SECONDS" -lt "$deadline" ] || die "the server did not answer within ${wait_seconds}s; see $dir/log"
      sleep 0.2
    done
  fi

  local quoted
  quoted=$(sql_quote "$password")
  # Only root through the socket may log in without a password; the install leaves other
  # password-less accounts that anyone on the host could use over TCP.
  client <<SQL || die "setting up the user and the schema failed"
DROP USER IF EXISTS ''@'localhost', ''@'$(hostname)', 'root'@'127.0.0.1', 'root'@'::1', 'root'@'$(hostname)';
CREATE DATABASE IF NOT EXISTS $schema;
CREATE USER IF NOT EXISTS '$user'@'$user_host' IDENTIFIED BY '$quoted';
ALTER USER '$user'@'$user_host' IDENTIFIED BY '$quoted';
GRANT ALL PRIVILEGES ON $schema.* TO '$user'@'$user_host';
SQL

  if [ -n "$owner" ]; then
    # The watcher polls both processes; it ends as soon as either one has gone.
    (
      while alive "$owner" && alive "$pid"; do sleep 1; done
      alive "$pid" && "$0" stop "$dir"
    ) </dev/null >/dev/null 2>&1 &
  fi
}

stop() {
  local pid
  pid=$(server_pid) || return 0
  alive "$pid" || return 0
  admin shutdown >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  if ! wait_for not_alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    wait_for not_alive "$pid" || die "the server (pid $pid) would not stop"
  fi
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
case "$command" in
  start)
    if [ $# -lt 4 ] || [ $# -gt 5 ]; then usage; fi
    start "$3" "$4" "${5:-}"
    ;;
  stop)
    [ $# -eq 2 ] || usage
    if [ -d "$dir" ]; then stop; fi
    ;;
  *) usage ;;
esac
