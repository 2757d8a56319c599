#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix.
# KIVO_WINEPREFIX is set by CTest; outside CTest the prefix beside the
# current build directory is used.
: "${WINEPREFIX:=${KIVO_WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# Without winedbg a crash ends the program with the exception code as its exit
# status; winedbg's automatic backtrace ends it with 0, which CTest takes for a
# pass.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};winedbg.exe=d"
exec wine "$@"
