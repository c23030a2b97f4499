#!/usr/bin/env bash
# OpenSC's pkcs11-tool against the soft token: list it, generate a key pair,
# sign with it and list the objects, in a fresh token folder; then again in a
# second process, which must find the key pair the first one stored.
set -euo pipefail
module="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QR_SOFT_TOKEN_DIR="$work/token" QR_SOFT_TOKEN_LABEL="qr-check" QR_SOFT_TOKEN_PIN="4711"
tool() { pkcs11-tool --module "$module" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tool -L >"$work/list.txt"
grep -q "token label *: qr-check" "$work/list.txt" || fail "token not listed: $(cat "$work/list.txt")"
tool -M | grep -q "RSA-PKCS-KEY-PAIR-GEN" || fail "no key-pair mechanism"

tool --login --pin 4711 --keypairgen --key-type rsa:2048 --id 0a0b --label check-key \
  >"$work/keygen.txt" 2>&1 || fail "keypairgen: $(cat "$work/keygen.txt")"

printf 'data to be signed' >"$work/data"
tool --login --pin 4711 --sign -m RSA-PKCS --id 0a0b -i "$work/data" -o "$work/sig" \
  >/dev/null 2>&1 || fail "sign"
[ "$(stat -c %s "$work/sig")" = 256 ] || fail "signature of $(stat -c %s "$work/sig") bytes"
# The public key read back from the token verifies the signature.
tool --read-object --type pubkey --id 0a0b -o "$work/pub.der" >/dev/null 2>&1 || fail "read pubkey"
openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/pub.der" -in "$work/data" \
  -sigfile "$work/sig" >/dev/null || fail "signature does not verify"

tool --login --pin 4711 -O >"$work/objects.txt" 2>&1
grep -q "Private Key Object; RSA" "$work/objects.txt" || fail "no private key: $(cat "$work/objects.txt")"
grep -q "Public Key Object; RSA 2048 bits" "$work/objects.txt" || fail "no public key"
# Without login the private key stays hidden.
tool -O 2>&1 | grep -q "Private Key Object" && fail "private key listed without login"
# A wrong PIN is refused.
tool --login --pin 0000 -O >/dev/null 2>&1 && fail "wrong PIN accepted"
echo "pkcs11-tool check passed"
