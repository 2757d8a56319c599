#!/usr/bin/python3
"""Runs tessaline-host.exe as a real child process under Wine and checks what
it prints and how it exits, for good and bad command lines."""
import os
import subprocess
import sys
import unittest

WINE_RUN, BIN_DIR = sys.argv[1], sys.argv[2]
HOST = os.path.join(BIN_DIR, "tessaline-host.exe")


def run_host(*args, stdin_text=None, timeout=60):
    return subprocess.run([WINE_RUN, HOST, *args], input=stdin_text, capture_output=True, text=True,
                          timeout=timeout, stdin=None if stdin_text is not None else subprocess.DEVNULL)


class HostCommandLine(unittest.TestCase):
    def test_help(self):
        result = run_host("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--plugin PATH", result.stdout)

    def test_refusals(self):
        cases = [
            (["--bogus"], 4, "unknown option '--bogus'"),
            (["--run-seconds"], 4, "--run-seconds needs a value"),
            (["--run-seconds", "soon"], 4, "whole number of seconds"),
            (["--plugin", "C:\\nowhere\\missing.dll"], 3, "cannot load the plugin"),
            (["--plugin", "C:\\windows\\system32\\kernel32.dll"], 3, "does not export _HosterPluginCreateContext@8"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = run_host(*args)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(message, result.stdout)


class HostLifecycle(unittest.TestCase):
    # No companion libraries are configured for this namespace, so the plugin's
    # initialisation fails; the host still destroys it and reports the code.
    # (Full runs with the stand-in libraries are in the plugin's and the
    # registration's end-to-end tests.)
    def test_failed_initialisation_destroys_the_plugin_and_exits_with_its_code(self):
        result = run_host("--namespace", "kivo_host_test_unconfigured", stdin_text="network 1\nstop\n")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(),
                         ["HosterPluginCreateContext: done", "PluginInitialize: 1", "PluginDestroy: done"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
