#!/usr/bin/python3
"""Checks of wine_heap_check.py: a real child process writes what Wine's
debug channels would write and exits with a chosen code."""

import os
import subprocess
import sys
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_heap_check.py")

# As Wine writes them: each backslash of a path doubled.
SYSTEM_IMAGE = ('0024:trace:module:map_image_into_view mapping PE file '
                'L"\\\\??\\\\C:\\\\windows\\\\syswow64\\\\CRYPT32.dll" at 0x68cc0000-0x68f90000')
OWN_IMAGE = ('0024:trace:module:map_image_into_view mapping PE file '
             'L"\\\\??\\\\Z:\\\\work\\\\build\\\\bin\\\\some_test.exe" at 0x00400000-0x00500000')
SECTION = ('0024:trace:module:map_image_into_view mapping L"\\\\??\\\\C:\\\\windows\\\\syswow64\\\\CRYPT32.dll" '
           'section .text at 0x68cc1000 off 1000 size 62000 virt 61290 flags 60000060')


def run(lines, code=0):
    program = "import sys\nfor line in sys.argv[2:]: print(line, file=sys.stderr)\nsys.exit(int(sys.argv[1]))"
    return subprocess.run([sys.executable, CHECK, sys.executable, "-c", program, str(code), *lines],
                          capture_output=True, text=True)


class WineHeapCheckTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # name, stderr lines, program's exit code, expected exit code, text expected in stderr
            ("clean run", ["a line of the program"], 0, 0, "a line of the program"),
            ("freed twice", ["0158:warn:heap:unsafe_block_from_ptr heap 013D0000, block 013E44A8: delayed freed block"],
             0, 1, "1 heap complaint"),
            ("error class counts too", ["0158:err:heap:heap_validate heap 013D0000: block 013E44A8 corrupt"],
             0, 1, "1 heap complaint"),
            ("inside a system image", [SYSTEM_IMAGE, SECTION,
                                       "0144:warn:heap:heap_validate_ptr heap 01070000, ptr 68D2EDC0: block region "
                                       "not found"], 0, 0, "excused"),
            ("inside the program's own image", [SYSTEM_IMAGE, OWN_IMAGE,
                                                "0144:warn:heap:heap_validate_ptr heap 01070000, ptr 00401000: "
                                                "block region not found"], 0, 1, "1 heap complaint"),
            ("past a system image's end", [SYSTEM_IMAGE,
                                           "0144:warn:heap:heap_validate_ptr heap 01070000, ptr 68F90000: "
                                           "block region not found"], 0, 1, "1 heap complaint"),
            ("program failed, heap quiet", [], 3, 3, "exited with 3"),
            ("program failed and heap complained", ["0158:warn:heap:x heap 013D0000, block 013E44A8: y"], 4, 4,
             "1 heap complaint"),
        ]
        for name, lines, code, expected, text in cases:
            with self.subTest(name):
                result = run(lines, code)
                self.assertEqual(result.returncode, expected, result.stderr)
                self.assertIn(text, result.stderr)
                self.assertNotIn(":trace:module:", result.stderr)


if __name__ == "__main__":
    unittest.main()
