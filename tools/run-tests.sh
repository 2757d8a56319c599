#!/bin/bash
# Builds everything from nothing and runs every test under Wine (the soak
# label aside); ends with CTest's summary.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
"$ROOT/tools/setup.sh" "$BUILD"
cd "$BUILD"
ctest -j"$(nproc)" --output-on-failure -LE soak
