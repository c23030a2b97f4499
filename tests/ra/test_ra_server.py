#!/usr/bin/env python3
"""A registration-authority stand-in for the tests.

Listens on 127.0.0.1 on a free port and prints the port as the first line of
standard output. Every request is recorded, before it is answered, as one JSON
line in the log file: method, path, headers (in order, as sent) and the body
in hex. The answer for a path comes from the configuration file, read afresh
for every request:

    {"routes": {"/path": {"status": 200, "body": "text" | "body_hex": "...",
                          "set_cookie": "name=value", "redirect": "/other",
                          "headers": [["Name", "value"]]}},
     "default": {...}}

A route with "redirect" answers with that Location (status 302 unless given).

For the faults an agent must survive, a route may also have:
    "body_parts": [["text", count], ...]  the body: each text repeated count
                  times, streamed without being built in memory (hundreds of MB)
    "hold": seconds       wait that long after the request before answering
                          (an answer never comes when the client gives up first)
    "hold_until": path    answer once that file exists (at most 120 s), so a
                          test can look at the client while it waits
    "trickle": seconds    send the body "piece" bytes (default 1) at a time,
                          with that pause before each piece
    "close": true         close the connection without answering
    "close_reused": true  the same for a request that is not the first on its
                          connection: a kept-alive connection the server drops

With --tls-cert and --tls-key the server speaks https.

With --ra STATE_DIR it is a small RA instead, with a test CA made by the
OpenSSL command line (see SmallRA below); --config is then not needed. It
prints its base address as the second line of standard output. With
--hold-until FILE it answers each post, once recorded, only when FILE exists
(as "hold_until" does for a route).
"""
import argparse
import base64
import html
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

CHUNK = 65536


def body_chunks(route):
    """The answer's bytes in chunks, and their total length."""
    if "body_parts" in route:
        parts = [(text.encode("utf-8"), count) for text, count in route["body_parts"]]
        total = sum(len(piece) * count for piece, count in parts)

        def chunks():
            for piece, count in parts:
                per_chunk = max(1, CHUNK // max(1, len(piece)))
                while count > 0:
                    n = min(count, per_chunk)
                    yield piece * n
                    count -= n

        return chunks(), total
    if "body_hex" in route:
        answer = bytes.fromhex(route["body_hex"])
    else:
        answer = route.get("body", "").encode("utf-8")
    return iter([answer]), len(answer)


def wait_for_file(path, seconds=120):
    """Returns once the file exists, or after that many seconds."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)


def decode_identifier(raw):
    """The identifier the agent uses on the token and in INSTALL's messages:
    the link's third field ("/" already removed) URL-decoded as the agent
    does it ("+" is a space, "%%" a percent sign). A malformed escape stays
    as written: the agent would not have started with it."""
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == "+":
            out += b" "
        elif c == "%" and raw[i + 1 : i + 2] == "%":
            out += b"%"
            i += 1
        elif c == "%" and len(raw) >= i + 3:
            try:
                out.append(int(raw[i + 1 : i + 3], 16))
                i += 2
            except ValueError:
                out += b"%"
        else:
            out += c.encode("utf-8")
        i += 1
    return out.decode("utf-8", errors="replace")


def link_field(text):
    """A launch-link field: everything but letters, digits and -._~ escaped,
    so that "/" and blanks reach the agent inside their field. (A "|" cannot:
    the agent splits at its escape %7C too.)"""
    return urllib.parse.quote(text, safe="")


class SmallRA:
    """A registration authority for tests and the demo.

    Three POST services, at /ra/request, /ra/install and /ra/status; at any
    other address a post is told apart by its JSON members, since the agent's
    three addresses default to one base address:
      "id" + "CSR" + "Error"   a certificate request: kept; with "Error" "0"
                               and a request that verifies, the test CA
                               issues a certificate for its key and subject
                               (SHA-256, one year)
      "UID"                    a certificate fetch: "Status" "0" and "Cert"
                               (Base64 of the PEM) for an identifier with a
                               certificate; "Status" "1" for an unknown one,
                               "2" for one whose request got no certificate
      "id" + "error"           an installation status: recorded
    GET / serves a page with a GENERATE form and INSTALL links; GET
    /generate?subject=..&id=.. and /install?id=.. redirect to the vdn:// link.
    Links separate their fields with %7C: browsers refuse a literal "|" in
    a URL's host and open nothing.

    Everything lands in STATE_DIR: ca.pem and ca.key, requests/, certs/, and
    ra-log.jsonl with one JSON object per post (member "kind": "request",
    "fetch", "status" or "unreadable"). A restart on the same folder keeps
    the CA and the issued certificates.
    """

    PATHS = {"/ra/request": "request", "/ra/install": "fetch", "/ra/status": "status"}

    def __init__(self, state):
        self.state = os.path.abspath(state)
        self.lock = threading.Lock()
        for sub in ("requests", "certs"):
            os.makedirs(os.path.join(self.state, sub), exist_ok=True)
        self.log_path = os.path.join(self.state, "ra-log.jsonl")
        self.ca_cert = os.path.join(self.state, "ca.pem")
        self.ca_key = os.path.join(self.state, "ca.key")
        if not os.path.exists(self.ca_cert):
            self.openssl(
                "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key,
                "-subj", "/CN=Quorvel Riza test CA", "-days", "30", "-sha256",
                "-out", self.ca_cert,
            )
        # Identifier -> certificate file, and the number of requests kept.
        self.certs = {}
        self.issued_for = {}
        self.count = 0
        if os.path.exists(self.log_path):
            with open(self.log_path, encoding="utf-8") as f:
                for line in f:
                    self.remember(json.loads(line))

    @staticmethod
    def openssl(*args, stdin=None):
        done = subprocess.run(
            ("openssl",) + args, input=stdin, capture_output=True, timeout=60
        )
        if done.returncode != 0:
            raise RuntimeError(done.stderr.decode("utf-8", "replace").strip())
        return done.stdout.decode("utf-8", "replace")

    def remember(self, record):
        if record.get("kind") == "request":
            self.count += 1
            self.issued_for[record["identifier"]] = record.get("cert")

    def log(self, record):
        record["time"] = time.time()
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")

    @staticmethod
    def parse(body):
        # The agent writes its ANSI code page (UTF-8 in a UTF-8 locale) and
        # inserts values without escaping them: read leniently.
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = body.decode("cp1250", errors="replace")
        try:
            value = json.loads(text, strict=False)
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    @staticmethod
    def kind_of(message):
        if "UID" in message:
            return "fetch"
        if {"id", "CSR", "Error"} <= message.keys():
            return "request"
        if {"id", "error"} <= message.keys():
            return "status"
        return None

    def post(self, path, body):
        """The answer (HTTP status, JSON value) to a post."""
        message = self.parse(body)
        kind = self.PATHS.get(path) or (self.kind_of(message) if message else None)
        with self.lock:
            if message is None or kind is None or self.kind_of(message) != kind:
                self.log({"kind": "unreadable", "path": path, "body_hex": body.hex()})
                return 400, {"Status": "9", "Message": "not a message of this RA"}
            return getattr(self, "on_" + kind)(path, message)

    def on_request(self, path, message):
        number = self.count + 1
        raw_id, error, csr = str(message["id"]), str(message["Error"]), str(message["CSR"])
        identifier = decode_identifier(raw_id)
        record = {"kind": "request", "path": path, "id": raw_id, "identifier": identifier,
                  "error": error, "csr": None, "verified": None, "cert": None}
        if csr:
            name = "requests/%04d.pem" % number
            with open(os.path.join(self.state, name), "w", encoding="utf-8", newline="") as f:
                f.write(csr)
            record["csr"] = name
            record["verified"] = self.verifies(name)
        if error == "0" and record["verified"]:
            try:
                record.update(self.issue(record["csr"], "certs/%04d.pem" % number))
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                record["problem"] = "the test CA did not issue: %s" % e
        elif error == "0":
            record["problem"] = "no request that verifies"
        self.log(record)
        self.remember(record)
        return 200, {"Status": "0"}

    def verifies(self, name):
        # openssl exits 0 even when the signature is wrong: read its words.
        done = subprocess.run(
            ["openssl", "req", "-in", os.path.join(self.state, name), "-noout", "-verify"],
            capture_output=True, timeout=60,
        )
        return done.returncode == 0 and b"verify OK" in done.stdout + done.stderr

    def issue(self, csr, name):
        self.openssl(
            "x509", "-req", "-in", os.path.join(self.state, csr),
            "-CA", self.ca_cert, "-CAkey", self.ca_key,
            "-set_serial", "0x" + secrets.token_hex(8), "-days", "365", "-sha256",
            "-out", os.path.join(self.state, name),
        )
        details = self.openssl(
            "x509", "-in", os.path.join(self.state, name), "-noout", "-subject", "-serial",
            "-nameopt", "RFC2253,-esc_msb",
        )
        fields = dict(line.split("=", 1) for line in details.splitlines() if "=" in line)
        return {"cert": name, "subject": fields.get("subject", ""),
                "serial": fields.get("serial", "")}

    def on_fetch(self, path, message):
        uid = str(message["UID"])
        cert = self.issued_for.get(uid, False)
        if cert is False:
            answer = {"Status": "1", "Message": "unknown identifier"}
        elif cert is None:
            answer = {"Status": "2", "Message": "no certificate was issued for this identifier"}
        else:
            with open(os.path.join(self.state, cert), "rb") as f:
                answer = {"Status": "0", "Cert": base64.b64encode(f.read()).decode("ascii")}
        self.log({"kind": "fetch", "path": path, "uid": uid, "status": answer["Status"],
                  "cert": cert or None})
        return 200, answer

    def on_status(self, path, message):
        self.log({"kind": "status", "path": path, "id": str(message["id"]),
                  "error": str(message["error"])})
        return 200, {"Status": "0"}

    def get(self, path):
        """(HTTP status, headers, HTML text) for a GET."""
        url = urllib.parse.urlsplit(path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path == "/generate":
            link = "vdn://GENERATE%%7C%s%%7C%s/" % (
                link_field(query.get("subject", [""])[0]), link_field(query.get("id", [""])[0]))
            return 302, [("Location", link)], ""
        if url.path == "/install":
            link = "vdn://INSTALL%%7C%%7C%s/" % link_field(query.get("id", [""])[0])
            return 302, [("Location", link)], ""
        if url.path != "/":
            return 404, [], "<!DOCTYPE html><title>Not found</title><p>Not found."
        with self.lock:
            issued = [i for i, cert in self.issued_for.items() if cert]
        items = "".join(
            '<li><a href="%s">INSTALL %s</a></li>'
            % (html.escape("vdn://INSTALL%%7C%%7C%s/" % link_field(i)), html.escape(i))
            for i in issued
        )
        page = PAGE % {"issued": items or "<li>none yet</li>"}
        return 200, [], page


PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvel Riza test RA</title></head>
<body>
<h1>Quorvel Riza test RA</h1>
<form action="/generate" method="get">
<h2>GENERATE</h2>
<p><label>Subject <input name="subject" size="50" value="/C=PL/O=Firma/CN=Jan Nowak"></label></p>
<p><label>Identifier <input name="id" size="20" value="12345"></label></p>
<p><button type="submit">Generate a key pair and a request on the token</button></p>
</form>
<form action="/install" method="get">
<h2>INSTALL</h2>
<p><label>Identifier <input name="id" size="20" value="12345"></label>
<button type="submit">Install the certificate</button></p>
</form>
<p>Certificates issued:</p>
<ul>%(issued)s</ul>
</body></html>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config")
    parser.add_argument("--log")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--ra", metavar="STATE_DIR")
    parser.add_argument("--hold-until", metavar="FILE")
    opts = parser.parse_args()
    if opts.ra is None and (opts.config is None or opts.log is None):
        parser.error("--config and --log are needed unless --ra is given")
    ra = SmallRA(opts.ra) if opts.ra is not None else None
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length else b""
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": body.hex(),
            }
            if opts.log:
                with lock:
                    with open(opts.log, "a", encoding="utf-8") as log:
                        log.write(json.dumps(record) + "\n")
            if ra is not None:
                self.answer_as_ra(body)
                return
            with lock:
                try:
                    with open(opts.config, encoding="utf-8") as f:
                        config = json.load(f)
                except FileNotFoundError:
                    config = {}
            route = config.get("routes", {}).get(self.path.split("?")[0])
            if route is None:
                route = config.get("default", {})
            # The handler lives as long as its connection.
            self.served = getattr(self, "served", 0) + 1
            if route.get("close") or (route.get("close_reused") and self.served > 1):
                self.close_connection = True
                return
            chunks, length = body_chunks(route)
            if route.get("hold"):
                time.sleep(route["hold"])
            if route.get("hold_until"):
                wait_for_file(route["hold_until"])
            status = route.get("status", 302 if "redirect" in route else 200)
            try:
                self.send_response(status)
                if "redirect" in route:
                    self.send_header("Location", route["redirect"])
                if "set_cookie" in route:
                    self.send_header("Set-Cookie", route["set_cookie"])
                for name, value in route.get("headers", []):
                    self.send_header(name, value)
                self.send_header("Content-Length", str(length))
                self.end_headers()
                if "trickle" in route:
                    self.wfile.flush()
                    step = route.get("piece", 1)
                    data = b"".join(chunks)
                    for i in range(0, len(data), step):
                        time.sleep(route["trickle"])
                        self.wfile.write(data[i : i + step])
                        self.wfile.flush()
                else:
                    for chunk in chunks:
                        self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                # The client gave up on the answer, as it may.
                self.close_connection = True

        def answer_as_ra(self, body):
            if self.command == "POST":
                status, answer = ra.post(self.path.split("?")[0], body)
                if opts.hold_until:
                    wait_for_file(opts.hold_until)
                headers = [("Content-Type", "application/json")]
                data = json.dumps(answer).encode("ascii")
            elif self.command == "GET":
                status, headers, page = ra.get(self.path)
                headers = headers + [("Content-Type", "text/html; charset=utf-8")]
                data = page.encode("utf-8")
            else:
                status, headers, data = 405, [("Allow", "GET, POST")], b""
            try:
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True

        do_POST = handle_any
        do_GET = handle_any
        do_PUT = handle_any

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            # A client that refuses the test certificate or drops the
            # connection is what some tests are about: no traceback for it.
            if not isinstance(sys.exc_info()[1], OSError):
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if opts.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(opts.tls_cert, opts.tls_key)
        # The handshake runs in the request's thread, not in the accept loop.
        server.socket = context.wrap_socket(
            server.socket, server_side=True, do_handshake_on_connect=False
        )
    print(server.server_address[1], flush=True)
    if ra is not None:
        scheme = "https" if opts.tls_cert else "http"
        print("%s://127.0.0.1:%d/" % (scheme, server.server_address[1]), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
