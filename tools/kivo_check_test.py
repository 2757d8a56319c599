#!/usr/bin/python3
"""kivo-check.exe against the stand-in libraries and the stand-in service:
what it reports, and that no secret reaches its output."""
import os
import re
import secrets
import subprocess
import sys
import tempfile
import time
import unittest

WINE_RUN, BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2], sys.argv[3]
CHECK = os.path.join(BIN_DIR, "kivo-check.exe")
NAMESPACE = f"kivocheck_{os.getpid()}"
STANDINS_KEY = f"Software\\KivoTests\\kivocheck_{os.getpid()}"


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def reg(*args):
    subprocess.run([WINE_RUN, "reg", *args, "/f"], check=True, capture_output=True)


class KivoCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.header_value, cls.token = secrets.token_hex(12), secrets.token_hex(12)
        config = os.path.join(cls.folder.name, "secrets.json")
        with open(config, "w") as f:
            f.write(f'{{"headers": {{"X-Kivo-Auth": "{cls.header_value}"}}, "query": {{"token": "{cls.token}"}}}}')
        ports = os.path.join(cls.folder.name, "ports")
        cls.service = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "service", "kivo_service.py"), "--shared-certs",
             "--config", config, "--port-file", ports],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(ports) and "BUNDLE" in open(ports).read():
                break
            time.sleep(0.1)
        values = dict(line.split(" ", 1) for line in open(ports).read().splitlines())
        cls.port, cls.bundle = values["PORT"], values["BUNDLE"]

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        cls.service.wait()
        for key in (f"HKLM\\SOFTWARE\\Norvesk\\KR\\{NAMESPACE}", f"HKCU\\{STANDINS_KEY}"):
            subprocess.run([WINE_RUN, "reg", "delete", key, "/f", "/reg:32"], capture_output=True)
        cls.folder.cleanup()

    def run_check(self, *args):
        env = dict(os.environ, KIVO_STANDINS_KEY=STANDINS_KEY)
        return subprocess.run(
            ["unshare", "-m", "sh", "-c",
             'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', self.bundle,
             WINE_RUN, CHECK, *args], capture_output=True, text=True, env=env, timeout=120)

    def test_1_unconfigured_names_the_library_that_is_missing(self):
        result = self.run_check("--namespace", NAMESPACE)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"nv_zel_client_auth_32\.dll\s+library not found")
        self.assertIn("PluginInitialize: 1", result.stdout)

    def test_2_configured_reports_everything_without_secrets(self):
        delay_load = f"HKLM\\SOFTWARE\\Norvesk\\KR\\{NAMESPACE}\\ZEL\\DelayLoad"
        for dll in ("nv_zel_client_auth_32.dll", "zel_proxy_resolver_32.dll", "nv_customization_32.dll"):
            reg("add", delay_load, "/v", dll, "/t", "REG_SZ", "/d", wine_path(os.path.join(BIN_DIR, dll)), "/reg:32")
        auth = f"HKCU\\{STANDINS_KEY}\\nv_zel_client_auth_32"
        reg("add", auth, "/v", "Url", "/t", "REG_SZ", "/d", f"https://127.0.0.1:{self.port}")
        reg("add", auth, "/v", "Headers", "/t", "REG_MULTI_SZ", "/d", f"X-Kivo-Auth={self.header_value}")
        reg("add", auth, "/v", "QueryParameters", "/t", "REG_MULTI_SZ", "/d", f"token={self.token}")
        reg("add", f"HKCU\\{STANDINS_KEY}\\zel_proxy_resolver_32", "/v", "Proxy", "/t", "REG_SZ",
            "/d", "http://user:hunter2@127.0.0.1:1")
        reg("add", f"HKCU\\{STANDINS_KEY}\\zel_proxy_resolver_32", "/v", "SetServerEx", "/t", "REG_DWORD", "/d", "1")
        reg("add", f"HKCU\\{STANDINS_KEY}\\nv_customization_32\\Values", "/v",
            f"{NAMESPACE}/pex_service/Pex.UnifiedKinwarden.Enabled", "/t", "REG_DWORD", "/d", "1")

        result = self.run_check("--namespace", NAMESPACE)
        out = result.stdout
        self.assertEqual(result.returncode, 0, out + result.stderr)
        for dll in ("nv_zel_client_auth_32.dll", "zel_proxy_resolver_32.dll", "nv_customization_32.dll"):
            self.assertRegex(out, rf"{dll}\s+loaded from Z:\\.*\\{dll}")
        self.assertRegex(out, r"Customization flag\s+on")
        self.assertRegex(out, r"Service information\s+0 \(Success\)")
        self.assertRegex(out, rf"Service host\s+https://127\.0\.0\.1:{self.port}\n")
        self.assertRegex(out, r"Header names\s+X-Kivo-Auth \(values hidden\)")
        self.assertRegex(out, r"Query names\s+token \(values hidden\)")
        self.assertRegex(out, r"Proxy\s+\(direct\)")  # SetServerEx refused: no proxy
        self.assertRegex(out, r"Connection\s+succeeded \(HTTP \d+\)")
        self.assertRegex(out, rf"Log file\s+.*\\Norvesk\\KR\\{NAMESPACE}\\Log\\Tessaline\\tessaline_kivo_plugin\.log")
        for secret in (self.header_value, self.token, "hunter2"):
            self.assertNotIn(secret, out + result.stderr)

        # A named proxy is shown without its user information.
        reg("add", f"HKCU\\{STANDINS_KEY}\\zel_proxy_resolver_32", "/v", "SetServerEx", "/t", "REG_DWORD", "/d", "0")
        out = self.run_check("--namespace", NAMESPACE).stdout
        self.assertRegex(out, r"Proxy\s+http://\(user hidden\)@127\.0\.0\.1:1")
        self.assertNotIn("hunter2", out)

    def test_4_no_user_information_of_any_proxy_entry(self):
        # Needs the libraries test_2 configured; each case is a proxy text the
        # resolver stand-in hands out as it stands.
        resolver = f"HKCU\\{STANDINS_KEY}\\zel_proxy_resolver_32"
        reg("add", resolver, "/v", "SetServerEx", "/t", "REG_DWORD", "/d", "0")
        user, second_user = secrets.token_hex(4), secrets.token_hex(4)
        # Password parts: each must stay hidden, whatever stands between them.
        a, b, c, d = (secrets.token_hex(5) for _ in range(4))
        cases = (
            ("two entries, both with passwords", f"http://{user}:{a}@127.0.0.1:1;http://{second_user}:{b}@127.0.0.1:2"),
            ("blank between entries", f"http://{user}:{a}@127.0.0.1:1 {second_user}:{b}@127.0.0.1:2"),
            ("entry without a scheme after one with", f"127.0.0.1:3;{second_user}:{b}@127.0.0.1:2"),
            ("password with '@'", f"http://{user}:{a}@{b}@127.0.0.1:1"),
            ("password with two '@' and no scheme", f"{user}:{a}@{b}@{c}@127.0.0.1:1"),
            ("password with ';' and '@'", f"http://{user}:{a};{b}@{c}@127.0.0.1:1"),
            ("password with ':' and blanks", f"http://{user}:{a}:{b} {c}@127.0.0.1:1"),
            ("percent-encoded '@' and a second entry", f"http://{user}:{a}%40{b}@127.0.0.1:1;https://{second_user}:{c}@127.0.0.1:2"),
            ("scheme-named entries", f"http={user}:{a}@127.0.0.1:1;https={second_user}:{b}@127.0.0.1:2"),
            ("user only, then a password-looking entry", f"http://{user}@127.0.0.1:1;{second_user}:{d}"),
        )
        for what, text in cases:
            with self.subTest(what):
                reg("add", resolver, "/v", "Proxy", "/t", "REG_SZ", "/d", text)
                result = self.run_check("--namespace", NAMESPACE)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 0, output)
                self.assertRegex(result.stdout, r"Proxy\s+\S")
                for secret in (user, second_user, a, b, c, d):
                    self.assertNotIn(secret, output)

    def test_5_service_information_beyond_its_bounds_is_refused_as_the_plugin_refuses_it(self):
        # Needs the libraries test_2 configured. A count far beyond the arrays,
        # as a corrupt library could report it: nothing past them is read.
        auth = f"HKCU\\{STANDINS_KEY}\\nv_zel_client_auth_32"
        reg("add", auth, "/v", "HeaderCount", "/t", "REG_DWORD", "/d", str(0x40000000))
        try:
            result = self.run_check("--namespace", NAMESPACE)
        finally:
            subprocess.run([WINE_RUN, "reg", "delete", auth, "/v", "HeaderCount", "/f"], capture_output=True)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertRegex(result.stdout, r"Service information\s+0 \(Success\)")
        self.assertRegex(result.stdout, r"Service host\s+\(refused by the plugin")
        self.assertNotIn("Header names", result.stdout)
        for secret in (self.header_value, self.token):
            self.assertNotIn(secret, output)

    def test_6_service_host_is_shown_without_user_information(self):
        # Needs the libraries test_2 configured.
        auth = f"HKCU\\{STANDINS_KEY}\\nv_zel_client_auth_32"
        user, password = secrets.token_hex(5), secrets.token_hex(6)
        cases = (
            ("user and password", f"https://{user}:{password}@127.0.0.1:{self.port}/base?x=1",
             f"https://127.0.0.1:{self.port}"),
            ("user only", f"https://{user}@127.0.0.1:{self.port}", f"https://127.0.0.1:{self.port}"),
            ("password with '/'", f"https://{user}:{password[:6]}/{password[6:]}@127.0.0.1:{self.port}", None),
        )
        try:
            for what, url, shown in cases:
                with self.subTest(what):
                    reg("add", auth, "/v", "Url", "/t", "REG_SZ", "/d", url)
                    result = self.run_check("--namespace", NAMESPACE)
                    output = result.stdout + result.stderr
                    self.assertEqual(result.returncode, 0, output)
                    if shown:
                        self.assertRegex(result.stdout, rf"Service host\s+{re.escape(shown)}\n")
                    else:
                        self.assertRegex(result.stdout, r"Service host\s+\(a URL the check cannot read")
                    for secret in (user, password, password[:6], password[6:], self.header_value, self.token):
                        self.assertNotIn(secret, output)
        finally:
            reg("add", auth, "/v", "Url", "/t", "REG_SZ", "/d", f"https://127.0.0.1:{self.port}")

    def test_3_bad_command_lines(self):
        for args, message in ((["--bogus"], "unknown option"), (["--namespace", "..\\x"], "not a plain name")):
            with self.subTest(args=args):
                result = self.run_check(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
