#!/bin/sh
# wine-prefix.sh start|stop PREFIX
# Start: a persistent wineserver for the test run and an initialised prefix.
# Stop: ends that wineserver only (other prefixes are left alone).
set -e
action=$1
WINEPREFIX=$2
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  start)
    mkdir -p "$WINEPREFIX"
    # An already running server for this prefix is fine.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot -i </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *) echo "usage: $0 start|stop PREFIX" >&2; exit 2 ;;
esac
