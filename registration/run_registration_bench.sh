#!/bin/sh
# Runs the registration bench (tools/bench.sh calls this). Uses WINEPREFIX,
# KIVO_BIN_DIR and KIVO_SOURCE_DIR from the caller, or the default build.
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
: "${KIVO_BIN_DIR:=$root/build/bin}"
: "${KIVO_SOURCE_DIR:=$root}"
: "${WINEPREFIX:=$(dirname "$KIVO_BIN_DIR")/wineprefix}"
export WINEPREFIX WINEDEBUG=-all
exec /usr/bin/python3 "$here/kivo_bench.py" "$KIVO_BIN_DIR" "$KIVO_SOURCE_DIR"
