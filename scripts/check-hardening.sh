#!/usr/bin/env bash
# Checks that a packaged library and program are built with the
# distributions' hardening: hardening-check (Debian package devscripts) must
# find stack protection, fortified functions, read-only relocations and
# immediate binding in both, and PIE in the program.  Its report is printed.
#
# Control flow protection is not asked for: the C library's start files on
# Debian 12 carry no IBT/SHSTK mark, so the linker marks no program or
# library of this system whatever it was compiled with (and hardening-check
# knows the x86 marks only).  Stack clash protection is recognised only in
# the probes of frames larger than a page, which these binaries do not have.
#
# usage: check-hardening.sh LIBRARY PROGRAM   (status 1 when anything is missing)
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 LIBRARY PROGRAM" >&2; exit 2; }
failures=0
for f in "$@"; do
  report=$(hardening-check --nocfprotection "$f" 2>&1)
  status=$?
  echo "$report"
  [ "$status" -eq 0 ] || { echo "FAIL: hardening-check failed on $f" >&2; failures=$((failures + 1)); }
  items=("Stack protected" "Fortify Source functions" "Read-only relocations" "Immediate binding")
  [ "$f" = "$2" ] && items+=("Position Independent Executable")
  for item in "${items[@]}"; do
    grep -q "^ $item: yes" <<<"$report" || { echo "FAIL: $(basename "$f"): $item is not yes" >&2; failures=$((failures + 1)); }
  done
done
[ "$failures" -eq 0 ]
