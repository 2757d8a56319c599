#!/usr/bin/python3
"""Fault cases through the real plugin DLL, tessaline-host.exe and the stand-in
service: what the service stored, what the stand-ins were asked and the exact
log records, for a service that is down, failing, hanging, slow, untrusted or
answering oddly, for pending tokens, network storms, shared and killed logs
and an unwritable log root.

    fault_test.py BIN_DIR SOURCE_DIR [unittest selectors...]
"""

import datetime
import os
import re
import subprocess
import sys
import time
import unittest

from kivo_e2e import (CLIENT_AUTH, PLUGIN_LOGGING_KEY, RECORD, SECRETS, KivoRun, process_stats)

BIN_DIR = SOURCE_DIR = None
SEND = "Kivo::SendDeviceData"
TXID = r" - txid: 0000-[0-9a-f]{16}$"


def stamp(line_time):
    return datetime.datetime.strptime(line_time, "%Y-%m-%d %H:%M:%S.%f").timestamp()


class FaultCase(unittest.TestCase):
    namespace = None

    def setUp(self):
        self.run_ = KivoRun(BIN_DIR, SOURCE_DIR, namespace=self.namespace, **self.run_options())

    def run_options(self):
        return {}

    def tearDown(self):
        try:
            self.run_.stop_host()
            for path in self.run_.log_files():
                text = open(path, encoding="utf-8", errors="replace").read()
                for secret in SECRETS:
                    self.assertNotIn(secret, text, "a secret reached " + path)
        finally:
            self.run_.close()

    # What the log says about uploads -----------------------------------------
    def timed(self, message):
        """Times (seconds) of the records with this exact message."""
        result = []
        for line in self.run_.log_text()[0].splitlines():
            match = RECORD.match(line.rstrip("\r"))
            if match and match.group(5).partition(": ")[2] == message:
                result.append(stamp(match.group(1)))
        return result

    def failures(self):
        """[(result, details, error data or None)] of every failed upload, in order."""
        records = [(level, message) for level, tag, message in self.run_.records() if tag == SEND]
        result = []
        for i, (level, message) in enumerate(records):
            if message.startswith("Send failed. Error "):
                self.assertEqual(level, "E")
                if i + 1 == len(records):
                    break  # read while the plugin is still writing this failure's records
                details = records[i + 1][1]
                self.assertTrue(details.startswith("Error details: "), records[i + 1])
                data = None
                if i + 2 < len(records) and records[i + 2][1].startswith("Error data: "):
                    data = records[i + 2][1][len("Error data: "):]
                result.append((int(message.split()[-1]), details[len("Error details: "):], data))
        return result

    def assert_backoff(self, starts):
        # The first retry comes exactly 1 s after the first failure; later ones
        # after at least 1 s.
        for earlier, later in zip(starts, starts[1:]):
            self.assertGreaterEqual(later - earlier, 0.9, starts)


class ServiceDownThenUp(FaultCase):
    def run_options(self):
        return {"start_service": False}

    def test_retries_with_backoff_then_the_document_arrives_once(self):
        run = self.run_
        run.start_host()
        run.wait_for("two refused uploads", lambda: len(self.failures()) >= 2, timeout=60)
        run.start_service()
        run.wait_for("the document", run.documents, timeout=60)
        run.wait_for_record("Data succesfully sent")
        time.sleep(2)
        self.assertEqual(len(run.documents()), 1)
        for result, details, data in self.failures():
            self.assertEqual(result, 3)  # NetworkError
            self.assertRegex(details, r"^AsyncSendRequest failed: 12029" + TXID)
            self.assertIn(data, (None, ""))  # no response: at most an empty body
        self.assertEqual(run.messages(SEND).count("Data succesfully sent"), 1)
        self.assert_backoff(self.timed("Sending device data"))


class ErrorStatusThenSuccess(FaultCase):
    def test_500_reports_the_proxy_failed_once_and_retries_after_a_second(self):
        run = self.run_
        journal = run.journal()
        run.script("status 500\nnext\nstatus 201\n")
        run.start_host()
        run.wait_for("the document", run.documents, timeout=60)
        run.wait_for_record("Data succesfully sent")
        requests = run.requests()
        self.assertEqual([r["outcome"] for r in requests], ["500", "201"])
        gap = (datetime.datetime.fromisoformat(requests[1]["time"]) -
               datetime.datetime.fromisoformat(requests[0]["time"])).total_seconds()
        self.assertGreaterEqual(gap, 0.9)
        self.assertLess(gap, 10)
        proxy_calls = [l.split()[0] for l in run.journal_lines() if "ProxyFailed" in l or "ProxySucceeded" in l]
        self.assertEqual(proxy_calls, ["ZelProxyResolver_ProxyFailed", "ZelProxyResolver_ProxySucceeded"], journal)
        [(result, details, data)] = self.failures()
        self.assertEqual(result, 2)  # HttpError
        self.assertRegex(details, r"^HTTP 500" + TXID)
        self.assertEqual(data, '{"status":"created"}')
        self.assertEqual(len(run.documents()), 1)


class StopDuringHangingUpload(FaultCase):
    def test_plugin_main_returns_promptly_and_nothing_counts_as_sent(self):
        run = self.run_
        run.script("hang\n")
        run.start_host()
        run.wait_for("the hanging upload", run.requests, timeout=60)
        run.wait_for_record("Sending device data")
        stopped_at = time.perf_counter()
        run.send("stop")
        returned_at, _ = run.wait_for_line("PluginMain: 0", timeout=30)
        self.assertLess(returned_at - stopped_at, 10.0)
        # Wine's WinHTTP finishes a cancelled receive only when the peer closes or
        # the receive timeout (60 s) passes, and the session's release waits for
        # it; the service lets go here so that destruction can be checked.
        run.control("POST", "/release")
        code = run.stop_host()
        self.assertEqual([line for _, line in run.output][-3:], ["PluginStop: done", "PluginMain: 0", "PluginDestroy: done"])
        self.assertEqual(code, 0)
        [(result, details, data)] = self.failures()
        self.assertEqual(result, 1)  # Cancelled
        self.assertNotIn("Data succesfully sent", run.messages())
        self.assertEqual(run.documents(), [])
        self.assertEqual(len(run.requests()), 1)  # the queued retry was discarded


class RunAgainAfterStop(FaultCase):
    def test_a_run_after_a_stop_reaches_no_service_and_ends_on_the_next_stop(self):
        run = self.run_
        run.script("status 500\n")
        run.start_host("--main-runs", "2")
        run.wait_for("the first run's failed upload", lambda: len(self.failures()) >= 1, timeout=60)
        run.send("stop")
        run.wait_for_line("PluginMain: 0")
        first_run_failures = len(self.failures())
        requests = len(run.requests())
        self.assertGreaterEqual(requests, 1)

        # The stop event stays set: the second run's attempts end as cancelled
        # without a connection, retried with backoff as any failure.
        run.send("network 0")
        run.send("network 1")  # an attempt 10 s later
        run.wait_for("two cancelled uploads in the second run",
                     lambda: len(self.failures()) >= first_run_failures + 2, timeout=60)
        later = self.failures()[first_run_failures:]
        self.assertEqual([result for result, _, _ in later], [1] * len(later))  # Cancelled
        self.assertEqual(len(run.requests()), requests)
        self.assertNotIn("Data succesfully sent", run.messages())

        stopped_at = time.perf_counter()
        run.send("stop")
        returned_at, _ = run.wait_for("the second run's end", lambda: [
            (stamp_, line) for stamp_, line in run.output if line == "PluginMain: 0"][1:], timeout=30)[0]
        self.assertLess(returned_at - stopped_at, 10.0)
        self.assertEqual(run.stop_host(), 0)
        self.assertEqual([line for _, line in run.output if line.startswith("Plugin")],
                         ["PluginInitialize: 0", "PluginStop: done", "PluginMain: 0", "PluginStop: done",
                          "PluginMain: 0", "PluginDestroy: done"])
        self.assertEqual(len(run.requests()), requests)
        self.assertEqual(run.messages("TessalineKivoPlugin::PluginMain"), ["Running", "Stopping"] * 2)


class OddResponseBodies(FaultCase):
    # (name, script of the first answer, expected result, details pattern, expected "Error data" or None)
    CASES = [
        ("trickling body", "status 500\nbody " + "t" * 48 + "\nslow 6 250", 2, r"^HTTP 500", "t" * 48),
        ("body over 100 KB", "status 201\nbody-repeat 102401 41", 3, r"^AsyncReadData failed: 8", ""),
        ("binary body", "status 500\nbody-hex 00ff10fe8081c0c1", 2, r"^HTTP 500", None),
    ]

    def test_failure_records_of_each_body(self):
        for name, script, expected, pattern, expected_data in self.CASES:
            with self.subTest(name):
                if self.run_.host:
                    self.run_.close()
                    self.run_ = KivoRun(BIN_DIR, SOURCE_DIR)
                run = self.run_
                run.script(script + "\nnext\nstatus 201\n")
                run.start_host()
                run.wait_for_record("Data succesfully sent", timeout=60)
                [(result, details, data)] = self.failures()
                self.assertEqual(result, expected)
                self.assertRegex(details, pattern + TXID)
                self.assertEqual(data, expected_data)
                if expected_data is None:
                    self.assertFalse([m for m in run.messages(SEND) if m.startswith("Error data")])
                self.assertEqual(run.stop_host(), 0)


class UntrustedCertificate(FaultCase):
    def test_secure_failure_retried_with_backoff_never_accepted(self):
        run = self.run_
        run.stop_service()
        run.start_service(cert=os.path.join(run.certs, "untrusted.pem"), key=os.path.join(run.certs, "untrusted.key"))
        run.start_host()
        run.wait_for("three refused certificates", lambda: len(self.failures()) >= 3, timeout=60)
        for result, details, data in self.failures():
            # SecureFailure where WinHTTP reports the certificate (12175); Wine 8.0
            # fails the handshake itself for an unknown CA (12157, NetworkError).
            self.assertIn(result, (5, 3), details)
            self.assertRegex(details, r"^(\w+ SSL fail: 12175 \[0x[0-9a-f]{8}\]|\w+ failed: 12157)" + TXID)
            self.assertIn(data, (None, ""))
        self.assert_backoff(self.timed("Sending device data"))
        self.assertNotIn("Data succesfully sent", run.messages())
        self.assertEqual(run.documents(), [])
        self.assertEqual(run.requests(), [])  # no request got past the handshake


class TokenPending(FaultCase):
    # Waits for the product's own 10 s token-pending delay twice.
    def test_two_pending_answers_ten_seconds_apart_then_the_upload(self):
        run = self.run_
        run.standin(CLIENT_AUTH, Codes=("multi_sz", ["5", "5", "0"]))
        run.start_host()
        run.wait_for("the document", run.documents, timeout=60)
        pending = self.timed("Token pending. Retry.")
        self.assertEqual(len(pending), 2)
        self.assertGreaterEqual(pending[1] - pending[0], 9.5)
        self.assertLess(pending[1] - pending[0], 20)
        self.assertFalse([r for r in run.records() if r[0] == "W"])
        self.assertEqual(run.messages(SEND).count("Data succesfully sent"), 1)
        self.assertEqual(len(run.documents()), 1)


class NetworkStorm(FaultCase):
    # Waits once for the product's 10 s reconnection delay to pass.
    def test_a_thousand_reports_while_an_attempt_runs_queue_one_attempt(self):
        run = self.run_
        run.script("hang\nnext\nstatus 201\n")
        run.start_host()
        run.wait_for("the hanging upload", run.requests, timeout=60)
        pid = run.host_pid()
        before = process_stats(BIN_DIR, pid)
        storm = "".join("network 0\nnetwork 1\n" for _ in range(500))
        started = time.time()
        run.host.stdin.write(storm)
        run.host.stdin.flush()
        # Rotation may have dropped the oldest records; the last report is the one that counts.
        run.wait_for("the storm to be handled", lambda: run.log_text()[0].count("Network connected : 1") >= 200 and
                     run.messages()[-1:] == ["Network is available. Schedule send."] or
                     run.log_text()[0].count("Network connected : 1") >= 500, timeout=60)
        storm_done = time.time()
        run.control("POST", "/release")
        run.wait_for("the retried document", run.documents, timeout=60)
        time.sleep(max(0.0, 12 - (time.time() - storm_done)))
        after = process_stats(BIN_DIR, pid)
        self.assertIsNone(run.host.poll(), "the host ended during the storm")
        # The release ended the hanging upload; its retry absorbed the storm's attempt.
        self.assertEqual([r["outcome"] for r in run.requests()], ["hang", "201"])
        self.assertEqual(len(run.documents()), 1)
        self.assertEqual(run.stop_host(), 0)
        if before and after:
            print("storm: private bytes %d -> %d, handles %d -> %d, %.1f s" %
                  (before[0][0], after[0][0], before[0][1], after[0][1], storm_done - started))
            self.assertLess(after[0][0] - before[0][0], 4 << 20)
            self.assertLess(after[0][1] - before[0][1], 30)


class LoggingSettings:
    """Sets a machine-wide logging value of the plugin and restores it (needs RESOURCE_LOCK)."""

    def __init__(self, run, name, kind, value):
        self.run, self.name = run, name
        query = subprocess.run(["wine", "reg", "query", PLUGIN_LOGGING_KEY, "/v", name, "/reg:32"],
                               capture_output=True, text=True)
        match = re.search(r"REG_DWORD\s+0x([0-9a-fA-F]+)", query.stdout)
        self.previous = int(match.group(1), 16) if match else None
        run.set_values(PLUGIN_LOGGING_KEY, {name: (kind, value)})

    def restore(self):
        self.run.set_values(PLUGIN_LOGGING_KEY, {self.name: ("dword", self.previous) if self.previous is not None
                                                 else (None, None)})


class SharedSmallLog(FaultCase):
    def test_two_hosts_with_a_1_kb_limit_write_only_whole_lines_to_three_files(self):
        run = self.run_
        settings = LoggingSettings(run, "LogMaxSizeKB", "dword", 1)
        try:
            second = KivoRun(BIN_DIR, SOURCE_DIR, namespace=run.namespace)
            try:
                second.standins_key = run.standins_key
                run.start_host()
                second.start_host()
                storm = "".join("network 0\nnetwork 1\n" for _ in range(150))
                for each in (run, second):
                    each.host.stdin.write(storm)
                    each.host.stdin.flush()
                # Both write on until the limit has rotated the file twice; the
                # rest of each storm is handled before its stop line.
                run.wait_for("two rotations", lambda: len(run.log_text()[1]) == 3, timeout=60)
                self.assertEqual(run.stop_host(), 0)
                self.assertEqual(second.stop_host(), 0)
            finally:
                second.machine_keys = []
                second.close()
        finally:
            settings.restore()
        files = run.log_files()
        names = sorted(os.path.basename(p) for p in files)
        self.assertLessEqual(len(files), 3, names)
        self.assertTrue(set(names) <= {"tessaline_kivo_plugin.log", "tessaline_kivo_plugin.1.log",
                                       "tessaline_kivo_plugin.2.log"}, names)
        pids = set()
        for path in files:
            data = open(path, "rb").read()
            self.assertLessEqual(len(data), 2048, path)
            self.assertTrue(data.endswith(b"\n"), "%s ends inside a line" % path)
            for line in data.decode("utf-8").splitlines():
                if not line.rstrip("\r"):
                    continue  # the empty line that begins a session
                match = RECORD.match(line.rstrip("\r"))
                self.assertTrue(match, "not a whole record in %s: %r" % (path, line))
                pids.add(match.group(2))
                message = match.group(5)
                self.assertTrue(re.match(r"^(Kivo::SetNetworkConnected: Network (connected : [01]|is available\. "
                                         r"Schedule send\.)|Kivo::|TessalineKivoPlugin::|\*\*\*|Binary version)",
                                         message), message)
        self.assertLessEqual(len(pids), 2, pids)


class KilledWhileLogging(FaultCase):
    def test_the_next_run_writes_on(self):
        run = self.run_
        run.start_host()
        run.wait_for_record("Data succesfully sent")
        pid = run.host_pid()
        run.host.stdin.write("".join("network 0\nnetwork 1\n" for _ in range(400)))
        run.host.stdin.flush()
        # Killed while it writes the storm's records.
        run.wait_for("the storm under way", lambda: run.log_text()[0].count("Network connected : 0") >= 20)
        subprocess.run(["wine", "taskkill", "/f", "/pid", str(pid)], capture_output=True)
        run.host.wait(timeout=30)
        run.start_host()
        run.wait_for("the second run's upload", lambda: self.second_run_sent(pid), timeout=60)
        self.assertEqual(run.stop_host(), 0)
        self.assertEqual(len(run.documents()), 2)
        for path in run.log_files():
            for line in open(path, encoding="utf-8").read().splitlines():
                # A session begins with an empty line; everything else is a whole record.
                self.assertTrue(line.rstrip("\r") == "" or RECORD.match(line.rstrip("\r")),
                                "not a whole record in %s: %r" % (path, line))

    def second_run_sent(self, killed_pid):
        for line in self.run_.log_text()[0].splitlines():
            match = RECORD.match(line.rstrip("\r"))
            if match and int(match.group(2), 16) != killed_pid and match.group(5).endswith("Data succesfully sent"):
                return True
        return False


class UnwritableLogRoot(FaultCase):
    def test_the_device_still_registers(self):
        run = self.run_
        # A plain file where the namespace's log folder belongs: nothing can be created below it.
        root = log_root()
        blocker = os.path.join(root, "Norvesk", "KR", run.namespace)
        os.makedirs(os.path.dirname(blocker), exist_ok=True)
        open(blocker, "w").close()
        os.chmod(blocker, 0o444)
        try:
            run.start_host()
            run.wait_for("the document", run.documents, timeout=60)
            self.assertEqual(run.stop_host(), 0)
            self.assertEqual(run.log_files(), [])
        finally:
            os.chmod(blocker, 0o644)
            os.unlink(blocker)


def log_root():
    """The Linux path of the machine log root (RootPath, else C:\\ProgramData)."""
    query = subprocess.run(["wine", "reg", "query", "HKLM\\SOFTWARE\\Norvesk\\ZEL\\Logging", "/v", "RootPath",
                            "/reg:32"], capture_output=True, text=True)
    match = re.search(r"RootPath\s+REG_(?:EXPAND_)?SZ\s+(.+)", query.stdout)
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    if match and re.match(r"^[Cc]:\\", match.group(1).strip()):
        return os.path.join(drive_c, *match.group(1).strip()[3:].split("\\"))
    if match and re.match(r"^[Zz]:\\", match.group(1).strip()):
        return "/" + "/".join(match.group(1).strip()[3:].split("\\"))
    return os.path.join(drive_c, "ProgramData")


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]], warnings="ignore")
