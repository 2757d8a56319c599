#!/bin/bash
# Builds, then runs the plugin through its whole lifecycle in the host:
# create, initialise, main, network down and up, stop, destroy.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
"$ROOT/tools/setup.sh" "$BUILD"

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$ROOT/cmake/wine-prefix.sh" start "$WINEPREFIX"
trap '"$ROOT/cmake/wine-prefix.sh" stop "$WINEPREFIX"' EXIT

{ sleep 2; echo "network 0"; sleep 1; echo "network 1"; sleep 2; echo stop; } |
  wine "$BUILD/bin/tessaline-host.exe" --namespace default
