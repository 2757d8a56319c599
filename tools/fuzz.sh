#!/bin/bash
# The fuzz harnesses (fuzz/*_fuzz.cpp; corpora in fuzz/corpus/NAME).
#
# Usage: tools/fuzz.sh NAME SECONDS [--keep]   one harness for SECONDS
#        tools/fuzz.sh --suite [BUILD_DIR]      the native build's CTest label "fuzz"
#        tools/fuzz.sh --list                   the harnesses and where each runs
#
# A native harness (clang 14, -m32, libFuzzer, ASan, UBSan; built in
# BUILD_DIR/fuzz-native) grows a working corpus in
# BUILD_DIR/fuzz-native/corpus/NAME, seeded from the tree's; --keep then
# merges what reaches new edges back into fuzz/corpus/NAME (libFuzzer's
# -merge=1 without hit counts, so the tree keeps a small set). A harness that
# needs Windows calls runs as
# its MinGW replay under Wine, with full heap checking, mutating the tree's
# corpus at random for SECONDS (not coverage-guided; it grows nothing); an
# input that fails is left in BUILD_DIR/fuzz-failure-*. Full checking keeps
# Wine's trace of every heap call, some MB a second, and runs ~400 inputs a
# second: for long runs KIVO_FUZZ_HEAP_CHECK=light checks each block as it is
# freed (~300 times as many), =off none. KIVO_FUZZ_WINEPREFIX: a prefix of its own.
# fuzz/make_seeds.py rewrites the seeds from the project's own test cases.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
NATIVE_HARNESSES=$(sed -n 's/^ *"\([a-z_]*\):.*/\1/p' "$ROOT/fuzz/harnesses.cmake")

native_build() {
  local dir=$1
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$dir" -DKIVO_NATIVE_FUZZ=ON >/dev/null
  fi
  cmake --build "$dir" -j"$(nproc)" >/dev/null
}

case "${1:-}" in
  --list)
    for name in $NATIVE_HARNESSES; do echo "$name: native (libFuzzer) and MinGW replay"; done
    sed -n 's/^kivo_add_fuzz_replay(\([a-z_]*\).*/\1/p' "$ROOT/fuzz/CMakeLists.txt" | while read -r name; do
      grep -qx "$name" <<<"$NATIVE_HARNESSES" || echo "$name: MinGW replay under Wine"
    done
    exit 0 ;;
  --suite)
    BUILD="${2:-$BUILD}"
    native_build "$BUILD/fuzz-native"
    cd "$BUILD/fuzz-native" && exec ctest -L fuzz -j"$(nproc)" --output-on-failure ;;
  ""|-*) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac

NAME=$1
SECONDS_TO_RUN=${2:?seconds}
KEEP=${3:-}
if grep -qx "$NAME" <<<"$NATIVE_HARNESSES"; then
  native_build "$BUILD/fuzz-native"
  work="$BUILD/fuzz-native/corpus/$NAME"
  mkdir -p "$work" "$BUILD/fuzz-native/artifacts"
  cd "$BUILD/fuzz-native"
  "./${NAME}_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix=artifacts/ "$work" "$ROOT/fuzz/corpus/$NAME"
  if [ "$KEEP" = --keep ]; then
    # Inputs that reach new edges only (not new hit counts), so the tree's corpus stays small.
    "./${NAME}_fuzz" -merge=1 -use_counters=0 "$ROOT/fuzz/corpus/$NAME" "$work"
  fi
else
  [ -x "$BUILD/bin/${NAME}_replay.exe" ] || "$ROOT/tools/setup.sh" "$BUILD"
  # A prefix of its own: the suites' persistent server is left alone. Runs of
  # two harnesses at once each need one (KIVO_FUZZ_WINEPREFIX): the first to
  # end stops its prefix's server under the other.
  export WINEPREFIX="${KIVO_FUZZ_WINEPREFIX:-$BUILD/fuzz-wineprefix}" WINEDEBUG=-all
  cd "$BUILD"
  "$ROOT/cmake/wine-prefix.sh" start "$WINEPREFIX" >/dev/null
  trap '"$ROOT/cmake/wine-prefix.sh" stop "$WINEPREFIX" >/dev/null' EXIT
  case "${KIVO_FUZZ_HEAP_CHECK:-full}" in
    full) heap_check=(python3 "$ROOT/cmake/wine_heap_check.py") ;;
    light) heap_check=(python3 "$ROOT/cmake/wine_heap_check.py" --light) ;;
    *) heap_check=() ;;
  esac
  "${heap_check[@]}" "$ROOT/cmake/wine-run.sh" "bin/${NAME}_replay.exe" \
    --mutate "$SECONDS_TO_RUN" "$RANDOM" "$ROOT/fuzz/corpus/$NAME"
fi
