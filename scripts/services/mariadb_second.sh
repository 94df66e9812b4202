#!/usr/bin/env bash
# A second private MariaDB server, in a time zone of its own, for the tests
# that move data between two servers. Same commands as mariadb.sh.
MARIADB_SERVER_ZONE=${MARIADB_SERVER_ZONE:-+05:30} exec "$(cd "$(dirname "$0")" && pwd)/mariadb.sh" "$@"
