#!/usr/bin/python3
"""Runs tessaline-host.exe as a real child process under Wine and checks what
it prints and how it exits, for good and bad command lines, and what it asks
of a plugin (host_probe_plugin.dll journals every call)."""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WINE_RUN, BIN_DIR = sys.argv[1], sys.argv[2]
HOST = os.path.join(BIN_DIR, "tessaline-host.exe")
PROBE = os.path.join(BIN_DIR, "host_probe_plugin.dll")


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
            # 4294968 s is more milliseconds than 32 bits hold: it once stopped the plugin after 0.7 s.
            (["--run-seconds", "4294968"], 4, "from 0 to 4294967, not '4294968'"),
            (["--run-seconds", "99999999999"], 4, "from 0 to 4294967"),
            (["--run-seconds", "-1"], 4, "from 0 to 4294967"),
            (["--run-seconds", "+5"], 4, "from 0 to 4294967"),
            (["--run-seconds", " 5"], 4, "from 0 to 4294967"),
            (["--run-seconds", ""], 4, "from 0 to 4294967"),
            (["--main-runs", "0"], 4, "--main-runs takes a whole number from 1 to 100, not '0'"),
            (["--main-runs", "101"], 4, "from 1 to 100"),
            (["--main-runs"], 4, "--main-runs needs a value"),
            (["--plugin", "C:\\nowhere\\missing.dll"], 3, "cannot load the plugin"),
            (["--plugin", "C:\\windows\\system32\\kernel32.dll"], 3, "does not export _HosterPluginCreateContext@8"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = run_host(*args)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(message, result.stdout)


class Probe:
    """The host running host_probe_plugin.dll, with its standard input open."""

    def __init__(self, *args, destroy_wait_ms=None):
        self.folder = tempfile.TemporaryDirectory(prefix="kivo_host_probe_")
        self.journal_path = os.path.join(self.folder.name, "journal.txt")
        env = dict(os.environ, KIVO_HOST_PROBE_JOURNAL="Z:" + self.journal_path.replace("/", "\\"))
        if destroy_wait_ms is not None:
            env["KIVO_HOST_PROBE_DESTROY_WAIT_MS"] = str(destroy_wait_ms)
        self.process = subprocess.Popen([WINE_RUN, HOST, "--plugin", PROBE, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.lines = queue.Queue()
        self.output = []
        self.input_lock = threading.Lock()
        self.final_journal = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def send(self, text):
        with self.input_lock:
            self.process.stdin.write(text + "\n")
            self.process.stdin.flush()

    def wait_for_line(self, wanted, timeout=60):
        deadline = time.time() + timeout
        while True:
            line = self.lines.get(timeout=max(0.0, deadline - time.time()))
            if line is None:
                raise AssertionError("the host ended before printing %r: %r" % (wanted, self.output))
            self.output.append(line)
            if line == wanted:
                return

    def journal(self):
        if self.final_journal is not None:
            return self.final_journal
        if not os.path.exists(self.journal_path):
            return []
        with open(self.journal_path) as f:
            return f.read().splitlines()

    def wait_for_journal(self, entry, count, timeout=60):
        deadline = time.time() + timeout
        while self.journal().count(entry) < count:
            if time.time() > deadline:
                raise AssertionError("journal never had %d x %r: %r" % (count, entry, self.journal()))
            time.sleep(0.02)

    def finish(self):
        """Waits for the host to end; returns its exit code."""
        try:
            return self.process.wait(timeout=60)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            while True:  # the rest of the output
                line = self.lines.get(timeout=10)
                if line is None:
                    break
                self.output.append(line)
            self.final_journal = self.journal()
            self.folder.cleanup()


class HostAndPlugin(unittest.TestCase):
    def test_main_runs_each_end_with_a_stop_request_of_their_own(self):
        cases = [
            (["--main-runs", "2"], 2,
             ["create", "initialize", "main", "stop", "main returns", "main", "stop", "main returns"]),
            (["--main-runs", "2", "--stop-before-main"], 1,
             ["create", "initialize", "stop", "main", "main returns", "main", "stop", "main returns"]),
        ]
        for args, stops, calls in cases:
            with self.subTest(args=args):
                probe = Probe(*args)
                probe.wait_for_line("PluginInitialize: 0")
                for run in range(1, 3):
                    # Each run's stop only once that run is inside PluginMain.
                    probe.wait_for_journal("main", run)
                    if run > 2 - stops:
                        probe.send("stop")
                    probe.wait_for_line("PluginMain: 0")
                probe.wait_for_line("PluginDestroy: done")
                self.assertEqual(probe.finish(), 0, probe.output)
                self.assertEqual(probe.output.count("PluginMain: 0"), 2, probe.output)
                self.assertEqual(probe.output.count("PluginStop: done"), 2, probe.output)
                self.assertEqual(probe.journal(), calls + ["destroy after no events", "destroyed"])

    def test_no_event_reaches_the_plugin_once_its_destruction_began(self):
        # The probe's destroy journals its start and then waits up to a
        # second for an event; the lines sent in that second reach a host
        # that still reads and delivers. The host under test closes its
        # delivery before destroy, so none can come however long the wait.
        probe = Probe(destroy_wait_ms=1000)
        probe.wait_for_line("PluginInitialize: 0")
        for value in (1, 0):
            probe.send("network %d" % value)
        probe.wait_for_line("event 5: network disconnected (1 handler)")
        probe.wait_for_journal("main", 1)
        probe.send("stop")
        probe.wait_for_journal("destroy after events", 1)
        try:
            for _ in range(10):
                probe.send("network 1")
        except OSError:  # the host has ended already
            pass
        self.assertEqual(probe.finish(), 0, probe.output[-5:])
        self.assertEqual(probe.journal(), ["create", "initialize", "main", "stop", "main returns",
                                           "destroy after events", "destroyed"])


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
