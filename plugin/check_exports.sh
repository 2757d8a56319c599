#!/bin/sh
# The plugin DLL exports exactly one name, the decorated stdcall entry.
set -e
exports=$(i686-w64-mingw32-objdump -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s+\[' || true)
echo "$exports"
count=$(printf '%s\n' "$exports" | grep -c '\[' || true)
[ "$count" -eq 1 ] || { echo "expected exactly one export, found $count"; exit 1; }
printf '%s\n' "$exports" | grep -q ' _HosterPluginCreateContext@8$' || { echo "missing _HosterPluginCreateContext@8"; exit 1; }
