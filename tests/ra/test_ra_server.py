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
"""
import argparse
import http.server
import json
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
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
            if "body_hex" in route:
                answer = bytes.fromhex(route["body_hex"])
            else:
                answer = route.get("body", "").encode("utf-8")
            status = route.get("status", 302 if "redirect" in route else 200)
            self.send_response(status)
            if "redirect" in route:
                self.send_header("Location", route["redirect"])
            if "set_cookie" in route:
                self.send_header("Set-Cookie", route["set_cookie"])
            for name, value in route.get("headers", []):
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        do_POST = handle_any
        do_GET = handle_any
        do_PUT = handle_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
