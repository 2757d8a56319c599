#!/usr/bin/python3
"""wine_heap_check.py [--light] WINE_RUN PROGRAM [ARGS...]

Runs a test program with Wine's full heap checking on (WINEDEBUG +heap: every
heap call validates the whole heap, freed blocks are kept and filled, block
tails are checked; warn+heap alone checks only the block being freed, and
missed overflows of a few bytes and writes after a free; --light uses it for
the programs whose heap calls make full checking take minutes, unless
KIVO_FULL_HEAP_CHECK=1) and fails on any
complaint of the heap, even when the program itself passed: a block freed
twice or written after its free is a fault whatever one heap then does with
it (Wine 8's refuses the second free, Wine 10's corrupts its lists and the
process dies later, Windows may do either).

One kind of complaint is excused: one about a pointer inside the image of a
system library (C:\\windows\\system32 or syswow64), which is the platform
handling its own constants; Wine 8.0's crypt32 hands one of its read-only
constants to the heap on every trusted TLS connection. The product's code
is linked into the test program, whose image is never a system library.
"""
import os
import re
import subprocess
import sys

# Wine's trace writes each backslash of a path doubled.
MAPPING = re.compile(r'mapping PE file L"[^"]*\\+windows\\+(?:system32|syswow64)\\+[^"]*" at 0x([0-9a-f]+)-0x([0-9a-f]+)',
                     re.IGNORECASE)
HEAP = re.compile(r":(?:warn|err):heap:")
POINTER = re.compile(r"\b(?:ptr|block) ([0-9A-Fa-f]{8,16})\b")


def main():
    command = sys.argv[1:]
    heap = "+heap"
    if command and command[0] == "--light":
        command = command[1:]
        if os.environ.get("KIVO_FULL_HEAP_CHECK") != "1":
            heap = "err+heap,warn+heap"
    env = dict(os.environ, WINEDEBUG="-all," + heap + ",trace+module")
    process = subprocess.run(command, env=env, stderr=subprocess.PIPE)
    system_images, complaints = [], []
    for line in process.stderr.decode("utf-8", "replace").splitlines():
        mapping = MAPPING.search(line)
        if mapping:
            system_images.append((int(mapping.group(1), 16), int(mapping.group(2), 16)))
        elif ":trace:module:" in line or ":trace:heap:" in line:
            continue
        elif HEAP.search(line):
            pointer = POINTER.search(line)
            address = int(pointer.group(1), 16) if pointer else None
            excused = address is not None and any(low <= address < high for low, high in system_images)
            if not excused:
                complaints.append(line)
            print(line + ("   (inside a system library's image: excused)" if excused else ""), file=sys.stderr)
        else:
            print(line, file=sys.stderr)
    if process.returncode:
        print("wine_heap_check: the program exited with %d" % process.returncode, file=sys.stderr)
    if complaints:
        print("wine_heap_check: %d heap complaint(s) above" % len(complaints), file=sys.stderr)
        return process.returncode or 1
    return process.returncode


if __name__ == "__main__":
    sys.exit(main())
