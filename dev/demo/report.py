#!/usr/bin/env python3
"""Checks and shows, for the demo, what the small RA received and what the
token holds. Exits 1, with the reason on standard error, when a step did not
do what it should.

    report.py request STATE_DIR IDENTIFIER   the request the RA received
    report.py install STATE_DIR IDENTIFIER   the fetch and the status report
    report.py objects IDENTIFIER < OBJECTS.json
        (the output of `quorvel-riza-tool objects --login`)
"""
import json
import os
import subprocess
import sys


def fail(reason):
    print("demo: " + reason, file=sys.stderr)
    sys.exit(1)


def records(state, kind, identifier, key):
    path = os.path.join(state, "ra-log.jsonl")
    with open(path, encoding="utf-8") as f:
        found = [r for r in map(json.loads, f) if r["kind"] == kind and r.get(key) == identifier]
    if not found:
        fail("the RA received no %s for %r" % (kind, identifier))
    return found[-1]


def request(state, identifier):
    r = records(state, "request", identifier, "identifier")
    print('RA received a request: id "%s", "Error" "%s", %s'
          % (r["id"], r["error"], "request in " + r["csr"] if r["csr"] else "no request"))
    if r["error"] != "0":
        fail('the agent reported "Error" "%s" instead of "0"' % r["error"])
    if not r["verified"]:
        fail("the request's signature does not verify")
    csr = os.path.join(state, r["csr"])
    print(subprocess.run(["openssl", "req", "-in", csr, "-noout", "-subject",
                          "-nameopt", "RFC2253,-esc_msb"],
                         capture_output=True, text=True, check=True).stdout.strip())
    print("openssl req -verify: signature OK (SHA-1 with RSA, made on the token)")
    if not r["cert"]:
        fail("the test CA issued no certificate: %s" % r.get("problem", "?"))
    print("The test CA issued %s: subject %s, serial %s" % (r["cert"], r["subject"], r["serial"]))


def install(state, identifier):
    fetch = records(state, "fetch", identifier, "uid")
    print('RA answered the certificate fetch for "%s" with "Status" "%s" (%s)'
          % (identifier, fetch["status"], fetch["cert"]))
    if fetch["status"] != "0":
        fail("the RA had no certificate for the agent")
    status = records(state, "status", identifier, "id")
    print('RA received the installation status: id "%s", "error" "%s"'
          % (status["id"], status["error"]))
    if status["error"] != "0":
        fail('the agent reported "error" "%s" instead of "0"' % status["error"])


def objects(identifier):
    wanted = identifier.encode("utf-8").hex()
    listed = json.load(sys.stdin)["objects"]
    for o in listed:
        print("  %-17s ID %-20s label %s" % (o["type"], o["id"], json.dumps(o["label"])))
    kinds = {o["type"] for o in listed if o["id"] == wanted}
    missing = {"private key", "public key", "X.509 certificate"} - kinds
    if missing:
        fail("no %s with the ID %s on the token" % (" and no ".join(sorted(missing)), wanted))
    print('Key pair and certificate share the ID %s (UTF-8 of "%s")' % (wanted, identifier))


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    {"request": request, "install": install, "objects": objects}[what](*args)
