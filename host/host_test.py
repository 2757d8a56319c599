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
    def test_stop_line_takes_the_plugin_through_its_whole_lifecycle(self):
        result = run_host("--namespace", "default", stdin_text="network 1\nnetwork 0\nstop\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = [l for l in result.stdout.splitlines() if not l.startswith("event 5")]
        self.assertEqual(lines[0], "HosterPluginCreateContext: done")
        self.assertEqual(lines[1], "PluginInitialize: 0")
        self.assertEqual(lines[-3:], ["PluginStop: done", "PluginMain: 0", "PluginDestroy: done"])

    def test_run_time_limit_with_input_closed(self):
        result = run_host("--run-seconds", "1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(result.stdout.endswith("PluginStop: done\nPluginMain: 0\nPluginDestroy: done\n"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
