#!/bin/sh
# run_bench.sh [BUILD_DIR]
# Runs http_bench.exe under Wine against the local test server's HTTPS
# listener (in the test CA's mount namespace) and prints its BENCH lines.
# Build first: cmake --build BUILD_DIR --target http_bench
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}" WINEDEBUG=-all
exec /bin/sh "$here/../testsupport/tls_test_env.sh" -- \
    /usr/bin/python3 "$here/../testsupport/http_test_server.py" \
    --tls TLS '$KIVO_TEST_CERT_DIR/server.pem' '$KIVO_TEST_CERT_DIR/server.key' -- \
    "$here/../cmake/wine-run.sh" "$build/bin/http_bench.exe"
