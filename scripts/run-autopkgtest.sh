#!/usr/bin/env bash
# Runs the Debian source package's autopkgtest (debian/tests) on built
# packages with autopkgtest's null testbed, that is this system, inside
# tests/tools/sandbox.sh over writable overlays of /usr, /etc, /var and
# /opt: autopkgtest installs the packages with apt and runs the tests as on
# a test machine, while the machine's own files and package database stay
# as they were.
#
# usage: run-autopkgtest.sh SOURCE_TREE PACKAGE.deb...   (root)
# The output and autopkgtest's summary go to standard output.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
if [ -z "${KELMORA_IN_SANDBOX:-}" ]; then
  # The sandbox covers /tmp: the source tree and the packages must stay
  # reachable where they are.
  KELMORA_BUILD_DIR=$(cd "$(dirname "$2")" && pwd -P) exec "$here/tests/tools/sandbox.sh" bash "$0" "$@"
fi
case_name=autopkgtest
# shellcheck source=../tests/tools/case-lib.sh
source "$here/tests/tools/case-lib.sh"
tree=$1
shift

overlay_system || finish
export DEBIAN_FRONTEND=noninteractive
# autopkgtest installs the packages and the tests' dependencies with apt;
# everything apt needs beyond the packages given is already installed, so
# it reads no archive.
autopkgtest --output-dir "$work/out" "$@" "$tree" -- null >"$work/log" 2>&1
rc=$?
cat "$work/log"
[ "$rc" -eq 0 ] || fail "autopkgtest exited with $rc"
grep -qE '^scan-simulator +PASS' "$work/out/summary" || fail "scan-simulator did not pass: $(cat "$work/out/summary")"
finish
