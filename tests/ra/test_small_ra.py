#!/usr/bin/env python3
"""The test RA's RA mode (test_ra_server.py --ra), spoken to with the agent's
own message bytes and checked with the OpenSSL command line."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_ra_server.py")


def request_message(raw_id, pem, error):
    # The agent's request text: one line, the PEM's CR LF escaped, nothing
    # else escaped.
    escaped = pem.replace("\n", "\\n").replace("\r", "\\r")
    return '{  "id" : "%s",  "CSR" : "%s",  "Error" : "%s" }' % (raw_id, escaped, error)


def fetch_message(identifier):
    return '{\n\t\t\t\t "UID":"%s"\n\t\t\t\t }' % identifier


def status_message(identifier, code):
    return '{\n\t\t\t\t "id":"%s",\n\t\t\t\t "error":"%s"\n\t\t\t\t }' % (identifier, code)


def openssl(*args, stdin=None):
    return subprocess.run(("openssl",) + args, input=stdin, capture_output=True, text=True,
                          check=True).stdout


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


class SmallRATest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.state = os.path.join(cls.dir, "state")
        cls.start()
        # A request as the agent makes it: SHA-1 with RSA, UTF8String values,
        # PEM label "NEW CERTIFICATE REQUEST" and CR LF line ends.
        key = os.path.join(cls.dir, "key.pem")
        pem = openssl("req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-sha1",
                      "-utf8", "-subj", "/C=PL/O=Firma/CN=Łukasz Nowak", "-outform", "PEM")
        cls.pem = pem.replace("CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST").replace(
            "\n", "\r\n")

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        cls.tmp.cleanup()

    @classmethod
    def start(cls):
        cls.server = subprocess.Popen([sys.executable, SERVER, "--ra", cls.state],
                                      stdout=subprocess.PIPE, text=True)
        port = cls.server.stdout.readline().strip()
        cls.base = cls.server.stdout.readline().strip()
        assert cls.base == "http://127.0.0.1:%s/" % port, (port, cls.base)

    @classmethod
    def stop(cls):
        cls.server.terminate()
        cls.server.wait()
        cls.server.stdout.close()

    def post(self, path, text):
        req = urllib.request.Request(self.base + path.lstrip("/"), data=text.encode("utf-8"),
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as answer:
                return answer.status, json.load(answer)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def log(self, kind):
        with open(os.path.join(self.state, "ra-log.jsonl"), encoding="utf-8") as f:
            return [r for r in map(json.loads, f) if r["kind"] == kind]

    def test_a_request_gets_a_certificate_at_one_address_or_three(self):
        for layout, paths in [
            ("one", {"request": "/ra/", "fetch": "/ra/", "status": "/ra/"}),
            ("three", {"request": "/ra/request", "fetch": "/ra/install",
                       "status": "/ra/status"}),
        ]:
            with self.subTest(layout=layout):
                identifier = "id-" + layout
                status, answer = self.post(paths["request"],
                                           request_message(identifier, self.pem, "0"))
                self.assertEqual((status, answer["Status"]), (200, "0"))
                record = self.log("request")[-1]
                self.assertEqual((record["identifier"], record["error"], record["verified"]),
                                 (identifier, "0", True))
                self.assertIsNotNone(record["cert"], record.get("problem"))
                cert = os.path.join(self.state, record["cert"])
                csr = os.path.join(self.state, record["csr"])

                # Issued by the test CA, for the request's own key and subject.
                verify = openssl("verify", "-CAfile", os.path.join(self.state, "ca.pem"), cert)
                self.assertIn(": OK", verify)
                self.assertEqual(openssl("x509", "-in", cert, "-noout", "-pubkey"),
                                 openssl("req", "-in", csr, "-noout", "-pubkey"))
                self.assertEqual(openssl("x509", "-in", cert, "-noout", "-subject", "-nameopt",
                                         "RFC2253,-esc_msb"),
                                 "subject=CN=Łukasz Nowak,O=Firma,C=PL\n")
                self.assertIn("sha256WithRSAEncryption",
                              openssl("x509", "-in", cert, "-noout", "-text"))

                status, answer = self.post(paths["fetch"], fetch_message(identifier))
                self.assertEqual(answer["Status"], "0")
                with open(cert, "rb") as f:
                    self.assertEqual(base64.b64decode(answer["Cert"], validate=True), f.read())

                self.post(paths["status"], status_message(identifier, "-2"))
                self.assertEqual(self.log("status")[-1]["id"], identifier)
                self.assertEqual(self.log("status")[-1]["error"], "-2")

    def test_no_certificate_without_a_good_request(self):
        # A byte of the signature (at the end of the DER) changed: the request
        # still parses but no longer verifies.
        lines = self.pem.split("\r\n")
        line = lines[-4]
        lines[-4] = line[:10] + ("A" if line[10] != "A" else "B") + line[11:]
        tampered = "\r\n".join(lines)
        for raw_id, pem, error in [
            ("cancelled", "", "255"),
            ("pin-wrong", "", "160"),
            ("tampered", tampered, "0"),
        ]:
            with self.subTest(raw_id=raw_id):
                status, answer = self.post("/ra/request", request_message(raw_id, pem, error))
                self.assertEqual((status, answer["Status"]), (200, "0"))
                record = self.log("request")[-1]
                self.assertEqual((record["identifier"], record["error"], record["cert"]),
                                 (raw_id, error, None))
                self.assertEqual(record["csr"] is not None, pem != "")
                _, answer = self.post("/ra/install", fetch_message(raw_id))
                self.assertEqual(answer["Status"], "2")
                self.assertNotIn("Cert", answer)

        _, answer = self.post("/ra/", fetch_message("never-requested"))
        self.assertEqual(answer["Status"], "1")
        for path, text in [("/ra/", "<html>"), ("/ra/", '{"other":1}'),
                           ("/ra/install", status_message("x", "0"))]:
            with self.subTest(path=path, text=text):
                status, _ = self.post(path, text)
                self.assertEqual(status, 400)
                self.assertEqual(self.log("unreadable")[-1]["path"], path)

    def test_the_fetch_uses_the_decoded_identifier_and_outlives_a_restart(self):
        # The request carries the link's raw field; INSTALL asks with the
        # decoded one.
        self.post("/ra/request", request_message("a%20b+c%C5%81", self.pem, "0"))
        self.assertEqual(self.log("request")[-1]["identifier"], "a b cŁ")
        type(self).stop()
        type(self).start()
        _, answer = self.post("/ra/install", fetch_message("a b cŁ"))
        self.assertEqual(answer["Status"], "0")

    def test_the_page_opens_the_agent_links(self):
        with urllib.request.urlopen(self.base, timeout=60) as page:
            text = page.read().decode("utf-8")
        self.assertIn('action="/generate"', text)
        self.assertIn('action="/install"', text)
        # The earlier tests' certificates (tests run in name order).
        self.assertIn('href="vdn://INSTALL%7C%7Cid-one/"', text)
        opener = urllib.request.build_opener(NoRedirect)
        for query, link in [
            ("generate?subject=%2FC%3DPL%2FCN%3DJan+Nowak&id=12345",
             "vdn://GENERATE%7C%2FC%3DPL%2FCN%3DJan%20Nowak%7C12345/"),
            ("generate?subject=%2FCN%3D%C5%81%7Cx&id=a%2Fb",
             "vdn://GENERATE%7C%2FCN%3D%C5%81%7Cx%7Ca%2Fb/"),
            ("install?id=77", "vdn://INSTALL%7C%7C77/"),
        ]:
            with self.subTest(query=query):
                with self.assertRaises(urllib.error.HTTPError) as redirect:
                    opener.open(self.base + query, timeout=60)
                self.assertEqual(redirect.exception.code, 302)
                self.assertEqual(redirect.exception.headers["Location"], link)
                redirect.exception.close()


if __name__ == "__main__":
    unittest.main()
