#!/usr/bin/env python3
"""Runs a Windows test program under wine beside the test servers it talks to.

wine cannot start a Linux program and read its output, so the servers of the
HTTP tests run here, on the Linux side, and the program finds them through
its environment:

    QR_HTTP_DIR          the servers' folder, as a Windows path: NAME-config.json
                         (the answers, read per request) and NAME-log.jsonl (what
                         each server received) for NAME plain, tls and untrusted
    QR_HTTP_PLAIN_PORT   http on 127.0.0.1
    QR_HTTP_TLS_PORT     https with a certificate for "localhost" from the test
                         CA QR_HTTP_DIR\\ca.pem (the program puts it in its store)
    QR_HTTP_UNTRUSTED_PORT  https for "localhost" from a CA nobody trusts
    QR_HTTP_SILENT_PORT  a listener whose queue is full: connections hang

Usage: with_http_servers.py PROGRAM [ARGS...]; exits with the program's code.
"""
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "ra", "test_ra_server.py")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def make_pki(d):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(os.path.join(d, "leaf.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    for ca in ("ca", "other-ca"):
        subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
                        "-days", "2", "-subj", f"/CN=Quorvel Riza test {ca}",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign"],
                       cwd=d, check=True, capture_output=True)
    for leaf, ca in (("server", "ca"), ("untrusted", "other-ca")):
        subprocess.run(["openssl", "req", *ec, "-keyout", f"{leaf}.key", "-out", f"{leaf}.csr",
                        "-subj", "/CN=localhost"], cwd=d, check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", f"{leaf}.csr", "-CA", f"{ca}.pem",
                        "-CAkey", f"{ca}.key", "-CAcreateserial", "-days", "2",
                        "-extfile", "leaf.cnf", "-out", f"{leaf}.pem"],
                       cwd=d, check=True, capture_output=True)


def start_server(d, name, tls=None):
    config = os.path.join(d, f"{name}-config.json")
    with open(config, "w") as f:
        f.write('{"default": {"body": "OK"}}')
    args = [sys.executable, SERVER, "--config", config, "--log", os.path.join(d, f"{name}-log.jsonl")]
    if tls:
        args += ["--tls-cert", os.path.join(d, f"{tls}.pem"), "--tls-key", os.path.join(d, f"{tls}.key")]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE)
    port = int(proc.stdout.readline())
    return proc, port


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory(prefix="qr-http-") as d:
        make_pki(d)
        servers, env = [], dict(os.environ)
        try:
            for name, tls in (("plain", None), ("tls", "server"), ("untrusted", "untrusted")):
                proc, port = start_server(d, name, tls)
                servers.append(proc)
                env[f"QR_HTTP_{name.upper()}_PORT"] = str(port)
            # A backlog of none, filled: the kernel drops further SYNs, as a
            # host that does not answer would.
            silent = socket.socket()
            silent.bind(("127.0.0.1", 0))
            silent.listen(0)
            fillers = []
            for _ in range(3):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(silent.getsockname())
                fillers.append(s)
            env["QR_HTTP_SILENT_PORT"] = str(silent.getsockname()[1])
            env["QR_HTTP_DIR"] = windows_path(d)
            return subprocess.run(sys.argv[1:], env=env).returncode
        finally:
            for proc in servers:
                proc.terminate()
                proc.wait()


if __name__ == "__main__":
    sys.exit(main())
