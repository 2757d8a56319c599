#!/usr/bin/python3
"""A stand-in Kivo service: HTTPS on 127.0.0.1 that takes device documents.

    kivo_service.py [--port N] [--control-port N]
                    (--make-certs DIR | --cert PEM --key KEY)
                    [--header NAME=VALUE]... [--query NAME=VALUE]... [--config FILE]
                    [--store FILE] [--requests FILE] [--script FILE] [--port-file FILE]
                    [-- command args...]

The device listener (HTTPS, TLS 1.2 or later) accepts only POST "/devices/"
that carries every configured header with its exact value and every
configured query parameter with its exact value, and a JSON body. Such a
request is answered 201 and its document is appended to the store (JSON
lines), unless the script says otherwise (see below). Refusals: 404 other
path, 405 other method, 401 a header missing or wrong, 403 a query parameter
missing or wrong, 400 a body that is not JSON.

The configured header values and query values are secrets: they are compared
and never written anywhere (not to stdout, not to the store, not to the
request record).

--config FILE is JSON {"headers": {NAME: VALUE}, "query": {NAME: VALUE}},
merged with --header and --query.

Certificates: --make-certs DIR makes (or reuses) a test CA and a server
certificate for 127.0.0.1 and localhost with openssl, and writes
DIR/bundle.pem, the system bundle followed by the test CA (for bind-mounting
over /etc/ssl/certs/ca-certificates.crt in a private mount namespace, which is
what Wine trusts), and untrusted.pem/.key of a CA no bundle holds
(--untrusted serves it). --shared-certs uses the folder "test-certs" beside
$WINEPREFIX, which everything running in that prefix must share: Wine keeps
the trusted roots in the prefix's registry and each process replaces them
with its own bundle. --certs-only makes them, prints BUNDLE and exits. Never
add the test CA to the machine's trust store.

Printed on stdout, one per line, once listening:
    PORT <device listener port>
    CONTROL_PORT <plain HTTP control listener port>
    BUNDLE <path>          (with --make-certs)
--port-file FILE gets the same lines. With a command after "--" the service
exports KIVO_SERVICE_PORT, KIVO_SERVICE_CONTROL_PORT and KIVO_SERVICE_BUNDLE,
runs the command, stops when it ends and exits with its status.

Store (--store, JSON lines), one line per accepted document:
    {"time": ISO-8601 UTC, "transaction": X-Transaction or null,
     "userAgent": ..., "body": the body text as received, "document": parsed}
Request record (--requests, JSON lines), one line per request when it arrives
and is decided (values of configured headers and the query are left out):
    {"time", "method", "path" (without query), "transaction", "userAgent",
     "headerNames": [...], "queryNames": [...], "authorized": bool,
     "outcome": "201" | "<status>" | "hang" | "close" | ...}

Script: responses separated by lines "next"; the n-th device request that
passes the checks gets the n-th response, the last one repeating. Set it with
--script FILE (read once), or at any time on the control listener. Lines:
    status CODE             default 201; a 2xx status stores the document
    header NAME: VALUE      extra response header
    body TEXT               UTF-8 body (default {"status":"created"})
    body-hex HEX            raw bytes
    body-repeat COUNT HEX   COUNT copies of one byte (a large body)
    slow CHUNK DELAY_MS     body in CHUNK-byte pieces, pausing before each
    hang                    never answer (until released or the client leaves)
    close                   close the connection without an answer

Control listener (plain HTTP, 127.0.0.1):
    POST /script     body: the script        POST /reset    forget all
    POST /release    end waiting hangs       GET /documents the store, JSON list
    GET  /requests   the request record      GET /count     accepted documents
"""

import argparse
import datetime
import fcntl
import http.server
import json
import os
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
DEFAULT_BODY = b'{"status":"created"}'


def make_certs(folder):
    """Test CA, server certificate for 127.0.0.1/localhost, and the bundle;
    also a server certificate of a second CA that no bundle holds
    (untrusted.pem/.key). Files already in folder are reused.

    Wine's crypt32 copies the bundle a process trusts into the prefix's
    registry root store and drops roots missing from it, so processes that
    trust different test CAs at the same time take each other's trust away.
    Everything that runs in one prefix therefore shares one folder (see
    shared_cert_folder) and so one CA."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, pem = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
    bundle = os.path.join(folder, "bundle.pem")
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _cert_folder_current(folder, pem):
            return pem, key, bundle
        # An older or expiring set is made again as a whole: a CA, its server
        # certificate and the bundle belong together.
        for name in CERT_FILES:
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))

        def run(*args):
            subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def make_server(name, ca_name):
            csr, ext = os.path.join(folder, name + ".csr"), os.path.join(folder, name + ".ext")
            run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Kivo Service Test/CN=127.0.0.1",
                "-keyout", os.path.join(folder, name + ".key"), "-out", csr)
            with open(ext, "w") as f:
                # Wine's host-name check reads only the DNS names of the
                # alternative names, so the address is also given as a DNS name.
                f.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
            run("x509", "-req", "-in", csr, "-CA", os.path.join(folder, ca_name + ".pem"),
                "-CAkey", os.path.join(folder, ca_name + ".key"), "-CAcreateserial", "-days", "20",
                "-extfile", ext, "-out", os.path.join(folder, name + ".pem"))

        # RFC 5280 asks a CA for keyCertSign; strict verifiers (Python 3.13's
        # default context among them) refuse a CA without key usage.
        ca_extensions = ["-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
            "/O=Kivo Service Test/CN=Kivo Service Test CA", *ca_extensions, "-keyout", ca_key, "-out", ca_pem)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
            "/O=Kivo Untrusted/CN=Kivo Untrusted CA", *ca_extensions,
            "-keyout", os.path.join(folder, "untrusted-ca.key"), "-out", os.path.join(folder, "untrusted-ca.pem"))
        make_server("server", "ca")
        with open(bundle + ".tmp", "wb") as out:
            with open(SYSTEM_BUNDLE, "rb") as system:
                shutil.copyfileobj(system, out)
            with open(ca_pem, "rb") as ca:
                out.write(b"\n" + ca.read())
        os.rename(bundle + ".tmp", bundle)
        make_server("untrusted", "untrusted-ca")
        with open(os.path.join(folder, CERT_FORM_FILE), "w") as f:  # last: marks the folder complete
            f.write(CERT_FORM + "\n")
    return pem, key, bundle


# The form of a certificate folder; a folder of another form (or none: made
# before the CA had key usage) is made again.
CERT_FORM = "2 ca-key-usage"
CERT_FORM_FILE = "form.txt"
CERT_FILES = (CERT_FORM_FILE, "bundle.pem", "ca.key", "ca.pem", "ca.srl", "untrusted-ca.key", "untrusted-ca.pem",
              "untrusted-ca.srl", *(name + ext for name in ("server", "untrusted")
                                    for ext in (".key", ".pem", ".csr", ".ext")))


def _cert_folder_current(folder, server_pem):
    try:
        with open(os.path.join(folder, CERT_FORM_FILE)) as f:
            if f.read().strip() != CERT_FORM:
                return False
    except OSError:
        return False
    # The server certificates last 20 days; a build tree outlives that.
    day = str(24 * 3600)
    return subprocess.run(["openssl", "x509", "-checkend", day, "-noout", "-in", server_pem],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def shared_cert_folder():
    """The certificate folder of the Wine prefix in use: beside the prefix."""
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")).rstrip("/")
    return os.path.join(os.path.dirname(prefix), "test-certs")


def parse_script(text):
    responses, current = [], []
    for raw in text.splitlines():
        line = raw.rstrip("\r")
        if line.strip() == "next":
            responses.append(current)
            current = []
        elif line.strip():
            current.append(line)
    responses.append(current)
    parsed = []
    for lines in responses:
        response = {"status": 201, "headers": [], "body": DEFAULT_BODY, "slow": None, "mode": "answer"}
        for line in lines:
            word, _, rest = line.partition(" ")
            if word == "status":
                response["status"] = int(rest.split()[0])
            elif word == "header":
                name, _, value = rest.partition(":")
                response["headers"].append((name.strip(), value.strip()))
            elif word == "body":
                response["body"] = rest.encode("utf-8")
            elif word == "body-hex":
                response["body"] = bytes.fromhex(rest.strip())
            elif word == "body-repeat":
                count, byte = rest.split()
                response["body"] = bytes.fromhex(byte) * int(count)
            elif word == "slow":
                chunk, delay = rest.split()
                response["slow"] = (max(1, int(chunk)), int(delay) / 1000.0)
            elif word in ("hang", "close"):
                response["mode"] = word
            else:
                raise ValueError("unknown script line: " + line)
        parsed.append(response)
    return parsed


class ServiceState:
    def __init__(self, headers, query, store, requests):
        self.headers = headers  # name -> value; compared case-insensitively by name
        self.query = query
        self.store_path = store
        self.requests_path = requests
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.script = parse_script("")
            self.served = 0
            self.documents = []
            self.records = []
            self.release.set()
            self.release = threading.Event()
            for path in (self.store_path, self.requests_path):
                if path:
                    open(path, "w").close()

    def next_response(self):
        with self.lock:
            response = self.script[min(self.served, len(self.script) - 1)]
            self.served += 1
            return response

    def append(self, kind, entry):
        with self.lock:
            target = self.documents if kind == "store" else self.records
            target.append(entry)
            path = self.store_path if kind == "store" else self.requests_path
            if path:
                with open(path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def quick_ack(connection):
    # Linux drops quick ACK again after a while, so it is set before every
    # read: WinHTTP sends headers and body apart, and a delayed ACK would hold
    # its next segment back (Nagle) for ~40 ms.
    try:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
    except (OSError, AttributeError):
        pass


def read_exactly(handler, length):
    parts, remaining = [], length
    while remaining > 0:
        quick_ack(handler.connection)
        part = handler.rfile.read1(min(remaining, 262144))
        if not part:
            break
        parts.append(part)
        remaining -= len(part)
    return b"".join(parts)


class DeviceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KivoStandIn/1.0"
    # The answer's headers and body go out as separate writes; without this
    # each answer waits for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass  # request lines hold the query token

    def handle_one_request(self):
        # The request line and headers of the next request on this connection.
        quick_ack(self.connection)
        super().handle_one_request()

    def do_POST(self):
        self.handle_device("POST")

    def do_GET(self):
        self.handle_device("GET")

    def do_PUT(self):
        self.handle_device("PUT")

    def handle_device(self, method):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = read_exactly(self, length) if length > 0 else b""
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        record = {
            "time": now_text(), "method": method, "path": url.path,
            "transaction": self.headers.get("X-Transaction"),
            "userAgent": self.headers.get("User-Agent"),
            "headerNames": list(self.headers.keys()),
            "queryNames": list(query.keys()),
        }
        status = None
        if url.path != "/devices/":
            status = 404
        elif method != "POST":
            status = 405
        elif any(self.headers.get(name) != value for name, value in state.headers.items()):
            status = 401
        elif any(query.get(name) != [value] for name, value in state.query.items()):
            status = 403
        record["authorized"] = status not in (401, 403)
        document = None
        if status is None:
            try:
                document = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                status = 400
        if status is not None:
            record["outcome"] = str(status)
            state.append("requests", record)
            self.answer(status, [], b'{"error":%d}' % status, None)
            return

        response = state.next_response()
        record["outcome"] = response["mode"] if response["mode"] != "answer" else str(response["status"])
        if response["mode"] == "answer" and 200 <= response["status"] < 300:
            state.append("store", {"time": record["time"], "transaction": record["transaction"],
                                   "userAgent": record["userAgent"], "body": body.decode("utf-8"),
                                   "document": document})
        state.append("requests", record)
        if response["mode"] == "hang":
            self.hang(state.release)
        elif response["mode"] == "close":
            self.close_connection = True
        else:
            self.answer(response["status"], response["headers"], response["body"], response["slow"])

    def hang(self, release):
        # Waits until released or until the client goes away (readable with
        # nothing to read), so a cancelled upload frees the thread.
        self.close_connection = True
        while not release.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable:
                # Whatever a hanging client sends more is dropped: the
                # connection closes without an answer anyway.
                try:
                    if not self.connection.recv(1):
                        return
                except ssl.SSLWantReadError:
                    continue
                except (OSError, ssl.SSLError, ValueError):
                    return

    def answer(self, status, headers, body, slow):
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if slow is None:
                self.wfile.write(body)
            else:
                chunk, delay = slow
                for start in range(0, len(body), chunk):
                    time.sleep(delay)
                    self.wfile.write(body[start:start + chunk])
                    self.wfile.flush()
        except (OSError, ssl.SSLError):
            self.close_connection = True


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def reply(self, status, payload):
        data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        with state.lock:
            if self.path == "/documents":
                return self.reply(200, list(state.documents))
            if self.path == "/requests":
                return self.reply(200, list(state.records))
            if self.path == "/count":
                return self.reply(200, len(state.documents))
        self.reply(404, {"error": "unknown"})

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8") if length else ""
        if self.path == "/script":
            try:
                script = parse_script(body)
            except ValueError as error:
                return self.reply(400, {"error": str(error)})
            with state.lock:
                state.script, state.served = script, 0
            return self.reply(200, {"ok": True})
        if self.path == "/release":
            with state.lock:
                state.release.set()
                state.release = threading.Event()
            return self.reply(200, {"ok": True})
        if self.path == "/reset":
            state.reset()
            return self.reply(200, {"ok": True})
        self.reply(404, {"error": "unknown"})


class Listener(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, port, handler, state, context=None):
        super().__init__(("127.0.0.1", port), handler)
        self.state = state
        self.context = context

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread, so a client that
        # stalls in it cannot block the accept loop.
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


def pairs(values, what):
    result = {}
    for item in values or []:
        name, sep, value = item.partition("=")
        if not sep or not name:
            raise SystemExit("--%s needs NAME=VALUE" % what)
        result[name] = value
    return result


def main():
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        index = argv.index("--")
        argv, command = argv[:index], argv[index + 1:]
    parser = argparse.ArgumentParser(description="Stand-in Kivo service (HTTPS, 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--make-certs", metavar="DIR")
    parser.add_argument("--shared-certs", action="store_true",
                        help="use (or make) the certificate folder shared by everything in this Wine prefix")
    parser.add_argument("--certs-only", action="store_true", help="make the certificates, print BUNDLE, exit")
    parser.add_argument("--untrusted", action="store_true",
                        help="serve the certificate of the CA that no bundle holds")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--header", action="append")
    parser.add_argument("--query", action="append")
    parser.add_argument("--config")
    parser.add_argument("--store")
    parser.add_argument("--requests")
    parser.add_argument("--script")
    parser.add_argument("--port-file")
    args = parser.parse_args(argv)

    headers, query = {}, {}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
        headers.update(config.get("headers", {}))
        query.update(config.get("query", {}))
    headers.update(pairs(args.header, "header"))
    query.update(pairs(args.query, "query"))

    bundle = None
    if args.shared_certs:
        args.make_certs = shared_cert_folder()
    if args.make_certs:
        cert, key, bundle = make_certs(args.make_certs)
        if args.untrusted:
            cert, key = (os.path.join(args.make_certs, "untrusted" + ext) for ext in (".pem", ".key"))
        if args.certs_only:
            print("BUNDLE", bundle, flush=True)
            return 0
    elif args.cert and args.key:
        cert, key = args.cert, args.key
    else:
        raise SystemExit("give --make-certs DIR or --cert and --key")
    # The plugin speaks TLS 1.2 only, and Wine's schannel fails the handshake
    # (12157) against a server that also offers TLS 1.3.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)

    state = ServiceState(headers, query, args.store, args.requests)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            state.script = parse_script(f.read())
    device = Listener(args.port, DeviceHandler, state, context)
    control = Listener(args.control_port, ControlHandler, state)
    for server in (device, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    lines = ["PORT %d" % device.server_address[1], "CONTROL_PORT %d" % control.server_address[1]]
    if bundle:
        lines.append("BUNDLE " + bundle)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    print("\n".join(lines), flush=True)

    try:
        if command:
            env = dict(os.environ, KIVO_SERVICE_PORT=str(device.server_address[1]),
                       KIVO_SERVICE_CONTROL_PORT=str(control.server_address[1]))
            if bundle:
                env["KIVO_SERVICE_BUNDLE"] = bundle
            return subprocess.call(command, env=env)
        threading.Event().wait()
    except KeyboardInterrupt:
        return 0
    finally:
        state.release.set()
        device.shutdown()
        control.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
