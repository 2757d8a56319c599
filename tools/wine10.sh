#!/bin/bash
# Runs a build's CTest suite under a second Windows implementation: Wine 10
# of Debian 13 (trixie), in a root file system of its own. The build itself is
# the host's (Debian 12's MinGW); only the Wine that runs it changes.
#
# Usage: tools/wine10.sh [--prepare] [BUILD_DIR] [-- CTEST_ARGS...]
#   --prepare   make (or check) the root file system and stop
#   CTEST_ARGS  default: -LE soak --output-on-failure
#
# The root is made once with debootstrap and reused while the package list
# below is unchanged (a stamp file in the root holds it). It lives in
# $KIVO_WINE10_CACHE (default ~/.cache/kivo-wine10), outside the tree, so a
# `git clean` or `rm -rf build` never walks into it.
#
# Everything is mounted in a private mount namespace (unshare -m), so the
# mounts vanish with the namespace whatever way the run ends; the trap only
# makes that explicit. Inside the root:
#   - the root is a mount point of its own (rbind onto itself), which the
#     tests' own `unshare -m` needs: in a plain chroot it fails with "cannot
#     change root filesystem propagation";
#   - the source tree and the build tree sit at the same paths as on the host
#     (CTest files hold absolute paths);
#   - BUILD/wineprefix and BUILD/Testing are this platform's own folders
#     (BUILD/wine10/...), so the Wine 8 run in the same tree can go on at the
#     same time; BUILD/test-certs stays shared (one CA per prefix is all Wine
#     asks, and its maker takes a lock);
#   - /tmp is a fresh tmpfs and XDG_RUNTIME_DIR a private folder in it.
# Needs root (debootstrap, mount, chroot).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
prepare_only=0
if [ "${1:-}" = "--prepare" ]; then prepare_only=1; shift; fi
BUILD="$ROOT/build"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then BUILD="$1"; shift; fi
[ "${1:-}" = "--" ] && shift
CTEST_ARGS=("$@")
[ ${#CTEST_ARGS[@]} -eq 0 ] && CTEST_ARGS=(-LE soak --output-on-failure)

SUITE=trixie
MIRROR=http://deb.debian.org/debian
# What the tests call inside the root: Wine itself, the Python stand-ins and
# scripts, openssl for the test certificates, ca-certificates for the bundle
# the TLS tests replace, cmake for ctest, the MinGW binutils for the export
# check, util-linux and mount for the private namespaces of the TLS tests,
# nginx for the suite that puts a real server in front of the stand-in
# service (it starts nginx itself, so nginx must be in the root).
PACKAGES=(wine wine32:i386 wine64 python3 openssl ca-certificates cmake binutils-mingw-w64-i686
          util-linux mount nginx-light)
CACHE="${KIVO_WINE10_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivo-wine10}"
RFS="$CACHE/root"
STAMP_NAME=.kivo-root-packages
stamp_text() { printf '%s %s\n%s\n' "$SUITE" "$MIRROR" "${PACKAGES[*]}"; }

[ "$(id -u)" -eq 0 ] || { echo "wine10.sh: needs root (debootstrap, mount, chroot)" >&2; exit 2; }

# Runs "$@" with /proc, /dev and /sys of the host mounted in root $1, in a
# private mount namespace.
in_root_namespace() {
  local rfs=$1; shift
  unshare -m --propagation private /bin/bash -euo pipefail -c '
    rfs=$1; shift
    mount --rbind "$rfs" "$rfs" && mount --make-rprivate "$rfs"
    mount -t proc proc "$rfs/proc"
    mount --rbind /dev "$rfs/dev" && mount --make-rslave "$rfs/dev"
    mount -t sysfs sysfs "$rfs/sys"
    "$@"' in_root_namespace "$rfs" "$@"
}

make_root() {
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.lock"
  flock 9
  if [ -f "$RFS/$STAMP_NAME" ] && [ "$(cat "$RFS/$STAMP_NAME")" = "$(stamp_text)" ]; then
    exec 9>&-
    return 0
  fi
  command -v debootstrap >/dev/null || {
    echo "Installing: debootstrap"
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
  }
  echo "Making the $SUITE root in $RFS"
  local fresh="$CACHE/root.new"
  rm -rf --one-file-system "$fresh"
  debootstrap --variant=minbase "$SUITE" "$fresh" "$MIRROR"
  in_root_namespace "$fresh" chroot "$fresh" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive /bin/sh -ec "
      dpkg --add-architecture i386
      apt-get update -q
      apt-get install -y -q --no-install-recommends ${PACKAGES[*]}
      apt-get clean"
  stamp_text >"$fresh/$STAMP_NAME"
  rm -rf --one-file-system "$RFS"
  mv "$fresh" "$RFS"
  exec 9>&-
}

make_root
[ "$prepare_only" -eq 1 ] && exit 0

[ -f "$BUILD/CTestTestfile.cmake" ] || { echo "wine10.sh: no configured build in $BUILD" >&2; exit 2; }
BUILD="$(cd "$BUILD" && pwd)"
mkdir -p "$BUILD/wine10/wineprefix" "$BUILD/wine10/Testing" "$BUILD/wineprefix" "$BUILD/Testing"

run_inside() {
  local rfs=$1 root=$2 build=$3; shift 3
  # An interrupted run leaves the prefix's persistent wineserver (and Wine's
  # services with it) behind; it is stopped before the mounts go. The
  # paths are expanded now: the locals are gone when the trap runs.
  # shellcheck disable=SC2064
  trap "chroot '$rfs' /usr/bin/env WINEPREFIX='$build/wineprefix' /usr/bin/wineserver -k 2>/dev/null || true
        umount -R '$rfs' 2>/dev/null || true" EXIT
  # /tmp first: a tree that lives under /tmp is bound into the fresh one.
  mount -t tmpfs -o mode=1777 tmpfs "$rfs/tmp"
  mkdir -m 700 "$rfs/tmp/xdg-runtime"
  mkdir -p "$rfs$root" "$rfs$build"
  mount --bind "$root" "$rfs$root"
  case "$build/" in "$root"/*) ;; *) mount --bind "$build" "$rfs$build" ;; esac
  mount --bind "$build/wine10/wineprefix" "$rfs$build/wineprefix"
  mount --bind "$build/wine10/Testing" "$rfs$build/Testing"
  local ctest_args
  printf -v ctest_args '%q ' "$@"
  chroot "$rfs" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
    XDG_RUNTIME_DIR=/tmp/xdg-runtime /bin/sh -c "echo \"Wine under test: \$(wine --version)\"; cd '$build' && exec ctest $ctest_args"
}
export -f run_inside
in_root_namespace "$RFS" run_inside "$RFS" "$ROOT" "$BUILD" "${CTEST_ARGS[@]}"
