#!/usr/bin/env bash
# The installation step of the demo: a temporary OpenSSL test CA issues a
# certificate for a certificate request, the inspection tool stores it on the
# token as the agent's INSTALL does, and pkcs11-tool shows it beside its key
# pair.
#
#   dev/demo/install-step.sh MODULE SLOT_INDEX IDENTIFIER REQUEST.pem
#   (or source it and call qr_install_step with the same arguments)
#
# The token is the one SOFTHSM2_CONF (or the module's own set-up) points at.
# The user PIN comes from the environment variable QR_DEMO_PIN and reaches the
# tool on its standard input, never on a command line. QR_TOOL names the tool
# (default: build/bin/quorvel-riza-tool of this repository).

qr_install_step() (
  set -euo pipefail
  if (($# != 4)); then
    echo "usage: install-step.sh MODULE SLOT_INDEX IDENTIFIER REQUEST.pem (PIN in QR_DEMO_PIN)" >&2
    return 2
  fi
  local module=$1 slot=$2 identifier=$3 request=$4
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  local tool=${QR_TOOL:-$root/build/bin/quorvel-riza-tool}
  if [[ -z ${QR_DEMO_PIN:-} ]]; then
    echo "install-step: set QR_DEMO_PIN to the token's user PIN" >&2
    return 2
  fi
  [[ -x $tool ]] || { echo "install-step: $tool is not built" >&2; return 1; }
  [[ -r $request ]] || { echo "install-step: cannot read $request" >&2; return 1; }

  local ca
  ca=$(mktemp -d)
  trap 'rm -rf "$ca"' EXIT

  echo "== Test CA issues a certificate for the request"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca/ca.key" \
    -subj "/CN=Quorvel Riza demo CA" -days 2 -out "$ca/ca.pem" 2>/dev/null
  # The request must be signed by the key it carries.
  openssl req -in "$request" -noout -verify 2>&1 | grep -q "verify OK" ||
    { echo "install-step: the request's signature does not verify" >&2; return 1; }
  openssl x509 -req -in "$request" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 365 -out "$ca/cert.pem" 2>/dev/null
  openssl x509 -in "$ca/cert.pem" -noout -subject -issuer -serial

  echo "== Storing it on the token (slot index $slot, ID and label \"$identifier\")"
  local result status=0
  result=$(printf '%s\n' "$QR_DEMO_PIN" |
    "$tool" store --slot "$slot" --id "$identifier" --module "$module" "$ca/cert.pem") || status=$?
  echo "$result"

  echo "== Token objects (public ones; the private key is listed only after login)"
  pkcs11-tool --module "$module" --slot-index "$slot" -O 2>/dev/null
  return "$status"
)

# Run directly: do the step with the arguments given.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  qr_install_step "$@"
fi
