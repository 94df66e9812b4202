#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing. Usage: install-deps.sh [build|test]
set -euo pipefail
mode=${1:-build}

build_pkgs=(g++ cmake ninja-build pkg-config ccache
  libsqlite3-dev libmariadb-dev libre2-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libhowardhinnant-date-dev tzdata libetpan-dev libgmime-3.0-dev
  libboost1.81-dev libboost-url1.81-dev libjwt-dev libgumbo-dev python3
  libical-dev unicode-cldr-core libwebkit2gtk-4.1-dev libnotify-dev libidn2-dev libzip-dev zlib1g-dev libdeflate-dev
  fonts-noto-color-emoji)  # the pages' emoji (the star), for the desktop window and the test browser
test_pkgs=(googletest libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client python3 python3-cryptography python3-icalendar sqlite3
  dovecot-imapd dovecot-lmtpd openssl chromium nginx-light wrk
  xvfb xauth clang clang-format libfuzzer-14-dev libclang-rt-14-dev)
# The test SMTP server.
test_pkgs+=(python3-aiosmtpd)
# The reference of bench_notmuch: Debian's libnotmuch over the same mail.
test_pkgs+=(libnotmuch-dev)
# The replicated database of the cluster test: three Galera nodes (rsync for
# their state transfers) behind a TCP balancer.
test_pkgs+=(galera-4 rsync haproxy)

pkgs=("${build_pkgs[@]}")
[[ $mode == test ]] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The browser files are built with node and npm; a node installed from
# elsewhere (its own npm included) is left alone.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
