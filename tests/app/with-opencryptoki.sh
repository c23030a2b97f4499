#!/usr/bin/env bash
# with-opencryptoki.sh COMMAND [ARG...]: runs COMMAND beside a fresh
# opencryptoki soft token, or, when that cannot be had, with QR_OCK_UNAVAILABLE
# saying why (the test then skips).
#
# opencryptoki's paths are compiled in (/etc/opencryptoki, /var/lib/opencryptoki,
# /run, /dev/shm), so the daemon and its token live in a private mount and IPC
# namespace with tmpfs over each of them: nothing of the machine's own
# opencryptoki is read or changed, and everything goes when the namespace ends.
# The token is in slot 3, labelled "qr-ock", with a throwaway user PIN.
set -euo pipefail

readonly MODULE=/usr/lib/x86_64-linux-gnu/opencryptoki/libopencryptoki.so.0
readonly SLOT=3

unavailable() {
  export QR_OCK_UNAVAILABLE="$1"
  shift
  exec "$@"
}

if [ "${1:-}" = "--inside" ]; then
  shift
  mount -t tmpfs tmpfs /run
  mount -t tmpfs tmpfs /dev/shm
  mount -t tmpfs tmpfs /var/lib/opencryptoki
  conf=$(mktemp -d)
  printf 'version opencryptoki-3.1\nslot %s\n{\nstdll = libpkcs11_sw.so\ntokname = swtok\n}\n' \
    "$SLOT" >"$conf/opencryptoki.conf"
  mount --bind "$conf" /etc/opencryptoki
  mkdir -p /run/lock/opencryptoki/swtok /run/opencryptoki /var/lib/opencryptoki/swtok/TOK_OBJ
  chgrp -R pkcs11 /run/lock/opencryptoki /run/opencryptoki /var/lib/opencryptoki
  chmod -R 770 /run/lock/opencryptoki /run/opencryptoki /var/lib/opencryptoki
  log=$(mktemp)
  stop() {
    [ -f /run/pkcsslotd.pid ] && kill "$(cat /run/pkcsslotd.pid)" 2>/dev/null || true
    rm -rf "$conf" "$log"
  }
  trap stop EXIT
  pkcsslotd >>"$log" 2>&1
  so=87654321 # opencryptoki's initial SO PIN
  export QR_OCK_MODULE=$MODULE QR_OCK_LABEL=qr-ock QR_OCK_PIN=60419283
  if ! { pkcs11-tool --module "$MODULE" --slot "$SLOT" --init-token --label "$QR_OCK_LABEL" --so-pin "$so" &&
    pkcs11-tool --module "$MODULE" --slot "$SLOT" --init-pin --so-pin "$so" --pin "$QR_OCK_PIN"; } >>"$log" 2>&1; then
    export QR_OCK_UNAVAILABLE="the soft token could not be initialised: $(tr '\n' ' ' <"$log")"
  fi
  status=0
  "$@" || status=$?
  exit "$status"
fi

[ -e "$MODULE" ] || unavailable "opencryptoki is not installed ($MODULE)" "$@"
command -v pkcsslotd >/dev/null || unavailable "pkcsslotd is not installed" "$@"
command -v pkcs11-tool >/dev/null || unavailable "pkcs11-tool (opensc) is not installed" "$@"
getent group pkcs11 >/dev/null || unavailable "there is no pkcs11 group" "$@"
if [ "$(id -u)" -ne 0 ]; then
  # Mount namespaces need root; a machine that grants sudo without a password
  # (CI) still runs the token.
  sudo -n true 2>/dev/null || unavailable "needs root (or sudo -n) for a private mount namespace" "$@"
  exec sudo -n --preserve-env unshare -m -i --propagation private "$0" --inside "$@"
fi
unshare -m -i --propagation private true 2>/dev/null ||
  unavailable "unshare -m is not permitted here" "$@"
exec unshare -m -i --propagation private "$0" --inside "$@"
