#!/usr/bin/env bash
# The test SMTP server (aiosmtpd, scripts/services/smtp_server.py) in a fresh
# temporary folder: STARTTLS and plain ports on 127.0.0.1, and implicit TLS
# on port 465 of a loopback address of its own, all with AUTH PLAIN. It
# records what every session sent in an events file that tests read, and
# hands accepted mail to the test Dovecot's LMTP when that runs.
#   smtp.sh start STATE   writes STATE/../smtp.env with the connection facts
# QM_SMTP_DATA_DELAY (seconds) makes the server answer each message's data
# that much later.
#   smtp.sh stop STATE    stops the server and removes its folder
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

cmd=${1:?start or stop}
dir=${2:?state folder}
envfile="$(dirname "$dir")/smtp.env"
password=${QM_SMTP_PASSWORD:-smtp-pass-5}  # the demo of run.sh sets its account's
bad_password=smtp-wrong-6

# A loopback address on which port 465 is free: implicit TLS is chosen by
# that port number, and several test runs may share the machine. Without the
# right to bind a low port, a free port on 127.0.0.1 (the implicit-TLS tests
# then skip).
tls_listener() {
  /usr/bin/python3 - <<'PY'
import random, socket
for _ in range(200):
    addr = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
    s = socket.socket()
    try:
        s.bind((addr, 465))
    except PermissionError:
        break
    except OSError:
        continue
    finally:
        s.close()
    print(addr, 465)
    raise SystemExit
s = socket.socket()
s.bind(("127.0.0.1", 0))
print("127.0.0.1", s.getsockname()[1])
s.close()
PY
}

make_certs() {
  local ssl=$1 addr=$2
  mkdir -p "$ssl"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Quillmar Test SMTP CA" \
    -keyout "$ssl/ca.key" -out "$ssl/ca.crt" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$ssl/server.key" -out "$ssl/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$addr" >"$ssl/ext.cnf"
  openssl x509 -req -in "$ssl/server.csr" -CA "$ssl/ca.crt" -CAkey "$ssl/ca.key" -CAcreateserial \
    -days 30 -extfile "$ssl/ext.cnf" -out "$ssl/server.crt" 2>/dev/null
  chmod 644 "$ssl"/*.crt
  chmod 600 "$ssl"/*.key
}

case $cmd in
start)
  "$0" stop "$dir" || true
  mkdir -p "$dir"
  tmp=$(mktemp -d /tmp/qm-smtp.XXXXXX)
  chmod 755 "$tmp"
  echo "$tmp" >"$dir/tmpdir"

  read -r addr tls_port < <(tls_listener)
  make_certs "$tmp/ssl" "$addr"
  starttls_port=$(free_port)
  plain_port=$(free_port)
  while [[ $plain_port == "$starttls_port" || $plain_port == "$tls_port" ]]; do plain_port=$(free_port); done
  while [[ $starttls_port == "$tls_port" ]]; do starttls_port=$(free_port); done
  : >"$tmp/events.jsonl"
  chmod 644 "$tmp/events.jsonl"

  conf=$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(dict(
      starttls_port=int(sys.argv[1]), plain_port=int(sys.argv[2]), tls_host=sys.argv[3], tls_port=int(sys.argv[7]),
      cert=sys.argv[4] + "/ssl/server.crt", key=sys.argv[4] + "/ssl/server.key",
      events=sys.argv[4] + "/events.jsonl", ready=sys.argv[4] + "/ready",
      dovecot_env=sys.argv[5], password=sys.argv[6], data_delay=float(sys.argv[8]))))' \
    "$starttls_port" "$plain_port" "$addr" "$tmp" "$(dirname "$dir")/dovecot.env" "$password" "$tls_port" \
    "${QM_SMTP_DATA_DELAY:-0}")
  /usr/bin/python3 "$here/smtp_server.py" "$conf" >>"$tmp/server.log" 2>&1 &
  echo $! >"$dir/server.pid"
  if ! wait_for 30 test -f "$tmp/ready"; then
    echo "aiosmtpd did not start; its log:" >&2
    tail -n 30 "$tmp/server.log" >&2 || true
    exit 1
  fi

  cat >"$envfile" <<ENV
SMTP_HOST=127.0.0.1
SMTP_STARTTLS_PORT=$starttls_port
SMTP_PLAIN_PORT=$plain_port
SMTP_TLS_HOST=$addr
SMTP_TLS_PORT=$tls_port
SMTP_CA_FILE=$tmp/ssl/ca.crt
SMTP_EVENTS=$tmp/events.jsonl
SMTP_PASSWORD=$password
SMTP_BAD_PASSWORD=$bad_password
ENV
  echo "aiosmtpd ready: STARTTLS 127.0.0.1:$starttls_port, TLS $addr:$tls_port, plain 127.0.0.1:$plain_port"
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
