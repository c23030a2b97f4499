#!/usr/bin/env bash
# Installs the built tree into a private folder, registers its desktop entry
# as the package's scripts would, and shows that the desktop hands a vdn://
# link to the installed agent: xdg-mime names the entry, and xdg-open starts
# the agent, whose certificate fetch reaches a test RA.
#
#   tests/packaging/test-scheme-handler.sh BUILD_DIR TEST_RA_SERVER.py
set -euo pipefail
build=$1 ra_server=$2
work=$(mktemp -d)
ra_pid=""
trap '[ -z "$ra_pid" ] || kill "$ra_pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "test-scheme-handler: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log"
root="$work/root"
[ -x "$root/usr/bin/quorvel-riza" ] || fail "the agent was not installed"

# The installed agent finds its windows beside it: Qt's offscreen platform
# stands in for a display, and a link naming no operation ends the run at
# once after the windows were loaded.
windows=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/quorvel-riza" 'vdn://NONE|x|1/' 2>&1 || true)
grep -q "cannot be loaded" <<<"$windows" && fail "the installed agent cannot load its windows: $windows"

# A desktop of our own: no user defaults, the installed entry the only system
# one, its MIME cache made as the package's postinst makes it.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_DATA_DIRS="$root/usr/share" XDG_CONFIG_DIRS="$work/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CONFIG_DIRS/VELDANORIX"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID BROWSER
update-desktop-database "$root/usr/share/applications"

handler=$(xdg-mime query default x-scheme-handler/vdn)
echo "xdg-mime query default x-scheme-handler/vdn: $handler"
[ "$handler" = quorvel-riza.desktop ] || fail "vdn:// links are not handed to quorvel-riza.desktop"

# The test RA records what the agent posts; the agent finds it through the
# settings file of the configuration folder, as an installed agent does.
echo '{"default": {"status": 200, "body": "{}"}}' >"$work/ra.json"
python3 "$ra_server" --config "$work/ra.json" --log "$work/ra.jsonl" >"$work/ra.port" &
ra_pid=$!
for _ in $(seq 100); do [ -s "$work/ra.port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/ra.port")
[ -n "$port" ] || fail "the test RA did not start"
cat >"$XDG_CONFIG_DIRS/VELDANORIX/veldan.ini" <<INI
[CONFIG]
URL_REQUEST=http://127.0.0.1:$port/request
URL_INSTALL=http://127.0.0.1:$port/install
URL_INSTALL_STATUS=http://127.0.0.1:$port/status
INI

# The installed agent, found on the PATH as the entry's Exec names it.
# xdg-open asks the desktop's handlers only inside a graphical session, so
# the test names a display; the agent talks on the console all the same.
export PATH="$root/usr/bin:$PATH" QR_UI=console DISPLAY="${DISPLAY:-:0}"
unset WAYLAND_DISPLAY
id="xdg-$RANDOM"
xdg-open "vdn://INSTALL%7C%7C$id/" >"$work/agent.out" 2>"$work/agent.err" || true
for _ in $(seq 100); do [ -s "$work/ra.jsonl" ] && break; sleep 0.1; done
echo "agent said: $(tr '\n' '|' <"$work/agent.err")"
python3 - "$work/ra.jsonl" "$id" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1])]
want = b'{\n\t\t\t\t "UID":"' + sys.argv[2].encode() + b'"\n\t\t\t\t }'
got = [bytes.fromhex(r["body_hex"]) for r in records if r["path"] == "/install"]
if got != [want]:
    sys.exit(f"the RA saw {got!r}, not one certificate fetch for {sys.argv[2]}")
print(f"the test RA received the certificate fetch for {sys.argv[2]}")
PY
