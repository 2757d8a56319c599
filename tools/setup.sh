#!/bin/bash
# Installs what is missing on a Debian 12 machine, then configures and builds.
# Usage: tools/setup.sh [--packages-only] [BUILD_DIR]   (default: build)
#   --packages-only   installs what is missing and stops
# KIVO_EXTRA_PACKAGES (space-separated) names further host packages to install.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PACKAGES_ONLY=0
if [ "${1:-}" = "--packages-only" ]; then PACKAGES_ONLY=1; shift; fi
BUILD="${1:-$ROOT/build}"

PACKAGES=(cmake make g++-mingw-w64-i686 wine wine32:i386 wine64 nlohmann-json3-dev googletest
          libspdlog-dev libfmt-dev openssl python3 binutils-mingw-w64-i686 tinyproxy
          clang-format shellcheck pyflakes3 nginx-light
          # the native fuzz build: clang 14, 32-bit like the DLL, its sanitizer and libFuzzer runtimes
          clang-14 libclang-rt-14-dev libc6-dev-i386 lib32gcc-12-dev lib32stdc++-12-dev)
read -ra extra_packages <<<"${KIVO_EXTRA_PACKAGES:-}"
PACKAGES+=("${extra_packages[@]}")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
[ "$PACKAGES_ONLY" = 1 ] && exit 0

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
