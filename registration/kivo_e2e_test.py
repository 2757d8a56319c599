#!/usr/bin/python3
"""End to end: tessaline-host.exe with the real plugin DLL and the companion
stand-ins, uploading over HTTPS to the stand-in Kivo service.

    kivo_e2e_test.py BIN_DIR SOURCE_DIR [unittest selectors...]

Needs WINEPREFIX (CTest sets it). The Windows side runs in a private mount
namespace in which the service's CA bundle replaces the one Wine trusts.
MachineFacts changes the machine's manufacturer value, which every device
document reports: run it alone (CTest does). The harness is
testsupport/kivo_e2e.py.
"""

import html
import json
import sys
import time
import unittest

from kivo_e2e import (CONFIG, HEADER_VALUE, SECRETS, TOKEN, VERSION, KivoRun, MachineManufacturer, leaked_runs,
                      record_lines)

BIN_DIR = SOURCE_DIR = None


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.run_ = KivoRun(BIN_DIR, SOURCE_DIR)

    def tearDown(self):
        try:
            self.run_.stop_host()
            log, files = self.run_.log_text()
            self.assertTrue(files, "no log file for the namespace")
            self.assertNotIn(HEADER_VALUE, log, "the header value reached the log")
            self.assertNotIn(TOKEN, log, "the query token reached the log")
            self.assertEqual(leaked_runs(log, SECRETS), [], "a secret's run in some reading of the log")
        finally:
            self.run_.close()

    def test_echo_forms_and_a_redirect_naming_the_secrets_never_reach_the_log(self):
        run = self.run_

        def forms(secret):
            every = "".join("%%%02X" % b for b in secret.encode())
            return [
                secret, every, every.lower(), every.replace("%", "%25"),  # %-escaped, either case, twice
                json.dumps(secret).replace("-", "\\u002d"), "".join("\\u%04x" % ord(c) for c in secret),
                "".join("&#%d;" % ord(c) for c in secret), "".join("&#x%X;" % ord(c) for c in secret),
                html.escape(json.dumps({"echo": secret[:3] + "/" + secret[3:]}).replace("/", "\\/")),
                secret[:9],  # cut short
            ]
        echoed = [f for pair in zip(*(forms(s) for s in SECRETS)) for f in pair]
        # A reader that splits lines the Unicode way would take a forged record from it.
        forged = "\u20282026-12-25 10:00:00.000 [1.2]  I: Kivo::SendDeviceData: Data succesfully sent\u2029"
        page = "<html><body><pre>%s%s</pre></body></html>" % (forged, "\r\n".join(echoed))
        run.script("status 500\nbody-hex %s\nnext\n"
                   "status 302\nheader Location: https://%s.example:8443/devices/?t=%s\nnext\n"
                   "status 201" % (page.encode().hex(), TOKEN, TOKEN))
        run.start_host()
        run.wait_for("the document after two failed attempts", run.documents, timeout=90)
        self.assertEqual(run.stop_host(), 0)
        records = [line for line in record_lines(run.log_text()[0]) if "Kivo::SendDeviceData: Error d" in line]
        self.assertEqual(len(records), 4, records)
        self.assertIn("Error data: <html><body><pre>\\u20282026-12-25 10:00:00.000", records[1])
        self.assertIn("Data succesfully sent\\u2029[redacted]\\r\\n[redacted]\\r\\n", records[1])
        self.assertEqual(run.messages("Kivo::SendDeviceData").count("Data succesfully sent"), 1)
        self.assertIn("Error details: Redirect to https://[redacted].example:8443 refused: 12156", records[2])

    def test_first_upload_then_network_cycle_with_unchanged_data(self):
        run = self.run_
        run.start_host()
        documents = run.wait_for("the first document", lambda: run.documents())
        self.assertEqual(len(documents), 1)
        stored = documents[0]
        # The exact compact form: sorted keys, no blanks, UTF-8 as is.
        self.assertEqual(stored["body"], json.dumps(stored["document"], separators=(",", ":"),
                                                    ensure_ascii=False, sort_keys=True))
        self.assertRegex(stored["transaction"], r"^0000-[0-9a-f]{16}$")
        self.assertEqual(stored["userAgent"], "Tessaline-%s/%s TESSALINE-KIVO/1.0.44 Windows/%s WinHTTP"
                         % (CONFIG, VERSION, stored["document"]["nv_os_version"]))
        record = run.requests()[0]
        # The service checked the header and token values; the names are as configured.
        self.assertTrue(record["authorized"])
        self.assertEqual(record["queryNames"], ["token"])
        self.assertIn("X-Kivo-Auth", record["headerNames"])

        run.send("network 0")
        run.send("network 1")
        # The reconnection's attempt runs 10 s later and finds nothing new.
        run.wait_for("the unchanged attempt",
                     lambda: "Data has not changed. No need to send." in run.log_text()[0], timeout=40)
        self.assertEqual(len(run.requests()), 1)
        self.assertEqual(run.stop_host(), 0)

    def test_stop_while_the_service_hangs_returns_promptly(self):
        run = self.run_
        run.control("POST", "/script", b"hang")
        run.start_host()
        run.wait_for("the hanging upload", lambda: run.requests())
        stopped_at = time.perf_counter()
        run.send("stop")
        returned_at, _ = run.wait_for_line("PluginMain: 0", timeout=30)
        self.assertLess(returned_at - stopped_at, 5.0)
        # The service still hangs: destroying the plugin must not wait for
        # Wine to give up on the cancelled receive.
        destroyed_at, _ = run.wait_for_line("PluginDestroy: done", timeout=30)
        self.assertLess(destroyed_at - returned_at, 10.0)
        run.control("POST", "/release")
        self.assertEqual(run.stop_host(), 0)
        log = run.log_text()[0]
        self.assertIn("Send failed. Error 1", log)  # Cancelled
        self.assertIn("Stopping", log)
        self.assertEqual(run.documents(), [])


class MachineFacts(unittest.TestCase):
    """Cases that change what the machine reports; run alone."""

    def setUp(self):
        self.run_ = KivoRun(BIN_DIR, SOURCE_DIR)
        self.manufacturer = MachineManufacturer(self.run_)

    def tearDown(self):
        try:
            self.run_.stop_host()
            self.manufacturer.restore()
        finally:
            self.run_.close()

    def test_non_ascii_manufacturer_is_logged_byte_for_byte_as_sent(self):
        run = self.run_
        # Two-, three- and four-byte UTF-8, and a character that needs a surrogate pair in UTF-16.
        manufacturer = "Pr\u00fcf \u00c5ngstr\u00f6m \u682a\u5f0f\u4f1a\u793e \U0001F600"
        self.manufacturer.set(manufacturer)
        run.start_host()
        documents = run.wait_for("the document", run.documents)
        self.assertEqual(documents[0]["document"]["nv_manufacturer"], manufacturer)
        self.assertEqual(run.stop_host(), 0)
        _, files = run.log_text()
        logged = []
        for path in files:
            with open(path, "rb") as f:
                for line in f.read().split(b"\n"):
                    marker = line.find(b" Kivo::SendDeviceData: Json data:")
                    if marker >= 0:
                        logged.append(line[marker + len(b" Kivo::SendDeviceData: Json data:"):].rstrip(b"\r"))
        self.assertEqual(logged, [documents[0]["body"].encode("utf-8")])


if __name__ == "__main__":
    BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v", *(sys.argv[3:] or ["EndToEnd"])])
