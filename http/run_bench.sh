#!/bin/sh
# run_bench.sh [BUILD_DIR]
# Runs http_bench.exe under Wine against the local test server and prints its
# BENCH lines. Build first: cmake --build BUILD_DIR --target http_bench
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}" WINEDEBUG=-all
exec /usr/bin/python3 "$here/../testsupport/http_test_server.py" -- \
    "$here/../cmake/wine-run.sh" "$build/bin/http_bench.exe"
