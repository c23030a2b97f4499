#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree into a temporary
# folder and checks it (dev/ci/check-package), installing nothing.
#
#   tests/packaging/test-package.sh BUILD_DIR CHECK_PACKAGE
set -euo pipefail
build=$1 check_package=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/*.deb)
"$check_package" "$deb"
