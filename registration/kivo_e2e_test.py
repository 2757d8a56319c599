#!/usr/bin/python3
"""End to end: tessaline-host.exe with the real plugin DLL and the companion
stand-ins, uploading over HTTPS to the stand-in Kivo service.

    kivo_e2e_test.py BIN_DIR SOURCE_DIR [unittest selectors...]

Needs WINEPREFIX (CTest sets it). The Windows side runs in a private mount
namespace in which the service's CA bundle replaces the one Wine trusts.
MachineFacts changes the machine's manufacturer value, which every device
document reports: run it alone (CTest does). Also usable as a library by the
bench and the soak (KivoRun, MachineManufacturer).
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

BIN_DIR = SOURCE_DIR = None
HEADER_VALUE = "e2e-header-" + os.urandom(8).hex()
TOKEN = "e2e-token-" + os.urandom(8).hex()
CONFIG, VERSION = "e2e", "26.4"


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def reg_text(value):
    return value.replace("\\", "\\\\").replace('"', '\\"')


def multi_sz(*values):
    data = "".join(v + "\0" for v in values) + "\0"
    return "hex(7):" + ",".join("%02x,%02x" % (b & 0xFF, b >> 8) for b in map(ord, data))


SYSTEM_INFORMATION_KEY = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SystemInformation"


class MachineManufacturer:
    """The machine's "SystemManufacturer" value, which the device document
    reports: set() changes it, restore() puts back what was there (or
    removes it). Machine-wide: only for tests that run alone."""

    def __init__(self, run):
        self.run = run
        export = os.path.join(run.folder.name, "system_information.reg")
        subprocess.run(["wine", "reg", "export", SYSTEM_INFORMATION_KEY, winpath(export), "/y"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.previous = None
        if os.path.exists(export):
            with open(export, encoding="utf-16") as f:
                match = re.search(r'^"SystemManufacturer"="((?:[^"\\]|\\.)*)"', f.read(), re.M)
            if match:
                self.previous = re.sub(r"\\(.)", r"\1", match.group(1))

    def set(self, text):
        self.run.regedit('[%s]\r\n"SystemManufacturer"="%s"\r\n' % (SYSTEM_INFORMATION_KEY, reg_text(text)))

    def restore(self):
        value = '"%s"' % reg_text(self.previous) if self.previous is not None else "-"
        self.run.regedit('[%s]\r\n"SystemManufacturer"=%s\r\n' % (SYSTEM_INFORMATION_KEY, value))


class KivoRun:
    """One namespace of its own: service, registry, host; all undone by close()."""

    def __init__(self, bin_dir, source_dir):
        self.bin_dir, self.source_dir = bin_dir, source_dir
        self.namespace = "kivoe2e%d_%d" % (os.getpid(), int(time.time() * 1000) % 100000000)
        self.standins_key = "Software\\KivoTests\\e2e_" + self.namespace
        self.folder = tempfile.TemporaryDirectory(prefix="kivo_e2e_")
        self.service = None
        self.host = None
        self.output = []
        self.output_changed = threading.Condition()
        self.start_service()
        self.configure_registry()

    # The service ------------------------------------------------------------
    def start_service(self):
        secrets = os.path.join(self.folder.name, "secrets.json")
        with open(secrets, "w") as f:
            json.dump({"headers": {"X-Kivo-Auth": HEADER_VALUE}, "query": {"token": TOKEN}}, f)
        ports = os.path.join(self.folder.name, "ports")
        self.store = os.path.join(self.folder.name, "store.jsonl")
        self.service = subprocess.Popen(
            [sys.executable, os.path.join(self.source_dir, "service", "kivo_service.py"),
             "--shared-certs", "--config", secrets,
             "--store", self.store, "--requests", os.path.join(self.folder.name, "requests.jsonl"),
             "--port-file", ports],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while not os.path.exists(ports):
            if time.time() > deadline or self.service.poll() is not None:
                raise RuntimeError("the stand-in service did not start")
            time.sleep(0.05)
        values = dict(line.split(" ", 1) for line in open(ports).read().splitlines())
        self.port, self.control_port = int(values["PORT"]), int(values["CONTROL_PORT"])
        self.bundle = values["BUNDLE"]

    def control(self, method, path, body=b""):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path),
                                         data=body if method == "POST" else None, method=method)
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def documents(self):
        return self.control("GET", "/documents")

    def requests(self):
        return self.control("GET", "/requests")

    def wait_for(self, what, predicate, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.02)
        raise AssertionError("timed out waiting for " + what)

    # The registry -----------------------------------------------------------
    def regedit(self, text):
        path = os.path.join(self.folder.name, "settings.reg")
        with open(path, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n" + text)
        subprocess.run(["wine", "reg", "import", winpath(path), "/reg:64"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def machine_key(self):
        # The plugin is 32-bit: its HKLM\SOFTWARE is the Wow6432Node view.
        return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Norvesk\\KR\\" + self.namespace

    def configure_registry(self):
        lines = ["[%s\\ZEL\\DelayLoad]" % self.machine_key()]
        for dll in ("nv_zel_client_auth_32.dll", "zel_proxy_resolver_32.dll", "nv_customization_32.dll"):
            lines.append('"%s"="%s"' % (dll, reg_text(winpath(os.path.join(self.bin_dir, dll)))))
        lines += ["", "[%s\\Tessaline]" % self.machine_key(), '"Config"="%s"' % CONFIG, '"Version"="%s"' % VERSION]
        user = "HKEY_CURRENT_USER\\" + self.standins_key
        lines += ["", "[%s\\nv_customization_32\\Values]" % user,
                  '"%s/pex_service/Pex.UnifiedKinwarden.Enabled"=dword:00000001' % self.namespace,
                  "", "[%s\\nv_zel_client_auth_32]" % user,
                  '"Url"="https://127.0.0.1:%d"' % self.port,
                  '"Headers"=' + multi_sz("X-Kivo-Auth=" + HEADER_VALUE),
                  '"QueryParameters"=' + multi_sz("token=" + TOKEN), ""]
        self.regedit("\r\n".join(lines) + "\r\n")

    # The host ---------------------------------------------------------------
    def start_host(self, *extra):
        env = dict(os.environ, KIVO_STANDINS_KEY=self.standins_key, WINEDEBUG="-all")
        command = ["unshare", "-m", "sh", "-c",
                   'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', self.bundle,
                   "wine", os.path.join(self.bin_dir, "tessaline-host.exe"), "--namespace", self.namespace, *extra]
        self.output = []
        self.host = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        threading.Thread(target=self.read_output, args=(self.host,), daemon=True).start()

    def read_output(self, process):
        for line in process.stdout:
            with self.output_changed:
                self.output.append((time.perf_counter(), line.rstrip("\r\n")))
                self.output_changed.notify_all()

    def send(self, command):
        self.host.stdin.write(command + "\n")
        self.host.stdin.flush()

    def wait_for_line(self, prefix, timeout=60):
        deadline = time.time() + timeout
        with self.output_changed:
            while True:
                for stamp, line in self.output:
                    if line.startswith(prefix):
                        return stamp, line
                remaining = deadline - time.time()
                if remaining <= 0:
                    raise AssertionError("host never printed %r; output: %r" % (prefix, self.output))
                self.output_changed.wait(remaining)

    def stop_host(self):
        if self.host and self.host.poll() is None:
            try:
                self.send("stop")
            except OSError:
                pass
            try:
                self.host.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.host.kill()
                self.host.wait()
        return self.host.returncode if self.host else None

    def log_text(self):
        root = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        found = []
        for folder, _, files in os.walk(root):
            if self.namespace.lower() in folder.lower() and "tessaline_kivo_plugin.log" in files:
                found.append(os.path.join(folder, "tessaline_kivo_plugin.log"))
        return "".join(open(p, encoding="utf-8", errors="replace").read() for p in found), found

    def close(self):
        self.stop_host()
        self.regedit("[-%s]\r\n\r\n[-HKEY_CURRENT_USER\\%s]\r\n" % (self.machine_key(), self.standins_key))
        if self.service:
            self.service.terminate()
            self.service.wait()
        self.folder.cleanup()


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
        finally:
            self.run_.close()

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
