#!/usr/bin/env bash
# A private three-node MariaDB Galera cluster for the cluster tests, on
# 127.0.0.1 with free ports and a temporary folder, fronted by haproxy in TCP
# mode: the program's DB_HOST/DB_PORT point at the balancer, which sends every
# connection to the first synced node (the others stand by), so that writes
# meet on one node and a node lost only moves the connections.
#   galera.sh start STATE          three nodes and the balancer; writes STATE/../galera.env
#   galera.sh stop STATE           stops everything and removes its folders
#   galera.sh kill-node STATE N    SIGKILLs node N (1-3), as a crash would
#   galera.sh start-node STATE N   starts node N again; it rejoins and catches up
#   galera.sh freeze-node STATE N  SIGSTOPs node N: it holds its sockets and answers nothing
#   galera.sh thaw-node STATE N    SIGCONTs node N and waits until it is synced again
#   galera.sh status STATE         each node's cluster size and state
#   galera.sh balancer STATE       each node as the balancer sees it (UP or DOWN)
# QM_GALERA_CHECK=tcp at start makes the balancer's health check a plain TCP
# connect, as a balancer set up without it would be, to see how the program
# fares behind one.
set -euo pipefail
# A step that fails says which, instead of ending the script without a word.
trap 'echo "galera.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

cmd=${1:?start, stop, kill-node, start-node, freeze-node, thaw-node, status or balancer}
state=${2:?state folder}
envfile="$(dirname "$state")/galera.env"
provider=/usr/lib/galera/libgalera_smm.so

# node_conf N: writes node N's option file from the ports in STATE.
node_conf() {
  local n=$1 tmp; tmp=$(cat "$state/tmpdir")
  . "$state/ports"
  local sqlp=SQL$n grp=GCOMM$n ist=IST$n sst=SST$n
  cat >"$tmp/node$n.cnf" <<CNF
[mariadbd]
datadir=$tmp/node$n/data
socket=$tmp/node$n/mysqld.sock
pid-file=$tmp/node$n/mysqld.pid
log-error=$tmp/node$n/error.log
port=${!sqlp}
bind-address=127.0.0.1
user=root
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_unicode_ci
max-connections=500
innodb-log-file-size=16M
innodb-buffer-pool-size=64M
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$provider
wsrep_cluster_name=qm_cluster
wsrep_cluster_address=gcomm://127.0.0.1:$GCOMM1,127.0.0.1:$GCOMM2,127.0.0.1:$GCOMM3
wsrep_node_name=node$n
wsrep_node_address=127.0.0.1:${!grp}
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:${!grp};ist.recv_addr=127.0.0.1:${!ist};gcache.size=64M;evs.inactive_timeout=PT6S;evs.suspect_timeout=PT3S"
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:${!sst}
CNF
}

client() {
  local n=$1; shift
  . "$state/ports"
  local sqlp=SQL$n
  mariadb --no-defaults -uroot -h127.0.0.1 -P"${!sqlp}" "$@"
}

# synced N: node N is healthy as the balancer's check sees it: a synced
# member of the primary component, in the cluster's current view.
synced() {
  . "$state/ports"
  local sqlp=SQL$1
  "$here/galera_check.sh" 127.0.0.1 "${!sqlp}" "$SQL1" "$SQL2" "$SQL3"
}

start_node() {
  local n=$1 first=${2:-} tmp; tmp=$(cat "$state/tmpdir")
  node_conf "$n"
  local extra=()
  [[ $first == bootstrap ]] && extra=(--wsrep-new-cluster)
  # A node that was killed does not know its position: recover it from the
  # data so that it rejoins by the increments it missed where it can.
  if [[ -f $tmp/node$n/data/grastate.dat ]] && grep -q 'seqno: *-1' "$tmp/node$n/data/grastate.dat"; then
    mariadbd --defaults-file="$tmp/node$n.cnf" --wsrep-recover >/dev/null 2>&1 || true
    local pos
    pos=$(grep -o 'Recovered position: .*' "$tmp/node$n/error.log" | tail -n1 | sed 's/Recovered position: //')
    [[ -n $pos ]] && extra+=(--wsrep-start-position="$pos")
  fi
  # A state transfer, even one that only marks the increments done, is
  # written by an rsync daemon that runs as nobody.
  chmod -R a+rwX "$tmp/node$n/data"
  mariadbd --defaults-file="$tmp/node$n.cnf" "${extra[@]}" >/dev/null 2>&1 &
  echo $! >"$state/node$n.pid"
  if ! wait_for 120 synced "$n"; then
    echo "galera node $n did not join; its log:" >&2
    tail -n 30 "$tmp/node$n/error.log" >&2 || true
    return 1
  fi
}

case $cmd in
start)
  "$0" stop "$state" || true
  mkdir -p "$state"
  tmp=$(mktemp -d /tmp/qm-galera.XXXXXX)
  chmod 755 "$tmp"
  echo "$tmp" >"$state/tmpdir"
  {
    for n in 1 2 3; do
      echo "SQL$n=$(free_port)"; echo "GCOMM$n=$(free_port)"; echo "IST$n=$(free_port)"; echo "SST$n=$(free_port)"
    done
    echo "BALANCER=$(free_port)"
  } >"$state/ports"
  . "$state/ports"
  for n in 1 2 3; do
    mkdir -p "$tmp/node$n"
    mariadb-install-db --no-defaults --datadir="$tmp/node$n/data" --auth-root-authentication-method=normal \
      --user=root --skip-test-db --innodb-log-file-size=16M >"$tmp/node$n/install.log" 2>&1
  done
  start_node 1 bootstrap
  client 1 <<'SQL'
CREATE DATABASE qm_cluster CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'qm'@'127.0.0.1' IDENTIFIED BY 'qm-test-pass';
CREATE USER 'qm'@'localhost' IDENTIFIED BY 'qm-test-pass';
GRANT ALL PRIVILEGES ON *.* TO 'qm'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'qm'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  # The other nodes start from a copy of the first one's data at a clean
  # stop, so that they join with the same position and no state transfer.
  client 1 -e 'SHUTDOWN'
  for _ in $(seq 300); do kill -0 "$(cat "$state/node1.pid")" 2>/dev/null || break; sleep 0.1; done
  for n in 2 3; do
    rm -rf "$tmp/node$n/data"
    cp -a "$tmp/node1/data" "$tmp/node$n/data"
    rm -f "$tmp/node$n/data/gvwstate.dat"
  done
  sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 1/' "$tmp/node1/data/grastate.dat"
  start_node 1 bootstrap
  start_node 2
  start_node 3
  # The balancer: TCP, the first node while it is healthy, the others as
  # standbys in order; a node that stops being healthy is left within two
  # to four seconds, and when the first is healthy again the standbys'
  # connections end, so that writes never go to two nodes at once. Healthy
  # means synced, asked in SQL by galera_check.sh: a frozen node still
  # accepts TCP connections, and a node that is joining or not primary
  # accepts them but refuses or stalls the statements.
  cat >"$tmp/check.sh" <<CHECK
#!/bin/sh
exec "$here/galera_check.sh" "\$3" "\$4" $SQL1 $SQL2 $SQL3
CHECK
  chmod 755 "$tmp/check.sh"
  cat >"$tmp/haproxy.cfg" <<CFG
global
  maxconn 2000
  external-check
  insecure-fork-wanted
  stats socket $tmp/haproxy.sock mode 600 level admin
defaults
  mode tcp
  timeout connect 2s
  timeout client 1h
  timeout server 1h
  timeout check 2s
listen galera
  bind 127.0.0.1:$BALANCER
$(if [[ ${QM_GALERA_CHECK:-} == tcp ]]; then
    echo "  option tcp-check"
  else
    printf '  option external-check\n  external-check path "/usr/bin:/bin"\n  external-check command %s\n' "$tmp/check.sh"
  fi)
  default-server inter 2s fastinter 500ms downinter 1s fall 2 rise 3 on-marked-down shutdown-sessions on-marked-up shutdown-backup-sessions
  server node1 127.0.0.1:$SQL1 check
  server node2 127.0.0.1:$SQL2 check backup
  server node3 127.0.0.1:$SQL3 check backup
CFG
  haproxy -f "$tmp/haproxy.cfg" -db >"$tmp/haproxy.log" 2>&1 &
  echo $! >"$state/haproxy.pid"
  if ! wait_for 30 mariadb --no-defaults -uqm -pqm-test-pass -h127.0.0.1 -P"$BALANCER" -e 'SELECT 1'; then
    echo "haproxy did not start; its log:" >&2
    tail -n 30 "$tmp/haproxy.log" >&2 || true
    exit 1
  fi
  cat >"$envfile" <<ENV
GALERA_HOST=127.0.0.1
GALERA_PORT=$BALANCER
GALERA_USER=qm
GALERA_PASS=qm-test-pass
GALERA_DB=qm_cluster
GALERA_NODE_PORTS="$SQL1 $SQL2 $SQL3"
ENV
  echo "galera ready behind 127.0.0.1:$BALANCER (nodes $SQL1 $SQL2 $SQL3)"
  ;;
kill-node)
  n=${3:?node 1-3}
  pid=$(cat "$state/node$n.pid")
  kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$state/node$n.pid"
  ;;
start-node)
  start_node "${3:?node 1-3}"
  ;;
freeze-node)
  n=${3:?node 1-3}
  # Where its log stood, to read what it says after it goes on.
  stat -c %s "$(cat "$state/tmpdir")/node$n/error.log" >"$state/node$n.logsize"
  kill -STOP "$(cat "$state/node$n.pid")"
  ;;
thaw-node)
  n=${3:?node 1-3}
  log="$(cat "$state/tmpdir")/node$n/error.log"
  from=$(($(cat "$state/node$n.logsize" 2>/dev/null || stat -c %s "$log") + 1))
  rm -f "$state/node$n.evicted"
  kill -CONT "$(cat "$state/node$n.pid")"
  # A node frozen past the others' patience may have been evicted; Galera
  # then closes its group connection for good ("backend must be restarted")
  # and the server stays up outside the cluster. An operator restarts it,
  # and so does this: the node rejoins by state transfer.
  closed() { tail -c +"$from" "$log" | grep -q -e 'backend must be restarted' -e 'Shifting [A-Z]* -> CLOSED'; }
  synced_or_closed() { synced "$n" || closed; }
  if ! wait_for 120 synced_or_closed; then
    echo "galera node $n did not get back in sync; its log:" >&2
    tail -n 30 "$log" >&2 || true
    exit 1
  fi
  if ! synced "$n" && closed; then
    echo "galera node $n was evicted while frozen; restarting it" >&2
    touch "$state/node$n.evicted"
    pid=$(cat "$state/node$n.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    start_node "$n"
  fi
  ;;
balancer)
  /usr/bin/python3 - "$(cat "$state/tmpdir")/haproxy.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"show stat\n")
data = b""
while chunk := s.recv(65536):
    data += chunk
for line in data.decode().splitlines():
    f = line.split(",")
    if len(f) > 17 and f[0] == "galera" and f[1].startswith("node"):
        print(f[1], f[17])
PY
  ;;
status)
  for n in 1 2 3; do
    printf 'node%s: ' "$n"
    client "$n" -N -e "SHOW STATUS WHERE Variable_name IN ('wsrep_cluster_size','wsrep_local_state_comment')" 2>/dev/null |
      tr '\n\t' '  ' || printf 'down'
    echo
  done
  ;;
stop)
  [[ -d $state ]] || exit 0
  stop_pid "$state/haproxy.pid"
  for n in 3 2 1; do
    # A frozen node could not act on the stop.
    if [[ -f $state/node$n.pid ]]; then kill -CONT "$(cat "$state/node$n.pid")" 2>/dev/null || true; fi
    stop_pid "$state/node$n.pid"
  done
  if [[ -f $state/tmpdir ]]; then rm -rf "$(cat "$state/tmpdir")"; fi
  rm -rf "$state" "$envfile"
  ;;
*)
  echo "usage: $0 start|stop|kill-node|start-node|freeze-node|thaw-node|status|balancer STATE [N]" >&2
  exit 2
  ;;
esac
