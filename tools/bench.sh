#!/bin/bash
# Runs every benchmark in one go under Wine and prints one table: each
# figure, its peer or limit, the ratio and the target.
# Usage: tools/bench.sh [--no-build]
# KIVO_BENCH_SOAK_MINUTES sets the length of the short soak (default 2).
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
[ "${1:-}" = "--no-build" ] || "$ROOT/tools/setup.sh" "$BUILD" || exit 1

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export KIVO_BIN_DIR="$BUILD/bin" KIVO_SOURCE_DIR="$ROOT" KIVO_BUILD_DIR="$BUILD"
"$ROOT/cmake/wine-prefix.sh" start "$WINEPREFIX"
trap '"$ROOT/cmake/wine-prefix.sh" stop "$WINEPREFIX"' EXIT
# Let the prefix's start-up processes settle so they do not weigh on the first figures.
sleep 5

# Today's build for the release rows: the last commit before the release
# configuration (KIVO_BENCH_BASELINE names another), built once beside.
BASELINE="$BUILD/bench-baseline"
if [ ! -e "$BASELINE/build/bin/tessaline_kivo_plugin.dll" ]; then
  rm -rf "$BASELINE" && mkdir -p "$BASELINE/src"
  git -C "$ROOT" archive "${KIVO_BENCH_BASELINE:-2355f56}" | tar -x -C "$BASELINE/src"
  cmake -S "$BASELINE/src" -B "$BASELINE/build" -DCMAKE_TOOLCHAIN_FILE="$BASELINE/src/cmake/toolchain-mingw32.cmake" >/dev/null &&
    cmake --build "$BASELINE/build" -j"$(nproc)" >"$BASELINE/build.log" 2>&1 || echo "today's build failed: $BASELINE/build.log" >&2
fi

WINE_RUN="$ROOT/cmake/wine-run.sh"
# The Python benches import the suites' harness (testsupport/kivo_e2e.py).
export PYTHONPATH="$ROOT/testsupport"

# The machine's state, printed beside the table so that runs on different
# machines can be compared: the load average, and one Wine server round trip
# now, with the probe and this prefix's wineserver on one CPU and unpinned.
round_trip() { "$@" "$BUILD/bin/logging_bench.exe" roundtrip 2>/dev/null | tr -d '\r' | sed -n 's/^ROUNDTRIP|//p'; }
# The server of this prefix works in a folder named after the prefix's device
# and inode (in hexadecimal, "server-fe00-522485"), wherever its tmp folder is.
this_wineserver() {
  local name pid
  name="server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
  for pid in $(pgrep '^wineserver'); do
    [ "$(basename "$(readlink "/proc/$pid/cwd")")" = "$name" ] && echo "$pid" && return
  done
}
LOAD_AVERAGE=$(cut -d' ' -f1-3 /proc/loadavg)
ROUND_TRIP_UNPINNED=$(round_trip "$WINE_RUN")
ROUND_TRIP_PINNED="not measured (this prefix's wineserver not found)"
SERVER_PID=$(this_wineserver)
if [ -n "$SERVER_PID" ]; then
  server_cpus=$(taskset -p -c "$SERVER_PID" | sed 's/.*: //')
  taskset -p -c 0 "$SERVER_PID" >/dev/null
  ROUND_TRIP_PINNED=$(round_trip taskset -c 0 "$WINE_RUN")
  taskset -p -c "$server_cpus" "$SERVER_PID" >/dev/null
fi
SOAK_MINUTES="${KIVO_BENCH_SOAK_MINUTES:-2}"
# Each benchmark prints lines "BENCH|figure|value|unit|peer|peer value|ratio|target".
# Entries: the program that must exist, then the command.
BENCHES=(
  "$BUILD/bin/tasks_bench.exe|$WINE_RUN $BUILD/bin/tasks_bench.exe"
  "$BUILD/bin/logging_bench.exe|$WINE_RUN $BUILD/bin/logging_bench.exe"
  "$BUILD/bin/devicedata_bench.exe|$WINE_RUN $BUILD/bin/devicedata_bench.exe"
  "$BUILD/bin/http_bench.exe|$ROOT/http/run_bench.sh $BUILD"
  "$BUILD/bin/tessaline_kivo_plugin.dll|$ROOT/registration/run_registration_bench.sh"
  "$BASELINE/build/bin/tessaline_kivo_plugin.dll|/usr/bin/python3 $ROOT/tools/release_bench.py $ROOT $BUILD $BASELINE/src $BASELINE/build"
  "$BUILD/bin/kivo-proc-stats.exe|/usr/bin/python3 $ROOT/e2e/soak_test.py $BUILD/bin $ROOT --minutes $SOAK_MINUTES"
)

results=$(mktemp)
for entry in "${BENCHES[@]}"; do
  program=${entry%%|*}
  command=${entry#*|}
  if [ ! -e "$program" ]; then
    echo "skipped (not built): $program" >&2
    continue
  fi
  echo "running: $command" >&2
  (cd "$BUILD" && $command) 2>&1 | tr -d '\r' | grep '^BENCH|' >>"$results" || echo "no figures from: $command" >&2
done

# Rows whose target is only information go to a second table under the first.
table() {
  echo "| Figure | Value | Peer or limit | Peer value | Ratio | Target |"
  echo "|---|---|---|---|---|---|"
  while IFS='|' read -r _ figure value unit peer peerValue ratio target; do
    case "$target" in
      *information*) [ "$1" = info ] || continue ;;
      *) [ "$1" = main ] || continue ;;
    esac
    echo "| $figure | $value $unit | $peer | $peerValue $unit | $ratio | $target |"
  done <"$results"
}

echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(wine --version)"
echo "Load average at the start: $LOAD_AVERAGE; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Wine server round trip at the start: $ROUND_TRIP_PINNED with the program and the server on one CPU, $ROUND_TRIP_UNPINNED unpinned"
echo
table main
echo
echo "For information:"
echo
table info
rm -f "$results"
