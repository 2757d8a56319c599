#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix.
# KIVO_WINEPREFIX is set by CTest; outside CTest the prefix beside the
# current build directory is used.
: "${WINEPREFIX:=${KIVO_WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
