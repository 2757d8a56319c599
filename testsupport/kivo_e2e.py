#!/usr/bin/python3
"""The host harness of the end-to-end tests, the fault, bad-input and soak
suites and the registration bench: tessaline-host.exe with the real plugin
DLL, the companion stand-ins and the stand-in Kivo service over HTTPS, each
run in a namespace of its own (KivoRun), plus what the fault cases need:
registry values of any type, stand-in settings, the logging settings, a
service that starts late or with another certificate, a raw TLS responder
for malformed answers, log records parsed into fields, the machine's
manufacturer value, and the host's memory and handle figures read from
Windows.

Needs WINEPREFIX (CTest sets it). The Windows side runs in a private mount
namespace in which the service's CA bundle replaces the one Wine trusts.
"""

import html
import itertools
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HEADER_VALUE = "e2e-header-" + os.urandom(8).hex()
TOKEN = "e2e-token-" + os.urandom(8).hex()
SECRETS = (HEADER_VALUE, TOKEN)
CONFIG, VERSION = "e2e", "26.4"

# Machine-wide paths as the 32-bit plugin names them; regedit() imports into
# the 32-bit view, where the registry redirector keeps them (Wow6432Node is
# the redirector's own and not for direct use).
MACHINE_BASE = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvesk\\KR\\"
LOGGING_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvesk\\ZEL\\Logging"
PLUGIN_LOGGING_KEY = LOGGING_KEY + "\\Tessaline\\tessaline_kivo_plugin"
SYSTEM_INFORMATION_KEY = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SystemInformation"
CLIENT_AUTH = "nv_zel_client_auth_32"
PROXY_RESOLVER = "zel_proxy_resolver_32"
CUSTOMIZATION = "nv_customization_32"

# One record line: date, time with milliseconds, [pid.tid], the two level
# letters ("*F", "*E", ".W", " I", " D", " V", or two blanks for any other
# level), tag: message.
RECORD = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[([0-9A-Fa-f]+)\.([0-9A-Fa-f]+)\] "
                    r"(\*[FE]|\.W| [IDV]|  ): (.*)$")



def winpath(path):
    return "Z:" + path.replace("/", "\\")


def reg_text(value):
    return value.replace("\\", "\\\\").replace('"', '\\"')


def multi_sz(*values):
    data = "".join(v + "\0" for v in values) + "\0"
    return "hex(7):" + ",".join("%02x,%02x" % (b & 0xFF, b >> 8) for b in map(ord, data))



def reg_data(kind, value):
    """The .reg form of one value: kind is sz, expand_sz, multi_sz, dword, binary or hex(N)."""
    if kind == "sz":
        return '"%s"' % reg_text(value)
    if kind == "dword":
        return "dword:%08x" % value
    if kind == "multi_sz":
        return multi_sz(*value)
    if kind == "expand_sz":
        data = (value + "\0").encode("utf-16-le")
        return "hex(2):" + ",".join("%02x" % b for b in data)
    if kind == "binary":
        return "hex:" + ",".join("%02x" % b for b in value)
    if kind.startswith("hex("):  # raw bytes with any type number, e.g. REG_SZ without terminator
        return kind + ":" + ",".join("%02x" % b for b in value)
    raise ValueError(kind)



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



_run_numbers = itertools.count()


class KivoRun:
    """A namespace of its own: service, registry, host; all undone by close().

    namespace: the namespace to use (default: a fresh unique one).
    start_service: False leaves the service down until start_service() is called."""

    def __init__(self, bin_dir, source_dir, namespace=None, start_service=True, service_port=0):
        self.bin_dir, self.source_dir = bin_dir, source_dir
        unique = "%d_%d_%d" % (os.getpid(), int(time.time() * 1000) % 100000000, next(_run_numbers))
        self.namespace = namespace or "kivoe2e" + unique
        # Two runs may share a namespace; each has stand-in settings of its own.
        self.standins_key = "Software\\KivoTests\\e2e_" + unique
        self.folder = tempfile.TemporaryDirectory(prefix="kivo_e2e_")
        self.service = None
        self.host = None
        self.output = []
        self.output_changed = threading.Condition()
        # 0: the service's first start binds a port of its own choosing and
        # reports it; a port picked here and freed again could be taken by
        # any other process's socket before the service binds it.
        self.port = service_port
        self.certs = shared_certs(source_dir)
        self.machine_keys = [self.machine_key()]
        self.start_service()
        if not start_service:  # the certificates stay; the port is refused until start_service()
            self.stop_service()
        self.configure_registry()

    # The service ------------------------------------------------------------
    def start_service(self, cert=None, key=None):
        """Starts (or restarts) the service on self.port; the same test CA every time."""
        secrets = os.path.join(self.folder.name, "secrets.json")
        with open(secrets, "w") as f:
            json.dump({"headers": {"X-Kivo-Auth": HEADER_VALUE}, "query": {"token": TOKEN}}, f)
        ports = os.path.join(self.folder.name, "ports")
        if os.path.exists(ports):
            os.unlink(ports)
        self.store = os.path.join(self.folder.name, "store.jsonl")
        tls = ["--cert", cert or os.path.join(self.certs, "server.pem"),
               "--key", key or os.path.join(self.certs, "server.key")]
        self.service = subprocess.Popen(
            [sys.executable, os.path.join(self.source_dir, "service", "kivo_service.py"), "--port", str(self.port),
             *tls, "--config", secrets, "--store", self.store,
             "--requests", os.path.join(self.folder.name, "requests.jsonl"), "--port-file", ports],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The service writes the file whole (by a rename) once both listeners listen.
        deadline = time.time() + 60
        while not os.path.exists(ports):
            if time.time() > deadline or self.service.poll() is not None:
                raise RuntimeError("the stand-in service did not start")
            time.sleep(0.05)
        values = dict(line.split(" ", 1) for line in open(ports).read().splitlines() if " " in line)
        self.control_port = int(values["CONTROL_PORT"])
        self.port = int(values["PORT"])  # a restart binds the same port again
        self.bundle = os.path.join(self.certs, "bundle.pem")

    def stop_service(self):
        if self.service:
            self.service.terminate()
            self.service.wait()
            self.service = None

    def control(self, method, path, body=b""):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path),
                                         data=body if method == "POST" else None, method=method)
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def script(self, text):
        self.control("POST", "/script", text.encode())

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
    def machine_key(self):
        return MACHINE_BASE + self.namespace

    def regedit(self, text):
        """Imports .reg text into the 32-bit view, the plugin's own: HKLM\\SOFTWARE
        paths land where a 32-bit process opens them."""
        path = os.path.join(self.folder.name, "settings.reg")
        with open(path, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n" + text)
        subprocess.run(["wine", "reg", "import", winpath(path), "/reg:32"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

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

    def set_values(self, key, values):
        """values: {name: (kind, value)}; kind None deletes the value."""
        lines = ["[%s]" % key]
        for name, (kind, value) in values.items():
            label = '"%s"' % reg_text(name) if name else "@"
            lines.append(label + "=" + ("-" if kind is None else reg_data(kind, value)))
        self.regedit("\r\n".join(lines) + "\r\n\r\n")

    def standin(self, library, **values):
        """Stand-in settings, e.g. standin(CLIENT_AUTH, Codes=("multi_sz", ["5", "0"]))."""
        self.set_values("HKEY_CURRENT_USER\\%s\\%s" % (self.standins_key, library), values)

    def product(self, **values):
        self.set_values(self.machine_key() + "\\Tessaline", values)

    def delay_load(self, **values):
        self.set_values(self.machine_key() + "\\ZEL\\DelayLoad", {k + ".dll": v for k, v in values.items()})

    def journal(self):
        """Path of the stand-ins' shared journal (set on first use)."""
        path = os.path.join(self.folder.name, "journal.txt")
        if not getattr(self, "_journal_set", False):
            for library in (CLIENT_AUTH, PROXY_RESOLVER, CUSTOMIZATION):
                self.standin(library, Journal=("sz", winpath(path)))
            self._journal_set = True
        return path

    def journal_lines(self):
        path = self.journal()
        if not os.path.exists(path):
            return []
        return open(path, encoding="utf-8", errors="replace").read().splitlines()

    def close(self):
        self.stop_host()
        text = "".join("[-%s]\r\n\r\n" % key for key in self.machine_keys)
        self.regedit(text + "[-HKEY_CURRENT_USER\\%s]\r\n" % self.standins_key)
        self.stop_service()
        self.folder.cleanup()

    # The host ---------------------------------------------------------------
    def start_host(self, *extra, trusted=True):
        """trusted=False runs the host without the test CA: the service's certificate is not trusted."""
        env = dict(os.environ, KIVO_STANDINS_KEY=self.standins_key, WINEDEBUG="-all")
        host = ["wine", os.path.join(self.bin_dir, "tessaline-host.exe"), "--namespace", self.namespace, *extra]
        command = host if not trusted else [
            "unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"',
            self.bundle] + host
        self.output = []
        self.host = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        threading.Thread(target=self.read_output, args=(self.host,), daemon=True).start()
        return self.host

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

    # The log ----------------------------------------------------------------
    def log_files(self):
        root = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        wanted = self.namespace.lower()
        found = []
        for folder, _, files in os.walk(root):
            if wanted in folder.lower():
                found += [os.path.join(folder, f) for f in files if f.startswith("tessaline_kivo_plugin")]
        return sorted(found)

    def log_text(self):
        """The text of the namespace's log files, oldest first (.2.log, .1.log, .log), and their paths.
        Line ends stay as the logger wrote them (CR LF); record_lines() splits the text."""
        order = {"tessaline_kivo_plugin.2.log": 0, "tessaline_kivo_plugin.1.log": 1, "tessaline_kivo_plugin.log": 2}
        files = sorted((p for p in self.log_files() if os.path.basename(p) in order),
                       key=lambda p: order[os.path.basename(p)])
        text = ""
        for path in files:
            try:
                with open(path, encoding="utf-8", errors="replace", newline="") as f:  # line ends as written
                    text += f.read()
            except FileNotFoundError:  # rotated away while the plugin writes on
                pass
        return text, files

    def records(self):
        """(level, tag, message) of every record line of the current log file, in order."""
        result = []
        for line in record_lines(self.log_text()[0]):
            match = RECORD.match(line)
            if match:
                level, text = match.group(4).strip("*. "), match.group(5)
                tag, _, message = text.partition(": ")
                result.append((level, tag, message))
        return result

    def messages(self, tag=None):
        return [m for level, t, m in self.records() if tag is None or t == tag]

    def wait_for_record(self, message, count=1, timeout=60):
        return self.wait_for("%d x %r in the log" % (count, message),
                             lambda: self.messages().count(message) >= count, timeout)

    def host_pid(self):
        """The host's Windows process id, from its own log records."""
        for line in record_lines(self.log_text()[0]):
            match = RECORD.match(line)
            if match:
                return int(match.group(2), 16)
        return None


def record_lines(text):
    """The lines of a log text as the logger ends them: at CR LF only. A U+2028,
    U+2029, NEL or bare LF inside a message is part of that record (str.splitlines
    would start a forged record there)."""
    lines = text.split("\r\n")
    return lines[:-1] if lines and lines[-1] == "" else lines


def _json_unescaped(text):
    return re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text).replace("\\/", "/")


# Independent readers of what a peer may have echoed: Python's own.
_DECODERS = (urllib.parse.unquote, urllib.parse.unquote_plus, html.unescape, _json_unescaped,
             lambda text: urllib.parse.unquote(text, encoding="latin-1"))


def leaked_runs(text, secrets, depth=3, run=8):
    """Runs of `run` characters of a secret (a shorter secret whole) found in the
    text or in any reading of it by up to `depth` decoders one after the other:
    what a log or an output must never hold. Returns [(run, reading)]."""
    readings, frontier = {text}, [text]
    for _ in range(depth):
        fresh = []
        for reading in frontier:
            for decode in _DECODERS:
                decoded = decode(reading)
                if decoded not in readings:
                    readings.add(decoded)
                    fresh.append(decoded)
        frontier = fresh
    found = []
    for secret in secrets:
        parts = {secret[i:i + run] for i in range(max(1, len(secret) - run + 1))}
        for part in parts:
            for reading in readings:
                if part in reading:
                    found.append((part, reading[max(0, reading.find(part) - 40):reading.find(part) + len(part) + 40]))
                    break
    return found


def shared_certs(source_dir):
    """The certificate folder every process of this Wine prefix trusts.

    Wine's crypt32 copies the trusted bundle into the prefix's registry root
    store and drops roots missing from the bundle a process sees, so runs
    that trust different test CAs at the same time take each other's trust
    away. Every run therefore trusts the same bundle; the untrusted case uses
    a server certificate of a second CA that no bundle holds (untrusted.pem)."""
    result = subprocess.run([sys.executable, os.path.join(source_dir, "service", "kivo_service.py"),
                             "--shared-certs", "--certs-only"], check=True, capture_output=True, text=True)
    bundle = result.stdout.split("BUNDLE ", 1)[1].strip()
    return os.path.dirname(bundle)


class RawTlsResponder:
    """A TLS listener on 127.0.0.1 that reads one request and answers with exact bytes,
    for answers the stand-in service cannot give (malformed or huge header blocks)."""

    def __init__(self, cert, key, answer):
        self.answer = answer
        self.requests = 0
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.context = context
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.closed = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.closed:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(raw,), daemon=True).start()

    def handle(self, raw):
        try:
            raw.settimeout(20)
            conn = self.context.wrap_socket(raw, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1)) if b"ength" in head else 0
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            self.requests += 1
            answer = self.answer(self.requests) if callable(self.answer) else self.answer
            conn.sendall(answer)
            conn.close()
        except (OSError, ssl.SSLError, AttributeError):
            pass

    def close(self):
        self.closed = True
        self.sock.close()


def process_stats(bin_dir, pid, samples=1, interval_ms=0):
    """[(private bytes, handle count)] of a Windows process, read with kivo-proc-stats.exe."""
    result = subprocess.run(["wine", os.path.join(bin_dir, "kivo-proc-stats.exe"), str(pid), str(samples),
                             str(interval_ms)], capture_output=True, text=True, timeout=60 + samples * interval_ms / 1000)
    stats = []
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "STATS":
            stats.append((int(parts[1]), int(parts[2])))
    return stats
