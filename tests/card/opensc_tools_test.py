#!/usr/bin/env python3
"""OpenSC's own tools against the virtual card, through pcscd and vpcd: the
card must be a token OpenSC can use before the agent's tests mean anything.
pkcs11-tool generates an RSA 2048 key pair on it, signs with SHA1-RSA-PKCS
(checked with openssl), writes a certificate and reads it back; wrong PINs
count down to the lock, which outlasts pulling the card. Run under with-card-stack.sh."""
import datetime
import os
import subprocess
import sys
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from card_stack import (PIN, VirtualCard, pkcs11_tool, skip_unless_available,  # noqa: E402
                        wait_for_token)

KEY_ID = "4b61727461"


def certificate_for(public_key):
    """A certificate for that key from a throwaway CA, in DER."""
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qr card test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(public_key).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(ca_key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.DER)


class OpenSCToolsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-card-")
        self.card = VirtualCard(self.path("card"))
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.card.remove)
        self.card.insert()
        self.card.personalise()
        wait_for_token()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_key_pair_signature_and_certificate(self):
        pkcs11_tool("--keypairgen", "--key-type", "rsa:2048", "--id", KEY_ID, "--label", "k",
                    pin=PIN)
        pkcs11_tool("--read-object", "--type", "pubkey", "--id", KEY_ID,
                    "-o", self.path("pub.der"))
        with open(self.path("pub.der"), "rb") as f:
            public_key = serialization.load_der_public_key(f.read())
        self.assertEqual(public_key.key_size, 2048)
        self.assertEqual(public_key.public_numbers().e, 65537)

        with open(self.path("data"), "wb") as f:
            f.write(b"signed on the card\n")
        pkcs11_tool("--sign", "-m", "SHA1-RSA-PKCS", "--id", KEY_ID, "-i", self.path("data"),
                    "-o", self.path("sig"), pin=PIN)
        verified = subprocess.run(
            ["openssl", "dgst", "-sha1", "-verify", self.path("pub.der"), "-keyform", "DER",
             "-signature", self.path("sig"), self.path("data")],
            capture_output=True, text=True)
        self.assertIn("Verified OK", verified.stdout, verified.stderr)

        listing = pkcs11_tool("-O", pin=PIN).stdout
        self.assertIn("Private Key Object; RSA", listing)

        cert = certificate_for(public_key)
        with open(self.path("cert.der"), "wb") as f:
            f.write(cert)
        pkcs11_tool("--write-object", self.path("cert.der"), "--type", "cert", "--id", KEY_ID,
                    "--label", "k", pin=PIN)
        # Read back by a new session of a new process: from the card's files.
        pkcs11_tool("--read-object", "--type", "cert", "--id", KEY_ID,
                    "-o", self.path("back.der"))
        with open(self.path("back.der"), "rb") as f:
            self.assertEqual(f.read(), cert)
        # The signature checks with the stored certificate's key as well.
        with open(self.path("sig"), "rb") as f:
            signature = f.read()
        x509.load_der_x509_certificate(cert).public_key().verify(
            signature, b"signed on the card\n", padding.PKCS1v15(), hashes.SHA1())

    def test_wrong_pins_lock_the_pin_for_good(self):
        results = [pkcs11_tool("-O", pin="00000000", check=False) for _ in range(3)]
        for r in results:
            self.assertIn("CKR_PIN_INCORRECT", r.stdout + r.stderr)
        # The card answered each wrong PIN with the tries left, then blocked.
        verifies = [a[2] for a in self.card.apdus() if a[0] == "20" and a[1] == "0001"]
        self.assertEqual(verifies[-3:], ["63c2", "63c1", "63c0"])
        locked = pkcs11_tool("-O", pin=PIN, check=False)
        self.assertIn("CKR_PIN_LOCKED", locked.stdout + locked.stderr)

        # Pulled and put back, the card is still locked.
        self.card.remove()
        wait_for_token(present=False)
        self.card.insert()
        wait_for_token()
        locked = pkcs11_tool("-O", pin=PIN, check=False)
        self.assertIn("CKR_PIN_LOCKED", locked.stdout + locked.stderr)

    def test_a_right_pin_restores_the_tries(self):
        pkcs11_tool("-O", pin="00000000", check=False)
        pkcs11_tool("-O", pin="00000000", check=False)
        pkcs11_tool("-O", pin=PIN)
        for _ in range(2):
            pkcs11_tool("-O", pin="00000000", check=False)
        pkcs11_tool("-O", pin=PIN)


if __name__ == "__main__":
    skip_unless_available()
    unittest.main()
