#!/bin/sh
# Turns a fault offset in a shipped image (as Windows Error Reporting and the
# event log give it: "Fault offset: 0x00040f40") into function, file and
# line, with the symbols kept beside the image (IMAGE.debug).
# Usage: tools/resolve-crash.sh OFFSET [IMAGE]   (default: build/bin/tessaline_kivo_plugin.dll)
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
offset=${1:?usage: $0 OFFSET [IMAGE]}
image=${2:-$ROOT/build/bin/tessaline_kivo_plugin.dll}
symbols="$image.debug"
[ -f "$symbols" ] || { echo "no symbols beside the image: $symbols" >&2; exit 1; }
# The symbols are linked at the image's preferred base; the offset is from
# wherever the loader put it.
base=$(i686-w64-mingw32-objdump -p "$image" | awk '$1 == "ImageBase" { print $2 }')
address=$(printf '0x%x' $((0x$base + offset)))
i686-w64-mingw32-addr2line -e "$symbols" -f -i -p "$address" | sed 's/^_*Z/_Z/' | c++filt
