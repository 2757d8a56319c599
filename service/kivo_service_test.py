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
        cls.context = ssl.create_default_context(cafile=os.path.join(cls.folder.name, "ca.pem"))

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


if __name__ == "__main__":
    unittest.main()
