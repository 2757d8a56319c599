#!/usr/bin/python3
"""A scriptable HTTP(S) server on 127.0.0.1 for the test programs.

Usage as a CTest WRAPPER (starts the server, runs the command, stops it):

    http_test_server.py [--tls NAME CERT KEY]... [--plain NAME]... -- command args...

The plain HTTP listener's port is exported as KIVO_TEST_HTTP_PORT; each
--tls NAME listener's port, and each further --plain NAME listener's port,
as KIVO_TEST_<NAME>_PORT (CERT and KEY may name
environment variables, e.g. $KIVO_TEST_CERT_DIR/server.pem from
tls_test_env.sh). All listeners share the
scripts and the record of received requests. Without a command the server
prints its ports and serves until interrupted.

Control endpoints (on any listener):

    POST /_control/script?path=/x   body: the script for requests to /x
    POST /_control/reset            forget scripts, records and counters
    POST /_control/release          let requests waiting in "hang" end
    GET  /_control/count            number of requests recorded
    GET  /_control/requests         the recorded requests, see below
    GET  /_control/connections      "PORT COUNT" per listener that accepted
                                    connections (TCP accepts, TLS or not)

A script is a list of responses separated by lines "next"; the n-th request
to the path gets the n-th response, and the last one stays for all later
requests. A path is matched without its query. Lines of one response:

    status CODE [REASON]            default 200
    header NAME: VALUE              sent exactly as written, repeatable
    body TEXT                       UTF-8 text (rest of the line)
    body-hex HEX                    raw bytes
    body-repeat COUNT HEXBYTE       COUNT copies of one byte
    no-content-length               no Content-Length; the connection closes after the body
    slow CHUNK DELAY_MS             write the body in chunks with a pause before each
    hang                            record the request, never answer
    close                           record the request, close the connection unanswered
    redirect LOCATION               status 302 with Location
    echo                            the body is the request as received: request
                                    line, headers and body, lines ended by CR LF
    require-proxy-auth USER:PASS    answer 407 (Proxy-Authenticate: Basic) unless
                                    Proxy-Authorization carries these credentials
    post-only                       answer 405 unless the request is a POST with a body

Unscripted paths answer 404. Records, one block per request:

    request
    port PORT                       the listener that received it
    line METHOD TARGET VERSION
    header NAME: VALUE
    body HEX
    end
"""

import base64
import http.server
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.scripts = {}
            self.counters = {}
            self.records = []
            self.connections = {}
            self.release.set()
            self.release = threading.Event()


STATE = State()


def parse_script(text):
    responses = [[]]
    for line in text.splitlines():
        if line.strip() == "next":
            responses.append([])
        elif line.strip():
            responses[-1].append(line)
    return responses


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KivoTestServer/1"
    # Headers and body go out as separate writes; with Nagle's algorithm and
    # the client's delayed acknowledgement each answer would wait ~40 ms.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def quick_ack(self):
        # The client sends headers and body apart; acknowledging at once keeps
        # its Nagle's algorithm from holding the body back for ~40 ms.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except (OSError, AttributeError):
            pass

    def read_body(self):
        self.quick_ack()
        length = self.headers.get("Content-Length")
        if length:
            # Quick ACK is not sticky on Linux: re-arm it for every read, or a
            # long body meets the client's Nagle stall at its last segment.
            remaining, parts = int(length), []
            while remaining > 0:
                self.quick_ack()
                part = self.rfile.read1(min(remaining, 262144))
                if not part:
                    break
                parts.append(part)
                remaining -= len(part)
            return b"".join(parts)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def answer(self, status, headers, body, reason=None, content_length=True, chunk=0, delay=0.0):
        self.send_response_only(status, reason)
        for line in headers:
            name, _, value = line.partition(":")
            self.send_header(name, value.lstrip())
        if content_length:
            self.send_header("Content-Length", str(len(body)))
            if self.close_connection:
                self.send_header("Connection", "close")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD" or status in (204, 304):
            return
        if not chunk:
            self.wfile.write(body)
            return
        self.wfile.flush()
        for start in range(0, len(body), chunk):
            time.sleep(delay)
            self.wfile.write(body[start:start + chunk])
            self.wfile.flush()

    def handle_control(self, url, body):
        action = url.path[len("/_control/"):]
        if action == "script":
            path = urllib.parse.parse_qs(url.query).get("path", ["/"])[0]
            with STATE.lock:
                STATE.scripts[path] = parse_script(body.decode("utf-8"))
                STATE.counters[path] = 0
            self.answer(200, [], b"ok")
        elif action == "reset":
            STATE.reset()
            self.answer(200, [], b"ok")
        elif action == "release":
            with STATE.lock:
                STATE.release.set()
                STATE.release = threading.Event()
            self.answer(200, [], b"ok")
        elif action == "count":
            with STATE.lock:
                count = len(STATE.records)
            self.answer(200, [], str(count).encode())
        elif action == "requests":
            out = []
            with STATE.lock:
                records = list(STATE.records)
            for port, line, headers, data in records:
                out.append("request")
                out.append("port %d" % port)
                out.append("line " + line)
                for name, value in headers:
                    out.append("header %s: %s" % (name, value))
                out.append("body " + data.hex())
                out.append("end")
            self.answer(200, [], ("\n".join(out) + "\n").encode("utf-8"))
        elif action == "connections":
            with STATE.lock:
                counts = sorted(STATE.connections.items())
            self.answer(200, [], "".join("%d %d\n" % entry for entry in counts).encode())
        else:
            self.answer(404, [], b"unknown control")

    def handle_any(self):
        body = self.read_body()
        self.request_body = body
        self.quick_ack()
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            # One connection per control call: a WinHTTP that pools
            # connections across sessions (Wine) must not hand a control
            # connection, with its time-outs, to the client under test.
            self.close_connection = True
            self.handle_control(url, body)
            return
        with STATE.lock:
            STATE.records.append((self.server.server_address[1], self.requestline, list(self.headers.items()), body))
            script = STATE.scripts.get(url.path)
            if script is None:
                response = None
            else:
                index = min(STATE.counters[url.path], len(script) - 1)
                STATE.counters[url.path] += 1
                response = script[index]
            release = STATE.release
        if response is None:
            self.answer(404, [], b"no script")
            return
        self.play(response, release)

    def play(self, response, release):
        status, reason, headers, body = 200, None, [], b""
        content_length, chunk, delay = True, 0, 0.0
        for line in response:
            word, _, rest = line.partition(" ")
            if word == "status":
                code, _, text = rest.partition(" ")
                status, reason = int(code), (text or None)
            elif word == "header":
                headers.append(rest)
            elif word == "body":
                body = rest.encode("utf-8")
            elif word == "body-hex":
                body = bytes.fromhex(rest)
            elif word == "body-repeat":
                count, byte = rest.split()
                body = bytes([int(byte, 16)]) * int(count)
            elif word == "no-content-length":
                content_length = False
            elif word == "slow":
                size, ms = rest.split()
                chunk, delay = int(size), int(ms) / 1000.0
            elif word == "hang":
                # Until released, reset or the client goes away.
                while not release.wait(0.05):
                    if self.client_gone():
                        break
                self.close_connection = True
                return
            elif word == "close":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            elif word == "echo":
                body = ("%s\r\n%s\r\n" % (self.requestline, "".join(
                    "%s: %s\r\n" % item for item in self.headers.items()))).encode("utf-8") + self.request_body
            elif word == "redirect":
                status = 302
                headers.append("Location: " + rest)
            elif word == "post-only":
                # What a store of documents accepts: a GET, or a POST that
                # lost its body, stores nothing.
                if self.command != "POST" or not self.request_body:
                    self.answer(405, ["Allow: POST"], b"only a POST with a body is stored")
                    return
            elif word == "require-proxy-auth":
                expected = "Basic " + base64.b64encode(rest.encode("utf-8")).decode()
                if self.headers.get("Proxy-Authorization") != expected:
                    self.answer(407, ['Proxy-Authenticate: Basic realm="kivo"'], b"proxy authentication required")
                    return
        self.answer(status, headers, body, reason, content_length, chunk, delay)

    def client_gone(self):
        # A hung request sends nothing more, so a readable socket means the
        # client closed it (or gave up on the exchange).
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls_context = None

    def finish_request(self, request, client_address):
        with STATE.lock:
            port = self.server_address[1]
            STATE.connections[port] = STATE.connections.get(port, 0) + 1
        # The TLS handshake runs on the connection's own thread, so a client
        # that stalls in it cannot block the other connections.
        if self.tls_context:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def make_server(cert=None, key=None):
    server = Server(("127.0.0.1", 0), Handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        server.tls_context = context
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main(argv):
    tls = []
    plain = []
    command = []
    i = 0
    while i < len(argv):
        if argv[i] == "--tls":
            tls.append(tuple(argv[i + 1:i + 4]))
            i += 4
        elif argv[i] == "--plain":
            plain.append(argv[i + 1])
            i += 2
        elif argv[i] == "--":
            command = argv[i + 1:]
            break
        else:
            sys.exit("unknown argument: " + argv[i])
    env = dict(os.environ)
    servers = [make_server()]
    env["KIVO_TEST_HTTP_PORT"] = str(servers[0].server_address[1])
    for name, cert, key in tls:
        servers.append(make_server(os.path.expandvars(cert), os.path.expandvars(key)))
        env["KIVO_TEST_%s_PORT" % name.upper()] = str(servers[-1].server_address[1])
    for name in plain:
        servers.append(make_server())
        env["KIVO_TEST_%s_PORT" % name.upper()] = str(servers[-1].server_address[1])
    if not command:
        for name in sorted(k for k in env if k.startswith("KIVO_TEST_") and k.endswith("_PORT")):
            print("%s=%s" % (name, env[name]), flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            return 0
    result = subprocess.call(command, env=env)
    STATE.release.set()
    for server in servers:
        server.shutdown()
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
