#!/usr/bin/env bash
# dev/ci/enable-backports on apt folders of the shapes Debian 12
# machines have, and apt's own reading of the source it writes (offline:
# apt-get indextargets lists what an update would fetch).
#   tests/packaging/test-enable-backports.sh
set -euo pipefail
script="$(dirname "$(realpath "$0")")/../../dev/ci/enable-backports"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "test-enable-backports: $*" >&2; exit 1; }

# CASE: a name, the apt folder's files as "PATH<TAB>TEXT" blocks on stdin
# (PATH relative to the folder), and the URI and keyring expected in the
# backports source ("" for no keyring), or "refused".
case_of() {
  local name=$1 want_uri=$2 want_keyring=$3 dir="$work/$1"
  mkdir -p "$dir/sources.list.d"
  python3 -c '
import sys, os
for block in ("\n" + sys.stdin.read()).split("\n@@ ")[1:]:
    path, text = block.split("\n", 1)
    with open(os.path.join(sys.argv[1], path), "w") as f:
        f.write(text)' "$dir"
  local out rc=0
  out=$("$script" "$dir" 2>&1) || rc=$?
  local written="$dir/sources.list.d/bookworm-backports.sources"
  if [ "$want_uri" = refused ]; then
    [ "$rc" != 0 ] && [ ! -e "$written" ] || fail "$name: not refused: $out"
    return
  fi
  [ "$rc" = 0 ] && [ -f "$written" ] || fail "$name: exit $rc, $out"
  local expected="Types: deb
URIs: $want_uri
Suites: bookworm-backports
Components: main"
  [ -z "$want_keyring" ] || expected+=$'\n'"Signed-By: $want_keyring"
  [ "$(cat "$written")" = "$expected" ] || fail "$name: wrote $(cat "$written")"
  # apt reads it as the backports suite on that mirror.
  apt-get -o Dir::Etc="$dir" -o Dir::State="$work/state" -o Dir::Cache="$work/cache" \
    -o Debug::NoLocking=1 indextargets --no-release-info --format '$(SITE) $(RELEASE)' >"$dir/targets" 2>&1 ||
    fail "$name: apt does not read it: $(cat "$dir/targets")"
  grep -qxF "${want_uri%/} bookworm-backports" "$dir/targets" ||
    fail "$name: apt's targets are $(cat "$dir/targets")"
  # A second run finds it and adds nothing.
  "$script" "$dir" | grep -q 'already' || fail "$name: added a second time"
}

# Debian 12's own deb822 file: the security suite on another address comes
# first here, the main stanza has a comment line and no trailing blank line.
case_of deb822 http://mirror.example/debian /usr/share/keyrings/debian-archive-keyring.gpg <<'EOF2'
@@ sources.list.d/debian.sources
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
# the mirror chosen at installation
uris: http://mirror.example/debian  http://second.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF2

# A disabled stanza and a deb-src-only one are not the machine's mirror.
case_of deb822-disabled http://mirror.example/debian "" <<'EOF2'
@@ sources.list.d/a-old.sources
Types: deb
URIs: http://old.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://src.example/debian
Suites: bookworm
Components: main
@@ sources.list.d/debian.sources
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
EOF2

# The one-line form of older installations, with options and comments.
case_of one-line https://mirror.example/debian/ /etc/apt/keyrings/debian.gpg <<'EOF2'
@@ sources.list
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_]/ bookworm main
deb-src http://src.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb [arch=amd64 signed-by=/etc/apt/keyrings/debian.gpg] https://mirror.example/debian/ bookworm main non-free-firmware  # mirror
EOF2

case_of no-bookworm refused "" <<'EOF2'
@@ sources.list
deb http://mirror.example/debian trixie main
EOF2

# Already there, in either form: nothing is written.
for form in "sources.list.d/b.list"$'\n'"deb http://m.example/debian bookworm-backports main" \
  "sources.list.d/b.sources"$'\n'"Types: deb"$'\n'"URIs: http://m.example/debian"$'\n'"Suites: bookworm-backports"; do
  dir="$work/present-$RANDOM"
  mkdir -p "$dir/sources.list.d"
  echo "${form#*$'\n'}" >"$dir/${form%%$'\n'*}"
  echo "deb http://mirror.example/debian bookworm main" >"$dir/sources.list"
  "$script" "$dir" | grep -q 'already' || fail "an existing backports source was not seen"
  [ ! -e "$dir/sources.list.d/bookworm-backports.sources" ] || fail "a second backports source was added"
done
echo "test-enable-backports: all cases pass"
