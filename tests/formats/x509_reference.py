#!/usr/bin/env python3
"""Independent decoding of certificates for the X.509 loader tests.

For each file named on the command line prints one JSON line with what the
python3-cryptography package (OpenSSL/Rust based, nothing of ours) reads:
the DER, the subject and issuer written one attribute per SET, the serial
number as a DER INTEGER, the version and the RSA public numbers. A file it
cannot read gives {"file": ..., "error": ...}.
"""
import json
import warnings
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa


def der_integer(value):
    length = max(1, (value.bit_length() + 8) // 8)
    body = value.to_bytes(length, "big", signed=True)
    return bytes([0x02, len(body)]) + body


def one_set_per_attribute(name):
    return x509.Name(
        [x509.RelativeDistinguishedName([attr]) for rdn in name.rdns for attr in rdn]
    ).public_bytes()


def describe(path):
    data = open(path, "rb").read()
    try:
        if b"-----BEGIN" in data:
            cert = x509.load_pem_x509_certificate(data)
        else:
            cert = x509.load_der_x509_certificate(data)
        out = {
            "file": path,
            "der": cert.public_bytes(serialization.Encoding.DER).hex(),
            "subject_der": one_set_per_attribute(cert.subject).hex(),
            "issuer_der": one_set_per_attribute(cert.issuer).hex(),
            "serial": cert.serial_number,
            "serial_der": der_integer(cert.serial_number).hex(),
            "version": cert.version.value + 1,
            "multi_valued": any(len(r) > 1 for r in cert.subject.rdns + cert.issuer.rdns)
            if hasattr(cert.subject.rdns, "__add__")
            else False,
        }
        try:
            key = cert.public_key()
            if isinstance(key, rsa.RSAPublicKey):
                n = key.public_numbers()
                out["rsa_n"] = format(n.n, "x")
                out["rsa_e"] = format(n.e, "x")
        except Exception:
            pass
        return out
    except Exception as e:  # noqa: BLE001 - any failure is reported as data
        return {"file": path, "error": str(e) or type(e).__name__}


warnings.simplefilter("ignore")
for p in sys.argv[1:]:
    print(json.dumps(describe(p)))
