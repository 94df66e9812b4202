#!/bin/bash
# Whether one Galera node may take the program's connections: it answers SQL
# within a second, is a synced member of the primary component, and its view
# of the cluster is not older than a peer's. A plain TCP check passes for a
# frozen node (the kernel still completes the handshake) and for one that is
# joining or cut off, whose statements then fail or wait. A node thawed after
# a freeze still says "synced, primary" for a few seconds, in the view it was
# frozen in, until it notices that the others have moved on without it: the
# peers' newer view id gives it away.
#   galera_check.sh ADDR PORT [PEER_PORT...]   exits 0 when healthy
# haproxy's external check runs it through a wrapper that adds the ports.
addr=$1 port=$2
shift 2

ask() {
  timeout 1 mariadb --no-defaults -uroot -h"$addr" -P"$1" --connect-timeout=1 -N -B -e \
    "SHOW STATUS WHERE Variable_name IN ('wsrep_local_state','wsrep_cluster_status','wsrep_ready','wsrep_cluster_conf_id')" \
    2>/dev/null
}
value() { awk -F '\t' -v n="$1" '$1 == n { print $2 }' <<<"$2"; }

# All at once, so that a frozen peer costs one timeout in all; haproxy ends
# a check that takes longer than its interval.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ask "$port" >"$dir/own" &
for p in "$@"; do
  [[ $p == "$port" ]] && continue
  ask "$p" >"$dir/peer$p" &
done
wait

own=$(<"$dir/own")
[[ $(value wsrep_local_state "$own") == 4 && $(value wsrep_cluster_status "$own") == Primary &&
  $(value wsrep_ready "$own") == ON ]] || exit 1
view=$(value wsrep_cluster_conf_id "$own")
[[ $view =~ ^[0-9]+$ ]] || exit 1
for f in "$dir"/peer*; do
  [[ -s $f ]] || continue  # down or frozen: no say
  peer=$(<"$f")
  [[ $(value wsrep_cluster_status "$peer") == Primary ]] || continue
  theirs=$(value wsrep_cluster_conf_id "$peer")
  [[ $theirs =~ ^[0-9]+$ ]] && ((theirs > view)) && exit 1
done
exit 0
