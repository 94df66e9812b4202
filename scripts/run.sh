#!/usr/bin/env bash
# Builds the Release program and runs it with the configuration of the
# environment, setup.json and dbconfig.json of the working directory; with
# nothing configured, the session secret and the SQLite database are kept in
# the data folder (~/.config/Quillmar).
#
# When no mail server is configured (no IMAP_HOST, no "imap" in setup.json,
# no mailserver.json saved in the data folder), it starts a private Dovecot
# and SMTP server on 127.0.0.1 with a demo account full of generated mail,
# points the program at them and prints the address and the account.
# Ctrl-C stops the program and the demo servers.
#
# QM_PROGRAM names an already built program to run instead of building one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

say() { echo "run.sh: $*" >&2; }

if [[ -n ${QM_PROGRAM:-} ]]; then
  program=$QM_PROGRAM
else
  say "checking the build packages"
  "$root/scripts/install-deps.sh" build
  say "building the program in build/release (the first build takes several minutes)"
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
  ninja -C "$root/build/release" quillmar
  program=$root/build/release/quillmar
fi

# The program's own rule for its data folder.
if [[ ${XDG_CONFIG_HOME:-} == /* ]]; then
  datadir=$XDG_CONFIG_HOME/Quillmar
elif [[ -n ${HOME:-} ]]; then
  datadir=$HOME/.config/Quillmar
else
  datadir=./Quillmar
fi

# Whether some setting names the mail server. The data folder's saved servers
# count when the program runs on the data folder's secret, as it then reads them.
mail_configured() {
  [[ -n ${IMAP_HOST:-} ]] && return 0
  /usr/bin/python3 - "${SETUP_PATH:-setup.json}" "$datadir/mailserver.json" "${JWT_SECRET:-}" <<'PY'
import json, sys
setup, saved, secret = sys.argv[1:4]
def load(path):
    try:
        with open(path) as f:
            v = json.load(f)
        return v if isinstance(v, dict) else {}
    except (OSError, ValueError):
        return {}
s = load(setup)
if isinstance(s.get("imap"), dict):
    sys.exit(0)
m = load(saved)
if not secret and not s.get("jwt_secret") and m.get("imapHost") and m.get("smtpHost"):
    sys.exit(0)
sys.exit(1)
PY
}

# The program serves a web/static folder of its working directory in place of
# its built-in files, and the repository's own holds only the sources (no
# htmx, no compiled stylesheet): it runs from its own folder instead.
program=$(realpath "$program")
run_dir=$(dirname "$program")

if mail_configured; then
  cd "$run_dir"
  say "starting Quillmar on http://127.0.0.1:${PORT:-5174}/"
  exec "$program"
fi

# With the demo the terminal keeps the banner: the program's routine lines go
# to the data folder's log file, and only its warnings and errors show here.
mkdir -p "$datadir"
chmod 700 "$datadir"
log=$datadir/quillmar.log
touch "$log"
chmod 600 "$log"
notable='error|warn|fail|fatal|cannot|refused|denied|panic|sanitizer|runtime error'

. "$root/scripts/services/common.sh"
state=$(mktemp -d "${TMPDIR:-/tmp}/qm-demo.XXXXXX")
pid=
filter=
cleanup() {
  trap - INT TERM EXIT
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  # The log's reader ends with the program's output.
  [[ -z $filter ]] || wait "$filter" 2>/dev/null || true
  "$root/scripts/services/smtp.sh" stop "$state/services/smtp" >/dev/null 2>&1 || true
  "$root/scripts/services/dovecot.sh" stop "$state/services/dovecot" >/dev/null 2>&1 || true
  rm -rf "$state"
  echo "demo stopped" >&2
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT

echo "No mail server is configured (IMAP_HOST): starting the demo mail server on 127.0.0.1" >&2
user=demo@example.test
password=demo-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
say "starting the demo IMAP server (Dovecot)"
"$root/scripts/services/dovecot.sh" start "$state/services/dovecot" >/dev/null
say "starting the demo SMTP server"
QM_SMTP_PASSWORD=$password "$root/scripts/services/smtp.sh" start "$state/services/smtp" >/dev/null
. "$state/services/dovecot.env"
. "$state/services/smtp.env"
echo "$user:{PLAIN}$password::::::" >>"$DOVECOT_USERS_FILE"
if ! wait_for 10 bash -c "printf 'a LOGIN $user $password\r\nb LOGOUT\r\n' |
    timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$DOVECOT_PORT; cat >&3; cat <&3' | grep -q '^a OK'"; then
  echo "the demo account was not accepted by Dovecot" >&2
  exit 1
fi
say "writing the demo mailbox (a few hundred generated messages)"
folders=$(/usr/bin/python3 "$root/scripts/demo_mailbox.py" --port "$DOVECOT_PORT" --user "$user" --password "$password")

# Both test authorities sign the servers' certificates; the program trusts
# them through OpenSSL's default trust file.
cat "$DOVECOT_CA_FILE" "$SMTP_CA_FILE" >"$state/ca.pem"
port=${PORT:-5174}
cd "$run_dir"
say "starting Quillmar (its log: $log)"
mkfifo "$state/program.out"
(tee -a "$log" | { grep --line-buffered -iE "$notable" >&2 || true; }) <"$state/program.out" &
filter=$!
IMAP_HOST=127.0.0.1 IMAP_PORT=$DOVECOT_TLS_PORT IMAP_TLS=true \
  SMTP_HOST=127.0.0.1 SMTP_PORT=$SMTP_STARTTLS_PORT SMTP_TLS=true \
  SSL_CERT_FILE=$state/ca.pem PORT=$port "$program" >"$state/program.out" 2>&1 &
pid=$!
# Until it serves, or it has ended (a port in use, a database refused: its log says why).
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null; then
    pid=
    echo "the program ended before serving on port $port; the end of its log ($log):" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  sleep 0.1
done
cat >&2 <<BANNER

  Quillmar is running: open http://127.0.0.1:$port/
  Sign in with the demo account
      address:  $user
      password: $password
  Its mailbox holds generated mail ($folders).
  The program's log is $log;
  only its warnings and errors are shown here.
  To use your own mail server instead, set IMAP_HOST (and SMTP_HOST) or the
  "imap" and "smtp" sections of setup.json; see README.md.
  Ctrl-C stops Quillmar and the demo mail server.

BANNER
set +e
wait "$pid"
status=$?
pid=
exit "$status"
