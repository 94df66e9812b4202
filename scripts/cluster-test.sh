#!/usr/bin/env bash
# The cluster under faults: one web and two worker nodes of the program over a
# three-node Galera cluster behind haproxy, users on a private Dovecot getting
# mail through LMTP at a steady rate while they star, read and archive, and
# the test SMTP server taking their scheduled mail. In turn: a first sign-in
# with a big mailbox while another client flags messages; the worker sending
# a scheduled batch is killed and started again; the database node taking
# the writes is killed while the web node restarts, and rejoins; that node is
# frozen for 40 s. Fails unless every delivered message is stored once,
# whole, on time and announced once, every flag is what the mail server says,
# and every scheduled message was sent once with a Sent copy; prints the
# figures (lost, doubled, half-stored, unannounced, flag mismatches, 5xx
# answers, takeover times).
#
#   scripts/cluster-test.sh [--short|--long] [PROGRAM]
#
# --short (the default, for CI): 50 users, 10 messages a second, 45 s between
# faults, 3000 messages in the big mailbox, about nine minutes with the
# servers' start. --long: 200 users, 20 messages a second, 90 s between
# faults, 6000 messages. PROGRAM is the built program (default
# build/release/quillmar, else build/test/quillmar).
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
  # Kept: the database nodes' and the balancer's logs as well.
  if [[ ${QM_KEEP:-} == 1 && -f $state/galera/state/tmpdir ]]; then
    g=$(cat "$state/galera/state/tmpdir")
    mkdir -p "$state/galera-logs"
    for n in 1 2 3; do cp "$g/node$n/error.log" "$state/galera-logs/node$n.log" 2>/dev/null || true; done
    cp "$g/haproxy.log" "$state/galera-logs/" 2>/dev/null || true
  fi
  "$root/scripts/services/galera.sh" stop "$state/galera/state" >/dev/null 2>&1 || true
  "$root/scripts/services/smtp.sh" stop "$state/dovecot/smtp" >/dev/null 2>&1 || true
  "$root/scripts/services/dovecot.sh" stop "$state/dovecot/state" >/dev/null 2>&1 || true
  if [[ ${QM_KEEP:-} != 1 ]]; then rm -rf "$state"; else echo "cluster-test: kept $state"; fi
}
trap cleanup EXIT

mkdir -p "$state/dovecot" "$state/galera" "$state/work"
# Dovecot's mail processes read the big mailbox's import file in here.
chmod 755 "$state"
"$root/scripts/services/dovecot.sh" start "$state/dovecot/state"
. "$state/dovecot/dovecot.env"
# Beside Dovecot's facts, so that what it accepts lands in the recipients'
# inboxes; it takes the users' own password, and a little time per message,
# so that a batch is still being sent when its worker is killed.
QM_SMTP_PASSWORD=$DOVECOT_FRESH_PASSWORD QM_SMTP_DATA_DELAY=0.3 \
  "$root/scripts/services/smtp.sh" start "$state/dovecot/smtp"
"$root/scripts/services/galera.sh" start "$state/galera/state"
set -a
. "$state/dovecot/dovecot.env"
. "$state/dovecot/smtp.env"
. "$state/galera/galera.env"
set +a

export QM_PROGRAM=$program QM_WORK=$state/work
export QM_GALERA_SCRIPT=$root/scripts/services/galera.sh QM_GALERA_STATE=$state/galera/state
if [[ $form == short ]]; then
  export QM_USERS=${QM_USERS:-50} QM_RATE=${QM_RATE:-10} QM_PHASE=${QM_PHASE:-45}
  export QM_BIG_MESSAGES=${QM_BIG_MESSAGES:-3000}
else
  export QM_USERS=${QM_USERS:-200} QM_RATE=${QM_RATE:-20} QM_PHASE=${QM_PHASE:-90}
  export QM_BIG_MESSAGES=${QM_BIG_MESSAGES:-6000}
fi
/usr/bin/python3 "$root/scripts/cluster_test.py"
