#!/bin/bash
# Builds everything from nothing and runs every test (the soak label aside)
# on both Windows implementations the project is tested on: the host's
# Wine 8 (Debian 12) and Wine 10 (Debian 13) in a root file system of its own
# (tools/wine10.sh). The build is made once, on the host, and both run it.
# Runs tools/lint.sh after the build, and the native fuzz harnesses (tools/fuzz.sh
# --suite) beside the suites. Ends with the lint result, each platform's CTest
# summary and the fuzz harnesses'; fails when any of them fails.
#
# Usage: tools/run-tests.sh [--platform wine8|wine10|both] [BUILD_DIR] [-- CTEST_ARGS...]
#   CTEST_ARGS  default: -LE soak --output-on-failure
# KIVO_TEST_JOBS sets CTest's parallel level (default: the number of CPUs).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PLATFORM=both
if [ "${1:-}" = "--platform" ]; then PLATFORM=${2:?}; shift 2; fi
case "$PLATFORM" in wine8|wine10|both) ;; *) echo "usage: $0 [--platform wine8|wine10|both] [BUILD_DIR] [-- CTEST_ARGS...]" >&2; exit 2 ;; esac
BUILD="$ROOT/build"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then BUILD="$1"; shift; fi
[ "${1:-}" = "--" ] && shift
CTEST_ARGS=("$@")
[ ${#CTEST_ARGS[@]} -eq 0 ] && CTEST_ARGS=(-LE soak --output-on-failure)
CTEST_ARGS=(-j"${KIVO_TEST_JOBS:-$(nproc)}" "${CTEST_ARGS[@]}")
mkdir -p "$BUILD"
BUILD="$(cd "$BUILD" && pwd)"

prepare_pid=""
if [ "$PLATFORM" != wine8 ]; then
  KIVO_EXTRA_PACKAGES=debootstrap "$ROOT/tools/setup.sh" --packages-only
  # The Debian 13 root is made (or checked) while the host builds: it is
  # mostly downloading.
  mkdir -p "$BUILD/wine10"
  "$ROOT/tools/wine10.sh" --prepare >"$BUILD/wine10/prepare.log" 2>&1 &
  prepare_pid=$!
fi
"$ROOT/tools/setup.sh" "$BUILD"
# Lint first (about a second); a finding fails the run, but the suites still
# run so one run shows everything.
lint_rc=0
"$ROOT/tools/lint.sh" || lint_rc=$?
# The native fuzz harnesses (clang, ASan, UBSan, libFuzzer): each over its
# corpus, then a few seconds of fuzzing; built and run beside the suites.
"$ROOT/tools/fuzz.sh" --suite "$BUILD" >"$BUILD/fuzz-native.log" 2>&1 &
fuzz_pid=$!

# Both suites run at the same time: most of their time is spent waiting on
# Wine, servers and the plugin's own delays, so on two cores the pair takes
# about as long as one (measured: 87 s together, 90 s + 84 s one after the
# other). Each platform has its own Wine prefix and CTest folder.
start=$SECONDS
wine10_pid=""
if [ -n "$prepare_pid" ]; then
  if ! wait "$prepare_pid"; then
    cat "$BUILD/wine10/prepare.log" >&2
    echo "The Debian 13 root could not be made (log above)." >&2
    exit 1
  fi
  echo "Debian 13 root ready after $((SECONDS - start)) s of waiting"
  if [ "$PLATFORM" = both ]; then
    # A process group of its own, so an interrupted run ends it too (a
    # script's background jobs otherwise ignore Ctrl+C).
    set -m
    "$ROOT/tools/wine10.sh" "$BUILD" -- "${CTEST_ARGS[@]}" >"$BUILD/wine10/ctest.log" 2>&1 &
    wine10_pid=$!
    set +m
  fi
fi
# An interrupted run ends the Wine 10 suite's process group and stops the
# host prefix's persistent wineserver, which only the suite's last fixture
# would have stopped.
interrupted=0
on_exit() {
  [ -z "$wine10_pid" ] || kill -TERM -- "-$wine10_pid" 2>/dev/null || true
  if [ "$interrupted" = 1 ] && [ "$PLATFORM" != wine10 ]; then
    WINEPREFIX="$BUILD/wineprefix" wineserver -k 2>/dev/null || true
  fi
}
trap on_exit EXIT
trap 'interrupted=1; exit 130' INT TERM
results=("Lint:                     exit $lint_rc")
status=0
[ "$lint_rc" = 0 ] || status=1
if [ "$PLATFORM" != wine10 ]; then
  echo "=== Wine 8 ($(wine --version)), host"
  if (cd "$BUILD" && ctest "${CTEST_ARGS[@]}"); then rc=0; else rc=$?; status=1; fi
  results+=("Wine 8 (host):            exit $rc after $((SECONDS - start)) s")
fi
if [ "$PLATFORM" != wine8 ]; then
  echo "=== Wine 10, Debian 13 root"
  if [ -n "$wine10_pid" ]; then
    if wait "$wine10_pid"; then rc=0; else rc=$?; status=1; fi
    wine10_pid=""
    cat "$BUILD/wine10/ctest.log"
  elif "$ROOT/tools/wine10.sh" "$BUILD" -- "${CTEST_ARGS[@]}"; then rc=0; else rc=$?; status=1; fi
  results+=("Wine 10 (Debian 13 root): exit $rc after $((SECONDS - start)) s")
fi
echo "=== Native fuzz harnesses"
if wait "$fuzz_pid"; then rc=0; else rc=$?; status=1; fi
tail -n 25 "$BUILD/fuzz-native.log"
results+=("Fuzz (native, clang):     exit $rc")
# Two more clean builds of the shipped images, in folders of their own, must
# give the same bytes. After the suites, so that they do not compete with them
# (measured beside the suites on a loaded machine: 306 s, and a suite's
# waits ran out).
if [ "${KIVO_SKIP_REPRODUCIBILITY:-0}" != 1 ]; then
  repro_start=$SECONDS
  if "$ROOT/tools/reproducible_build_test.sh" "$ROOT" "$BUILD/reproducibility" "$(cat "$BUILD/source-date-epoch.txt")"; then
    rc=0; else rc=$?; status=1; fi
  results+=("Reproducible build:       exit $rc after $((SECONDS - repro_start)) s")
fi
printf '%s\n' "${results[@]}"
exit $status
