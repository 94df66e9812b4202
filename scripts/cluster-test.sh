#!/usr/bin/env bash
# The cluster under faults: one web and two worker nodes of the program over a
# three-node Galera cluster behind haproxy, users on a private Dovecot getting
# mail through LMTP at a steady rate while they star and archive; a worker is
# killed and started again, then the database node taking the writes. Fails
# unless every delivered message is stored once with its mapping and
# announced once, and every change reached the mail server; prints the
# takeover time and the time to move back.
#
#   scripts/cluster-test.sh [--short|--long] [PROGRAM]
#
# --short (the default, for CI): 50 users, 10 messages a second, 45 s between
# faults, about six minutes with the servers' start. --long: 200 users,
# 20 messages a second, 90 s between faults. PROGRAM is the built program
# (default build/release/quillmar, else build/test/quillmar).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

form=short
if [[ ${1:-} == --short || ${1:-} == --long ]]; then
  form=${1#--}
  shift
fi
program=${1:-}
if [[ -z $program ]]; then
  program=$root/build/release/quillmar
  [[ -x $program ]] || program=$root/build/test/quillmar
fi
[[ -x $program ]] || { echo "cluster-test: no program at $program; build it first" >&2; exit 2; }
program=$(realpath "$program")

"$root/scripts/install-deps.sh" test

state=$(mktemp -d /tmp/qm-cluster-test.XXXXXX)
cleanup() {
  "$root/scripts/services/galera.sh" stop "$state/galera/state" >/dev/null 2>&1 || true
  "$root/scripts/services/dovecot.sh" stop "$state/dovecot/state" >/dev/null 2>&1 || true
  if [[ ${QM_KEEP:-} != 1 ]]; then rm -rf "$state"; else echo "cluster-test: kept $state"; fi
}
trap cleanup EXIT

mkdir -p "$state/dovecot" "$state/galera" "$state/work"
"$root/scripts/services/dovecot.sh" start "$state/dovecot/state"
"$root/scripts/services/galera.sh" start "$state/galera/state"
set -a
. "$state/dovecot/dovecot.env"
. "$state/galera/galera.env"
set +a

export QM_PROGRAM=$program QM_WORK=$state/work
export QM_GALERA_SCRIPT=$root/scripts/services/galera.sh QM_GALERA_STATE=$state/galera/state
if [[ $form == short ]]; then
  export QM_USERS=${QM_USERS:-50} QM_RATE=${QM_RATE:-10} QM_PHASE=${QM_PHASE:-45}
else
  export QM_USERS=${QM_USERS:-200} QM_RATE=${QM_RATE:-20} QM_PHASE=${QM_PHASE:-90}
fi
/usr/bin/python3 "$root/scripts/cluster_test.py"
