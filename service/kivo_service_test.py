#!/usr/bin/python3
"""Checks of the stand-in Kivo service through real HTTPS requests."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SECRET_HEADER = ("X-Kivo-Auth", "header-secret-4711")
SECRET_QUERY = ("token", "query-secret-0815")


def strict_context(ca_pem):
    """A client context that checks certificates as strictly as Python 3.13's
    default does, whatever Python runs the test."""
    context = ssl.create_default_context(cafile=ca_pem)
    context.verify_flags |= ssl.VERIFY_X509_STRICT
    return context


class KivoServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.store = os.path.join(cls.folder.name, "store.jsonl")
        cls.requests = os.path.join(cls.folder.name, "requests.jsonl")
        cls.stdout = open(os.path.join(cls.folder.name, "stdout.txt"), "w+")
        cls.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "kivo_service.py"), "--make-certs", cls.folder.name,
             "--header", "%s=%s" % SECRET_HEADER, "--query", "%s=%s" % SECRET_QUERY,
             "--store", cls.store, "--requests", cls.requests],
            stdout=cls.stdout, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        lines = {}
        while time.time() < deadline and "CONTROL_PORT" not in lines:
            time.sleep(0.05)
            cls.stdout.seek(0)
            lines = dict(line.split(" ", 1) for line in cls.stdout.read().splitlines() if " " in line)
        cls.port = int(lines["PORT"])
        cls.control_port = int(lines["CONTROL_PORT"])
        cls.context = strict_context(os.path.join(cls.folder.name, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait()
        cls.stdout.close()
        cls.folder.cleanup()

    def setUp(self):
        self.control("POST", "/reset")

    def control(self, method, path, body=""):
        connection = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=10)
        connection.request(method, path, body=body.encode())
        try:
            return json.loads(connection.getresponse().read())
        finally:
            connection.close()

    def post(self, path=None, headers=None, body=b'{"a":1}', timeout=10):
        path = path or "/devices/?%s=%s" % SECRET_QUERY
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=timeout)
        all_headers = {SECRET_HEADER[0]: SECRET_HEADER[1], "X-Transaction": "tx-1", "Content-Type": "application/json"}
        all_headers.update(headers or {})
        connection.request("POST", path, body=body, headers={k: v for k, v in all_headers.items() if v is not None})
        try:
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def test_accepts_an_authorised_document_and_stores_it(self):
        status, _ = self.post(body='{"name":"PC-Ä"}'.encode("utf-8"))
        self.assertEqual(status, 201)
        documents = self.control("GET", "/documents")
        self.assertEqual(len(documents), 1)
        self.assertEqual(documents[0]["transaction"], "tx-1")
        self.assertEqual(documents[0]["body"], '{"name":"PC-Ä"}')
        self.assertEqual(documents[0]["document"], {"name": "PC-Ä"})
        with open(self.store, encoding="utf-8") as f:
            self.assertEqual(json.loads(f.readline())["transaction"], "tx-1")

    def test_refusals(self):
        cases = [
            ("missing header", None, {SECRET_HEADER[0]: None}, b"{}", 401),
            ("wrong header", None, {SECRET_HEADER[0]: "guess"}, b"{}", 401),
            ("missing token", "/devices/", {}, b"{}", 403),
            ("wrong token", "/devices/?token=guess", {}, b"{}", 403),
            ("other path", "/other/?%s=%s" % SECRET_QUERY, {}, b"{}", 404),
            ("not json", None, {}, b"\x00\x01", 400),
        ]
        for name, path, headers, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.post(path, headers, body)[0], expected)
        self.assertEqual(self.control("GET", "/count"), 0)

    def test_script_sequence_and_failure_modes(self):
        self.control("POST", "/script", "status 503\nbody busy\nnext\nbody-hex 00ff10\nstatus 201\nnext\n"
                                        "body-repeat 200000 41\nnext\nclose")
        self.assertEqual(self.post(), (503, b"busy"))
        self.assertEqual(self.post(), (201, b"\x00\xff\x10"))
        status, body = self.post()
        self.assertEqual((status, len(body)), (201, 200000))
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.post()
        self.assertEqual(self.control("GET", "/count"), 2)

    def test_hang_ends_when_released(self):
        self.control("POST", "/script", "hang")
        with self.assertRaises((socket.timeout, TimeoutError)):
            self.post(timeout=0.5)
        self.control("POST", "/script", "status 201")
        self.assertEqual(self.post()[0], 201)
        self.control("POST", "/release")

    def test_secrets_never_recorded(self):
        self.post()
        self.post(headers={SECRET_HEADER[0]: "guess"})
        self.process_output_and_files_free_of_secrets()

    def process_output_and_files_free_of_secrets(self):
        self.stdout.flush()
        for path in (self.store, self.requests, self.stdout.name):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for secret in (SECRET_HEADER[1], SECRET_QUERY[1]):
                self.assertNotIn(secret, text, path)
        records = self.control("GET", "/requests")
        self.assertEqual([r["queryNames"] for r in records], [["token"], ["token"]])
        self.assertEqual([r["authorized"] for r in records], [True, False])


def handshake_succeeds(ca_pem, cert_pem, key_pem):
    """A TLS handshake in memory: the strict client against a server with the
    given certificate."""
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert_pem, key_pem)
    client_bios, server_bios = (ssl.MemoryBIO(), ssl.MemoryBIO()), (ssl.MemoryBIO(), ssl.MemoryBIO())
    client = strict_context(ca_pem).wrap_bio(*client_bios, server_hostname="127.0.0.1")
    server = server_context.wrap_bio(*server_bios, server_side=True)
    done = {client: False, server: False}
    for _ in range(10):
        for side in (client, server):
            if not done[side]:
                try:
                    side.do_handshake()
                    done[side] = True
                except ssl.SSLWantReadError:
                    pass
        server_bios[0].write(client_bios[1].read())
        client_bios[0].write(server_bios[1].read())
        if all(done.values()):
            return True
    return False


class CertificateFolderTest(unittest.TestCase):
    """Folders of test certificates outlive runs (they sit in the build
    tree); one made by an older form or close to expiry is made again."""

    def setUp(self):
        sys.path.insert(0, HERE)
        import kivo_service
        self.make_certs = kivo_service.make_certs
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_current_folder_is_reused(self):
        self.make_certs(self.folder.name)
        ca = self.read("ca.pem")
        self.make_certs(self.folder.name)
        self.assertEqual(self.read("ca.pem"), ca)

    def test_outdated_folder_is_made_again(self):
        def without_form():
            os.remove(self.path("form.txt"))

        def other_form():
            with open(self.path("form.txt"), "w") as f:
                f.write("1\n")

        def expiring_server_certificate():
            # A CA without key usage and a server certificate valid for one
            # more day: what a folder from an older run may hold.
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-keyout", self.path("server.key"),
                            "-out", self.path("server.pem")], check=True, capture_output=True)

        for name, spoil in (("no form", without_form), ("other form", other_form),
                            ("expiring", expiring_server_certificate)):
            with self.subTest(name):
                self.make_certs(self.folder.name)
                ca = self.read("ca.pem")
                spoil()
                pem, key, bundle = self.make_certs(self.folder.name)
                self.assertNotEqual(self.read("ca.pem"), ca)
                self.assertIn(self.read("ca.pem").strip(), self.read("bundle.pem"))
                self.assertTrue(handshake_succeeds(self.path("ca.pem"), pem, key))

    def test_untrusted_certificate_fails_only_for_want_of_trust(self):
        self.make_certs(self.folder.name)
        self.assertTrue(handshake_succeeds(self.path("untrusted-ca.pem"), self.path("untrusted.pem"),
                                           self.path("untrusted.key")))
        with self.assertRaises(ssl.SSLCertVerificationError):
            handshake_succeeds(self.path("ca.pem"), self.path("untrusted.pem"), self.path("untrusted.key"))


if __name__ == "__main__":
    unittest.main()
