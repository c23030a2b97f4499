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
    "trickle": seconds    send the body "piece" bytes (default 1) at a time,
                          with that pause before each piece

With --tls-cert and --tls-key the server speaks https.
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import time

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    opts = parser.parse_args()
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
            with lock:
                with open(opts.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(record) + "\n")
                try:
                    with open(opts.config, encoding="utf-8") as f:
                        config = json.load(f)
                except FileNotFoundError:
                    config = {}
            route = config.get("routes", {}).get(self.path.split("?")[0])
            if route is None:
                route = config.get("default", {})
            chunks, length = body_chunks(route)
            if route.get("hold"):
                time.sleep(route["hold"])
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
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
