#!/usr/bin/python3
"""The plugin against a real server: Debian's nginx on 127.0.0.1 in front of
the stand-in service, started by the test from a configuration it writes and
stopped by its PID. nginx serves a certificate chain with an intermediate CA
(the leaf is not signed by the CA the plugin trusts) and closes every
connection after one request (keepalive_requests 1), so a followed redirect
needs a connection of its own. One table: registration through nginx, a
same-origin 301, 302, 307 and 308 on the devices path, and an error page that
echoes the request with its secrets.

    nginx_test.py BIN_DIR SOURCE_DIR [unittest selectors...]
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

from kivo_e2e import SECRETS, CLIENT_AUTH, KivoRun

BIN_DIR = SOURCE_DIR = None
SEND = "Kivo::SendDeviceData"

# The error page's body: the request as nginx saw it, secrets included.
ECHO = "Refused: $request_method $request_uri auth=$http_x_kivo_auth agent=$http_user_agent"


class Nginx:
    """nginx in a folder of its own, proxying to the service on service_port.

    Each location under /<name>/devices/ is one behaviour: "direct" proxies,
    "r301" .. "r308" redirect to /v2/devices/ (which proxies) with the query,
    "echo" answers 500 with the request echoed."""

    def __init__(self, folder, certs, service_port):
        self.folder = folder
        self.chain, self.key = self.make_chain(certs)
        redirects = "".join(
            "        location = /r%d/devices/ { return %d /v2/devices/$is_args$args; }\n" % (code, code)
            for code in (301, 302, 307, 308))
        proxy = ("proxy_pass https://127.0.0.1:%d/devices/; proxy_ssl_verify on; proxy_ssl_name 127.0.0.1; "
                 "proxy_ssl_trusted_certificate %s;" % (service_port, os.path.join(certs, "ca.pem")))
        # {folder}, {port}, {chain} and {key} are filled in at each start.
        self.template = """daemon off;
worker_processes 1;
user root;
pid {folder}/nginx.pid;
events { worker_connections 64; }
http {
    # No query in the log: it carries the token.
    log_format kivo '$connection $connection_requests $request_method $uri $status';
    access_log {folder}/access.log kivo;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    keepalive_requests 1;
    server {
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {chain};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2;
        location = /direct/devices/ { PROXY }
        location = /v2/devices/ { PROXY }
REDIRECTS        location = /echo/devices/ { default_type text/plain; return 500 "ECHO"; }
    }
}
""".replace("PROXY", proxy).replace("REDIRECTS", redirects).replace("ECHO", ECHO)
        self.process = None
        self.start()

    def make_chain(self, certs):
        """A leaf for 127.0.0.1 signed by an intermediate CA that the test CA signed."""
        def run(*args):
            subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def path(name):
            return os.path.join(self.folder, name)

        with open(path("intermediate.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n")
        with open(path("leaf.ext"), "w") as f:
            # Wine's host-name check reads only DNS names: the address is one too.
            f.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Kivo Service Test/CN=Kivo Test Intermediate CA",
            "-keyout", path("intermediate.key"), "-out", path("intermediate.csr"))
        run("x509", "-req", "-in", path("intermediate.csr"), "-CA", os.path.join(certs, "ca.pem"),
            "-CAkey", os.path.join(certs, "ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
            "-days", "2", "-extfile", path("intermediate.ext"), "-out", path("intermediate.pem"))
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Kivo Service Test/CN=127.0.0.1",
            "-keyout", path("leaf.key"), "-out", path("leaf.csr"))
        run("x509", "-req", "-in", path("leaf.csr"), "-CA", path("intermediate.pem"), "-CAkey", path("intermediate.key"),
            "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2", "-extfile", path("leaf.ext"),
            "-out", path("leaf.pem"))
        with open(path("chain.pem"), "wb") as out:
            for name in ("leaf.pem", "intermediate.pem"):
                with open(path(name), "rb") as part:
                    out.write(part.read())
        return path("chain.pem"), path("leaf.key")

    def start(self):
        # A free port picked here may be taken before nginx binds it: then
        # nginx ends at once, and another port is tried.
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            config = os.path.join(self.folder, "nginx.conf")
            with open(config, "w") as f:
                text = self.template
                for field, value in (("folder", self.folder), ("port", self.port), ("chain", self.chain),
                                     ("key", self.key)):
                    text = text.replace("{%s}" % field, str(value))
                f.write(text)
            self.process = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.folder, "-c", config,
                                             "-e", os.path.join(self.folder, "error.log")],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 30
            while self.process.poll() is None and time.time() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError("nginx did not start: " + self.error_log())

    def stop(self):
        """Stops nginx by its PID (the master's; it ends its worker)."""
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def error_log(self):
        try:
            return open(os.path.join(self.folder, "error.log")).read()
        except OSError:
            return ""

    def requests(self):
        """[(connection, request number on it, method, path, status)] from the access log."""
        try:
            lines = open(os.path.join(self.folder, "access.log")).read().splitlines()
        except OSError:
            return []
        return [(int(c), int(n), m, p, int(s)) for c, n, m, p, s in (line.split() for line in lines)]


# name, the location's path, what nginx should have answered in order (the
# upload re-sends its POST with the body after a same-origin 301 and 302 as
# after 307 and 308), whether the service stores the document
CASES = [
    ("registration", "direct", [("POST", "/direct/devices/", 201)], True),
    ("301", "r301", [("POST", "/r301/devices/", 301), ("POST", "/v2/devices/", 201)], True),
    ("302", "r302", [("POST", "/r302/devices/", 302), ("POST", "/v2/devices/", 201)], True),
    ("307", "r307", [("POST", "/r307/devices/", 307), ("POST", "/v2/devices/", 201)], True),
    ("308", "r308", [("POST", "/r308/devices/", 308), ("POST", "/v2/devices/", 201)], True),
    ("error page that echoes the request", "echo", [("POST", "/echo/devices/", 500)], False),
]


class ThroughNginx(unittest.TestCase):
    def test_table(self):
        for name, location, answers, stored in CASES:
            with self.subTest(name):
                self.check_case(location, answers, stored)

    def check_case(self, location, answers, stored):
        run = KivoRun(BIN_DIR, SOURCE_DIR)
        nginx = None
        try:
            nginx = Nginx(run.folder.name, run.certs, run.port)
            run.standin(CLIENT_AUTH, Url=("sz", "https://127.0.0.1:%d/%s" % (nginx.port, location)))
            run.start_host()
            if stored:
                run.wait_for_record("Data succesfully sent")
            else:
                run.wait_for("the failed upload's records",
                             lambda: any(m.startswith("Error data: ") for m in run.messages(SEND)))
            self.assertEqual(run.stop_host(), 0)

            seen = nginx.requests()
            self.assertEqual([(m, p, s) for _, _, m, p, s in seen[:len(answers)]], answers, seen)
            # keepalive_requests 1: one request per connection, a redirect's
            # target on a connection of its own.
            self.assertEqual([n for _, n, _, _, _ in seen], [1] * len(seen), seen)
            self.assertEqual(len({c for c, _, _, _, _ in seen}), len(seen), seen)
            documents = run.documents()
            if stored:
                self.assertEqual(len(documents), 1)
                self.assertIn("nv_hostname", documents[0]["document"])
                self.assertEqual([r["method"] for r in run.requests()], ["POST"])
            else:
                self.assertEqual(documents, [])
                self.assertNotIn("Data succesfully sent", run.messages())
                [echo] = [m for m in run.messages(SEND) if m.startswith("Error data: ")][:1]
                self.assertIn("Refused: POST /echo/devices/", echo)
            text = run.log_text()[0]
            for secret in SECRETS:
                self.assertNotIn(secret, text, "a secret reached the log")
        finally:
            if nginx:
                nginx.stop()
            run.close()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]], warnings="ignore")
