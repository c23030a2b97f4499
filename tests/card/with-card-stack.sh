#!/usr/bin/env bash
# with-card-stack.sh COMMAND [ARG...]: runs COMMAND beside a pcscd of its own
# with vpcd's two virtual readers (TCP 35963 and 35964 on 127.0.0.1, where
# tests/card/virtual_card.py inserts its card), or, when that cannot be had,
# with QR_CARD_UNAVAILABLE saying why (the test then skips).
#
# pcscd's socket and pid file are compiled in (/run/pcscd) and vpcd's ports
# are fixed, so the daemon, the command and everything it starts live in a
# private mount and network namespace: a tmpfs over /run and a loopback of
# their own. The machine's own pcscd (if any) is neither seen nor disturbed,
# card tests may run side by side, and everything goes when the namespace
# ends. pcscd's log is $QR_PCSCD_LOG.
set -euo pipefail

readonly VPCD=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
readonly OPENSC=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so

unavailable() {
  export QR_CARD_UNAVAILABLE="$1"
  shift
  exec "$@"
}

if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  mount -t tmpfs tmpfs /run
  conf=$(mktemp -d)
  printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:0x8C7B\nLIBPATH %s\nCHANNELID 0x8C7B\n' \
    "$VPCD" >"$conf/vpcd"
  export QR_PCSCD_LOG="$conf/pcscd.log"
  pcscd --foreground --config "$conf" >"$QR_PCSCD_LOG" 2>&1 &
  pcscd_pid=$!
  stop() {
    kill "$pcscd_pid" 2>/dev/null || true
    wait "$pcscd_pid" 2>/dev/null || true
    rm -rf "$conf"
  }
  trap stop EXIT
  for _ in $(seq 100); do
    [ -S /run/pcscd/pcscd.comm ] && break
    sleep 0.1
  done
  [ -S /run/pcscd/pcscd.comm ] ||
    export QR_CARD_UNAVAILABLE="pcscd did not start: $(tr '\n' ' ' <"$QR_PCSCD_LOG")"
  status=0
  "$@" || status=$?
  exit "$status"
fi

command -v pcscd >/dev/null || unavailable "pcscd is not installed" "$@"
[ -e "$VPCD" ] || unavailable "vsmartcard-vpcd is not installed ($VPCD)" "$@"
[ -e "$OPENSC" ] || unavailable "OpenSC's PKCS#11 module is not installed ($OPENSC)" "$@"
command -v pkcs15-init >/dev/null || unavailable "pkcs15-init (opensc) is not installed" "$@"
command -v ip >/dev/null || unavailable "ip (iproute2) is not installed" "$@"
if [ "$(id -u)" -ne 0 ]; then
  # Namespaces need root; a machine that grants sudo without a password (CI)
  # still runs the card.
  sudo -n true 2>/dev/null || unavailable "needs root (or sudo -n) for private namespaces" "$@"
  exec sudo -n --preserve-env unshare -m -n --propagation private "$0" --inside "$@"
fi
unshare -m -n --propagation private true 2>/dev/null ||
  unavailable "unshare -m -n is not permitted here" "$@"
exec unshare -m -n --propagation private "$0" --inside "$@"
