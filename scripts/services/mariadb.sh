#!/usr/bin/env bash
# A private MariaDB server for the tests: a fresh temporary folder, 127.0.0.1
# and a free port, its own socket, two empty databases and an application user.
#   mariadb.sh start STATE   writes STATE/../NAME.env (NAME the folder's) with the connection facts
# MARIADB_SERVER_ZONE, when set, is the server's default time zone.
#   mariadb.sh stop STATE    stops the server and removes its folders
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

cmd=${1:?start or stop}
dir=${2:?state folder}
# Named after the state folder, so a second server has facts of its own.
envfile="$(dirname "$dir")/$(basename "$dir").env"

case $cmd in
start)
  "$0" stop "$dir" || true
  mkdir -p "$dir"
  tmp=$(mktemp -d /tmp/qm-mariadb.XXXXXX)
  chmod 755 "$tmp"
  echo "$tmp" >"$dir/tmpdir"
  dir_state=$dir
  dir=$tmp
  port=$(free_port)
  mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
    --user=root --skip-test-db --innodb-log-file-size=16M >"$dir/install.log" 2>&1
  mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="$port" \
    --bind-address=127.0.0.1 --user=root --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --innodb-log-file-size=16M --skip-name-resolve --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_unicode_ci --max-connections=500 \
    ${MARIADB_SERVER_ZONE:+--default-time-zone=$MARIADB_SERVER_ZONE} >/dev/null 2>&1 &
  echo $! >"$dir_state/server.pid"
  client=(mariadb --no-defaults -uroot -h127.0.0.1 -P"$port")
  if ! wait_for 60 "${client[@]}" -e 'SELECT 1'; then
    echo "mariadb did not start; its log:" >&2
    tail -n 30 "$dir/error.log" >&2 || true
    exit 1
  fi
  "${client[@]}" <<'SQL'
CREATE DATABASE qm_test_a CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE DATABASE qm_test_b CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'qm'@'127.0.0.1' IDENTIFIED BY 'qm-test-pass';
CREATE USER 'qm'@'localhost' IDENTIFIED BY 'qm-test-pass';
GRANT ALL PRIVILEGES ON *.* TO 'qm'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'qm'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  cat >"$envfile" <<ENV
MARIADB_HOST=127.0.0.1
MARIADB_PORT=$port
MARIADB_USER=qm
MARIADB_PASS=qm-test-pass
MARIADB_DB_A=qm_test_a
MARIADB_DB_B=qm_test_b
MARIADB_SOCKET=$dir/mysqld.sock
ENV
  echo "mariadb ready on 127.0.0.1:$port"
  ;;
stop)
  stop_pid "$dir/server.pid"
  if [[ -f $dir/tmpdir ]]; then rm -rf "$(cat "$dir/tmpdir")"; fi
  rm -rf "$dir" "$envfile"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
