#!/usr/bin/env bash
# Private Dovecot servers for the tests, in a fresh temporary folder on
# 127.0.0.1 with free ports: the main one (plain IMAP with STARTTLS, implicit
# TLS, LMTP on a unix socket, IDLE, MOVE, CONDSTORE, UIDPLUS, special-use
# folders), a second one that does not announce MOVE, for the COPY fallback,
# a third, bare one that announces neither MOVE nor UIDPLUS nor UNSELECT
# and has no special-use folders, a fourth that does not announce IDLE, and a
# fifth that tests may stop and start again. All read one passwd-file, which
# tests may append users to.
#   dovecot.sh start STATE          writes STATE/../dovecot.env with the connection facts
#   dovecot.sh stop STATE           stops the servers and removes their folders
#   dovecot.sh stop-restart STATE   stops the fifth server only
#   dovecot.sh start-restart STATE  starts it again on the same port
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

cmd=${1:?start or stop}
dir=${2:?state folder}
envfile="$(dirname "$dir")/dovecot.env"

# The fixed users; tests that change mailboxes make fresh users of their own:
# any name in the fresh domain logs in with the fresh password at once, and
# users appended to the passwd-file are seen within a second.
users=(alice@example.test:alice-pass-1 bob@example.test:bob-pass-2 carol@example.test:carol-pass-3)
fresh_domain=fresh.example.test
fresh_password=fresh-pass-7

make_certs() {
  local ssl=$1
  mkdir -p "$ssl"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Quillmar Test CA" \
    -keyout "$ssl/ca.key" -out "$ssl/ca.crt" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$ssl/server.key" -out "$ssl/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$ssl/ext.cnf"
  openssl x509 -req -in "$ssl/server.csr" -CA "$ssl/ca.crt" -CAkey "$ssl/ca.key" -CAcreateserial \
    -days 30 -extfile "$ssl/ext.cnf" -out "$ssl/server.crt" 2>/dev/null
  chmod 644 "$ssl"/*.crt
  chmod 600 "$ssl"/*.key
}

# write_conf FILE NAME PLAIN_PORT TLS_PORT PROTOCOLS EXTRA_IMAP_SETTINGS [MAILBOXES]
# MAILBOXES "no": none of the special-use folders is configured or made.
write_conf() {
  local file=$1 name=$2 port=$3 tls_port=$4 protocols=$5 extra=$6 imap_service=""
  local boxes=""
  if [[ ${7:-yes} == yes ]]; then
    boxes=$(cat <<'BOXES'
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }
BOXES
)
  fi
  # Room for a thousand idling users on the main server: its imap processes
  # serve many connections each. The others keep a process per connection,
  # so that doveadm kick can end one user's session there.
  if [[ $name == main ]]; then
    imap_service=$'service imap {\n  service_count = 0\n  client_limit = 100\n  process_limit = 100\n}'
  fi
  mkdir -p "$tmp/$name/run" "$tmp/$name/state" "$tmp/$name/mail"
  chown nobody:nogroup "$tmp/$name/mail"
  cat >"$file" <<CONF
protocols = $protocols
listen = 127.0.0.1
base_dir = $tmp/$name/run
state_dir = $tmp/$name/state
instance_name = qm-$name
log_path = $tmp/$name/dovecot.log
ssl = yes
ssl_cert = <$tmp/ssl/server.crt
ssl_key = <$tmp/ssl/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
mail_uid = nobody
mail_gid = nogroup
mail_location = sdbox:~/mail

passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $tmp/users
}
passdb {
  driver = static
  args = password=$fresh_password
  username_filter = *@$fresh_domain
}
# A refused password must answer at once: the last passdb turns every miss
# into an immediate failure instead of the delayed one.
passdb {
  driver = static
  args = nopassword=y nodelay=yes
  result_success = return-fail
}
userdb {
  driver = passwd-file
  args = username_format=%u $tmp/users
  default_fields = home=$tmp/$name/mail/%u
}
# Whoever the passdbs let in and the file does not know: the fresh users.
userdb {
  driver = static
  args = home=$tmp/$name/mail/%u allow_all_users=yes
}

default_client_limit = 5000
$imap_service
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service imap-login {
  # Each login process proxies the TLS of many connections for their whole
  # life, instead of one process per connection.
  service_count = 0
  client_limit = 500
  process_min_avail = 2
  inet_listener imap {
    address = 127.0.0.1
    port = $port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $tls_port
    ssl = yes
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0666
  }
}
service pop3-login {
  inet_listener pop3 {
    port = 0
  }
  inet_listener pop3s {
    port = 0
  }
}
service submission-login {
  inet_listener submission {
    port = 0
  }
}

protocol imap {
  mail_max_userip_connections = 200
$extra
}

namespace inbox {
  inbox = yes
  separator = /
$boxes
}
CONF
}

# start_instance CONF PIDFILE PORT LOG
start_instance() {
  local conf=$1 pidfile=$2 port=$3 log=$4
  # A zone two hours east of UTC, so that INTERNALDATE carries an offset.
  TZ=QMT-2 dovecot -F -c "$conf" >>"$log.stdout" 2>&1 &
  echo $! >"$pidfile"
  if ! wait_for 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"; then
    echo "dovecot ($conf) did not start; its log:" >&2
    tail -n 30 "$log" "$log.stdout" >&2 || true
    exit 1
  fi
}

case $cmd in
start)
  "$0" stop "$dir" || true
  mkdir -p "$dir"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-dovecot.XXXXXX")
  chmod 755 "$tmp"
  echo "$tmp" >"$dir/tmpdir"

  make_certs "$tmp/ssl"
  : >"$tmp/users"
  for u in "${users[@]}"; do
    echo "${u%%:*}:{PLAIN}${u#*:}::::::" >>"$tmp/users"
  done
  chmod 644 "$tmp/users"

  port=$(free_port)
  tls_port=$(free_port)
  nomove_port=$(free_port)
  nomove_tls_port=$(free_port)
  while [[ $tls_port == "$port" ]]; do tls_port=$(free_port); done
  while [[ $nomove_port == "$port" || $nomove_port == "$tls_port" ]]; do nomove_port=$(free_port); done
  while [[ $nomove_tls_port == "$port" || $nomove_tls_port == "$tls_port" || $nomove_tls_port == "$nomove_port" ]]; do
    nomove_tls_port=$(free_port)
  done
  bare_port=$(free_port)
  bare_tls_port=$(free_port)
  while [[ " $port $tls_port $nomove_port $nomove_tls_port " == *" $bare_port "* ]]; do bare_port=$(free_port); done
  while [[ " $port $tls_port $nomove_port $nomove_tls_port $bare_port " == *" $bare_tls_port "* ]]; do
    bare_tls_port=$(free_port)
  done

  write_conf "$tmp/main.conf" main "$port" "$tls_port" "imap lmtp" ""
  start_instance "$tmp/main.conf" "$dir/main.pid" "$port" "$tmp/main/dovecot.log"

  # The second server announces what the first one does after login, less MOVE.
  caps=$(printf 'a1 LOGIN alice@example.test alice-pass-1\r\na2 LOGOUT\r\n' |
    timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; cat >&3; cat <&3" |
    tr -d '\r' | sed -n 's/^a1 OK \[CAPABILITY \(.*\)\] .*/\1/p')
  if [[ -z $caps ]]; then
    echo "could not read the capabilities of the main dovecot" >&2
    exit 1
  fi
  nomove_caps=$(tr ' ' '\n' <<<"$caps" | grep -vx MOVE | tr '\n' ' ' | sed 's/ $//')
  write_conf "$tmp/nomove.conf" nomove "$nomove_port" "$nomove_tls_port" "imap" \
    "  imap_capability = $nomove_caps"
  start_instance "$tmp/nomove.conf" "$dir/nomove.pid" "$nomove_port" "$tmp/nomove/dovecot.log"
  bare_caps=$(tr ' ' '\n' <<<"$caps" | grep -vx -e MOVE -e UIDPLUS -e UNSELECT | tr '\n' ' ' | sed 's/ $//')
  write_conf "$tmp/bare.conf" bare "$bare_port" "$bare_tls_port" "imap" \
    "  imap_capability = $bare_caps" no
  start_instance "$tmp/bare.conf" "$dir/bare.pid" "$bare_port" "$tmp/bare/dovecot.log"

  taken=" $port $tls_port $nomove_port $nomove_tls_port $bare_port $bare_tls_port "
  next_port() {
    local p
    p=$(free_port)
    while [[ $taken == *" $p "* ]]; do p=$(free_port); done
    echo "$p"
  }
  noidle_port=$(next_port)
  taken+="$noidle_port "
  noidle_tls_port=$(next_port)
  taken+="$noidle_tls_port "
  restart_port=$(next_port)
  taken+="$restart_port "
  restart_tls_port=$(next_port)
  noidle_caps=$(tr ' ' '\n' <<<"$caps" | grep -vx IDLE | tr '\n' ' ' | sed 's/ $//')
  write_conf "$tmp/noidle.conf" noidle "$noidle_port" "$noidle_tls_port" "imap" \
    "  imap_capability = $noidle_caps"
  start_instance "$tmp/noidle.conf" "$dir/noidle.pid" "$noidle_port" "$tmp/noidle/dovecot.log"
  write_conf "$tmp/restart.conf" restart "$restart_port" "$restart_tls_port" "imap" ""
  start_instance "$tmp/restart.conf" "$dir/restart.pid" "$restart_port" "$tmp/restart/dovecot.log"
  echo "$restart_port" >"$dir/restart.port"

  pairs=""
  for u in "${users[@]}"; do pairs+="$u "; done
  cat >"$envfile" <<ENV
DOVECOT_HOST=127.0.0.1
DOVECOT_PORT=$port
DOVECOT_TLS_PORT=$tls_port
DOVECOT_NOMOVE_PORT=$nomove_port
DOVECOT_CA_FILE=$tmp/ssl/ca.crt
DOVECOT_CONF=$tmp/main.conf
DOVECOT_NOMOVE_CONF=$tmp/nomove.conf
DOVECOT_NOIDLE_PORT=$noidle_port
DOVECOT_NOIDLE_CONF=$tmp/noidle.conf
DOVECOT_RESTART_PORT=$restart_port
DOVECOT_RESTART_CONF=$tmp/restart.conf
DOVECOT_BARE_PORT=$bare_port
DOVECOT_BARE_CONF=$tmp/bare.conf
DOVECOT_LMTP_SOCKET=$tmp/main/run/lmtp
DOVECOT_USERS="${pairs% }"
DOVECOT_USERS_FILE=$tmp/users
DOVECOT_FRESH_DOMAIN=$fresh_domain
DOVECOT_FRESH_PASSWORD=$fresh_password
ENV
  echo "dovecot ready on 127.0.0.1:$port (TLS $tls_port, without MOVE $nomove_port, bare $bare_port)"
  ;;
stop-restart)
  stop_pid "$dir/restart.pid"
  # A login process that outlives its master keeps the listening socket open:
  # connections would then be taken and never greeted instead of refused.
  port=$(cat "$dir/restart.port")
  if ! wait_for 5 nothing_listens_on "$port"; then
    for pid in $(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
      kill -9 "$pid" 2>/dev/null || true
    done
    if ! wait_for 5 nothing_listens_on "$port"; then
      echo "the restart dovecot still listens on $port" >&2
      exit 1
    fi
  fi
  ;;
start-restart)
  tmp=$(cat "$dir/tmpdir")
  start_instance "$tmp/restart.conf" "$dir/restart.pid" "$(cat "$dir/restart.port")" "$tmp/restart/dovecot.log"
  ;;
stop)
  # All shut down at the same time; stop_pid then waits for each.
  for f in "$dir/main.pid" "$dir/nomove.pid" "$dir/bare.pid" "$dir/noidle.pid" "$dir/restart.pid"; do
    [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null || true
  done
  stop_pid "$dir/main.pid"
  stop_pid "$dir/nomove.pid"
  stop_pid "$dir/bare.pid"
  stop_pid "$dir/noidle.pid"
  stop_pid "$dir/restart.pid"
  if [[ -f $dir/tmpdir ]]; then rm -rf "$(cat "$dir/tmpdir")"; fi
  rm -rf "$dir" "$envfile"
  ;;
*)
  echo "usage: $0 start|stop|stop-restart|start-restart DIR" >&2
  exit 2
  ;;
esac
