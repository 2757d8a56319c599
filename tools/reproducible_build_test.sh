#!/bin/bash
# Two clean builds of the same sources, in two folders of different names and
# depths, must give the same bytes: the shipped images and their symbols.
# Usage: tools/reproducible_build_test.sh SOURCE_DIR WORK_DIR SOURCE_DATE_EPOCH
# tools/run-tests.sh runs it after the suites.
set -euo pipefail
source_dir=$1 work=$2 epoch=${3:-1}
shipped=(tessaline_kivo_plugin.dll tessaline-host.exe kivo-check.exe kivo-device-data.exe kivo-fleet-sim.exe)
targets=(tessaline_kivo_plugin tessaline-host kivo-check kivo-device-data kivo-fleet-sim)
rm -rf "$work"
folders=("$work/a" "$work/second/copy")
build() {
  local folder=$1
  mkdir -p "$folder/src"
  tar -C "$source_dir" --exclude='./build*' --exclude=./.git -c . | tar -C "$folder/src" -x
  SOURCE_DATE_EPOCH=$epoch cmake -S "$folder/src" -B "$folder/build" \
    -DCMAKE_TOOLCHAIN_FILE="$folder/src/cmake/toolchain-mingw32.cmake" >"$folder/configure.log"
  cmake --build "$folder/build" -j"$(nproc)" --target "${targets[@]}" >"$folder/build.log" 2>&1 ||
    { tail -20 "$folder/build.log"; return 1; }
}
start=$SECONDS
pids=()
for folder in "${folders[@]}"; do build "$folder" & pids+=($!); done
for pid in "${pids[@]}"; do wait "$pid"; done
echo "two builds in $((SECONDS - start)) s"
status=0
for name in "${shipped[@]}"; do
  for file in "$name" "$name.debug"; do
    if cmp "${folders[0]}/build/bin/$file" "${folders[1]}/build/bin/$file"; then
      echo "same bytes: $file ($(stat -c %s "${folders[0]}/build/bin/$file") bytes)"
    else
      status=1
    fi
  done
done
[ $status = 0 ] && rm -rf "$work"
exit $status
