#!/usr/bin/python3
"""Bad input through the real plugin DLL and tessaline-host.exe: registry
values of the wrong type, empty, without terminator or 1 MB long; namespaces
with path characters; odd answers of the client-authentication and
proxy-resolver stand-ins; malformed and huge response headers. Each case
wants a clear record in the log, no crash and no secret in the log, and once
the input is mended the next attempt (or the next start, for values read at
start) registers the device.

    badinput_test.py BIN_DIR SOURCE_DIR [unittest selectors...]
"""

import os
import subprocess
import sys
import time
import unittest

from kivo_e2e import (CLIENT_AUTH, HEADER_VALUE, PLUGIN_LOGGING_KEY, PROXY_RESOLVER, SECRETS,
                      KivoRun, RawTlsResponder, winpath)

BIN_DIR = SOURCE_DIR = None
SEND = "Kivo::SendDeviceData"
PROXY_PASSWORD = "e2eProxyPw" + os.urandom(4).hex()
ONE_MB_TEXT = "C:\\" + "a" * (512 * 1024)  # 1 MB of UTF-16


def outcome(run):
    """An upload ended one way or the other."""
    return any(m.startswith("Send failed. Error ") or m == "Data succesfully sent" for m in run.messages(SEND))


def failed_to_load(library):
    return lambda run: any(m.startswith("Failed to delay load '%s.dll': " % library) for m in run.messages())


def user_agent(text):
    return lambda run: "User-Agent:'%s TESSALINE-KIVO/1.0.44'" % text in run.messages("Kivo::Kivo")


def sent(run):
    return "Data succesfully sent" in run.messages(SEND)


def failed_with(prefix):
    return lambda run: any(m.startswith("Error details: " + prefix) for m in run.messages(SEND))


def no_terminator(text):
    return "hex(1)", text.encode("utf-16-le")


def standin_auth_headers(*headers):
    return lambda run: run.standin(CLIENT_AUTH, Headers=("multi_sz", list(headers)))


GOOD_HEADERS = standin_auth_headers("X-Kivo-Auth=" + HEADER_VALUE)


def good_delay_load(run):
    run.delay_load(nv_zel_client_auth_32=("sz", winpath(os.path.join(run.bin_dir, "nv_zel_client_auth_32.dll"))))


def good_product(run):
    run.product(Config=("sz", "e2e"), Version=("sz", "26.4"))


def good_url(run):
    run.standin(CLIENT_AUTH, Url=("sz", "https://127.0.0.1:%d" % run.port))


def no_proxy(run):
    run.standin(PROXY_RESOLVER, Proxy=(None, None))


def raw_answer(answer):
    def setup(run):
        run.responder = RawTlsResponder(os.path.join(run.certs, "server.pem"), os.path.join(run.certs, "server.key"),
                                        answer)
        run.standin(CLIENT_AUTH, Url=("sz", "https://127.0.0.1:%d" % run.responder.port))
    return setup


# (name, bad input, clear record expected, mend, whether the mended value is read only at start)
CASES = {
    "DelayLoadValues": [
        ("path as REG_DWORD", lambda r: r.delay_load(nv_zel_client_auth_32=("dword", 1)),
         failed_to_load("nv_zel_client_auth_32"), good_delay_load, True),
        ("empty path", lambda r: r.delay_load(nv_zel_client_auth_32=("sz", "")),
         failed_to_load("nv_zel_client_auth_32"), good_delay_load, True),
        ("path without terminator", lambda r: r.delay_load(nv_zel_client_auth_32=no_terminator(
            winpath(os.path.join(r.bin_dir, "nv_zel_client_auth_32.dll")))), sent, good_delay_load, True),
        ("1 MB path", lambda r: r.delay_load(nv_zel_client_auth_32=("sz", ONE_MB_TEXT)),
         failed_to_load("nv_zel_client_auth_32"), good_delay_load, True),
    ],
    "ProductValues": [
        ("Config as REG_DWORD", lambda r: r.product(Config=("dword", 7)), user_agent("Tessaline/26.4"),
         good_product, True),
        ("empty Config", lambda r: r.product(Config=("sz", "")), user_agent("Tessaline-/26.4"), good_product, True),
        ("Version without terminator", lambda r: r.product(Version=no_terminator("26.4")),
         user_agent("Tessaline-e2e/26.4"), good_product, True),
        ("1 MB Config", lambda r: r.product(Config=("sz", "x" * (512 * 1024))), outcome, good_product, True),
        ("Version as REG_MULTI_SZ", lambda r: r.product(Version=("multi_sz", ["26", "4"])),
         user_agent("Tessaline-e2e"), good_product, True),
    ],
    "ServiceInfoAnswers": [
        ("null URL", lambda r: r.standin(CLIENT_AUTH, Url=(None, None)), outcome, good_url, False),
        ("null header array, count 0", lambda r: r.standin(CLIENT_AUTH, Headers=(None, None)),
         failed_with("HTTP 401"), GOOD_HEADERS, False),
        ("a thousand headers", standin_auth_headers("X-Kivo-Auth=" + HEADER_VALUE,
                                                    *("X-E2E-%d=v%d" % (i, i) for i in range(1000))),
         outcome, GOOD_HEADERS, False),
        ("header value with CR LF", standin_auth_headers("X-Kivo-Auth=" + HEADER_VALUE,
                                                         "X-Note=a\r\nX-Injected: 1"), outcome, GOOD_HEADERS, False),
        ("non-ASCII header name", standin_auth_headers("X-Kivo-Auth=" + HEADER_VALUE, "X-Kiv\u00f6-\u540d=v"),
         outcome, GOOD_HEADERS, False),
    ],
    "ProxyTexts": [
        ("garbage proxy", lambda r: r.standin(PROXY_RESOLVER, Proxy=("sz", ":::// not a proxy \x01\x7f ]][[")),
         outcome, no_proxy, False),
        ("very long proxy", lambda r: r.standin(PROXY_RESOLVER, Proxy=("sz", "http://" + "p" * 100000 + ":8080")),
         outcome, no_proxy, False),
        ("proxy with user information", lambda r: r.standin(
            PROXY_RESOLVER, Proxy=("sz", "http://e2euser:%s@127.0.0.1:9" % PROXY_PASSWORD)),
         outcome, no_proxy, False),
    ],
    "ResponseHeaders": [
        ("header line without colon", raw_answer(b"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n"
                                                 b"this is no header\r\n\r\n{}"), outcome, good_url, False),
        ("huge header", raw_answer(b"HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Big: " + b"a" * 300000 +
                                   b"\r\n\r\n{}"), outcome, good_url, False),
        ("garbage status line", raw_answer(b"HTTX/9.9 abc\r\n\xff\xfe\r\n\r\n"), outcome, good_url, False),
        ("header with NUL and 8-bit bytes", raw_answer(b"HTTP/1.1 500 Oops\r\nContent-Length: 2\r\nX-Odd: a\x00b\xe9"
                                                       b"\r\n\r\n{}"), outcome, good_url, False),
    ],
}


class BadInput(unittest.TestCase):
    group = None

    def run_cases(self, cases):
        for name, bad, expected, mend, read_at_start in cases:
            with self.subTest(name):
                run = KivoRun(BIN_DIR, SOURCE_DIR)
                try:
                    self.run_case(run, bad, expected, mend, read_at_start)
                    print("%s: %s" % (name, [m for level, tag, m in run.records() if level in ("E", "W")][:3]))
                finally:
                    if getattr(run, "responder", None):
                        run.responder.close()
                    run.close()

    def run_case(self, run, bad, expected, mend, read_at_start):
        bad(run)
        run.start_host()
        run.wait_for("the clear record", lambda: expected(run) or run.host.poll() is not None, timeout=60)
        time.sleep(0.5)
        self.assertTrue(expected(run), "records: %r" % run.records()[-8:])
        print("  first run:", [m[:160] for level, tag, m in run.records() if level in ("E", "W")][:3])
        self.assert_no_crash(run)
        self.assert_no_secret(run)
        counted_as_sent = sent(run)
        before = len(run.documents())
        mend(run)
        if read_at_start or counted_as_sent or run.host.poll() is not None:
            run.stop_host()
            run.start_host()
        run.wait_for("the device registered after mending", lambda: len(run.documents()) > before, timeout=60)
        self.assertEqual(run.stop_host(), 0)
        self.assert_no_secret(run)
        for request in run.requests():
            self.assertNotIn("X-Injected", request["headerNames"], "a header was smuggled in through a CR LF")

    def assert_no_crash(self, run):
        code = run.host.poll()
        if code is not None:
            # Initialisation refused: the host reports the code and destroys the plugin.
            self.assertIn(code, (1, 2, 3, 4, 5, 6), "host exit code %r" % code)
            self.assertEqual(run.output[-1][1], "PluginDestroy: done", run.output)

    def assert_no_secret(self, run):
        for path in run.log_files():
            text = open(path, encoding="utf-8", errors="replace").read()
            for secret in SECRETS + (PROXY_PASSWORD,):
                self.assertNotIn(secret, text, "a secret reached " + path)


def case_class(group):
    return type(group, (BadInput,), {"test_cases": lambda self: self.run_cases(CASES[group])})


for _group in CASES:
    globals()[_group] = case_class(_group)


class NamespaceNames(BadInput):
    def test_path_characters_are_refused_and_lead_nowhere(self):
        marker = "e2eesc%d" % os.getpid()
        names = ["..\\" + marker, "..\\..\\" + marker, marker + "/x", "C:" + marker, marker + "*?", marker + "."]
        run = KivoRun(BIN_DIR, SOURCE_DIR)
        try:
            good = run.namespace
            for name in names:
                with self.subTest(name):
                    run.namespace = name
                    run.start_host()
                    self.assertEqual(run.host.wait(timeout=60), 1)
                    self.assertEqual(run.output[-1][1], "PluginDestroy: done", run.output)
            run.namespace = good
            drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
            escaped = [os.path.join(folder, d) for folder, dirs, _ in os.walk(drive_c) for d in dirs if marker in d]
            self.assertEqual(escaped, [], "a namespace led a folder out of its place")
            run.start_host()
            run.wait_for("the device registered under a plain name", run.documents, timeout=60)
            self.assertEqual(run.stop_host(), 0)
        finally:
            run.namespace = good
            run.close()


class LoggingValues(BadInput):
    """Machine-wide logging values of the plugin (RESOURCE_LOCK kivo_logging_settings); restored afterwards."""

    VALUES = [
        ("LogLevel", ("sz", "6")),
        ("LogLevel", ("binary", b"\x06\x00")),
        ("LogMaxSizeKB", ("binary", b"\x01" * (1 << 20))),
        ("LogMaxSizeKB", ("sz", "")),
        ("DebugOutputLogging", ("multi_sz", ["1", "2"])),
    ]

    def test_wrong_types_fall_back_to_the_defaults(self):
        for name, value in self.VALUES:
            with self.subTest("%s %s" % (name, value[0])):
                run = KivoRun(BIN_DIR, SOURCE_DIR)
                previous = subprocess.run(["wine", "reg", "query", PLUGIN_LOGGING_KEY, "/v", name, "/reg:32"],
                                          capture_output=True, text=True).stdout
                self.assertNotIn(name, previous, "a %s is already set; this case would not restore it" % name)
                try:
                    run.set_values(PLUGIN_LOGGING_KEY, {name: value})
                    run.start_host()
                    run.wait_for_record("Data succesfully sent", timeout=60)
                    self.assertEqual(run.stop_host(), 0)
                    # Default level Info: the Debug response record is not written.
                    self.assertFalse([m for m in run.messages(SEND) if m.startswith("Response data")])
                    self.assertIn("User-Agent:'Tessaline-e2e/26.4 TESSALINE-KIVO/1.0.44'", run.messages("Kivo::Kivo"))
                    self.assert_no_secret(run)
                finally:
                    run.set_values(PLUGIN_LOGGING_KEY, {name: (None, None)})
                    run.close()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]], warnings="ignore")
