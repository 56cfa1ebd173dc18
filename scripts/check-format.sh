#!/usr/bin/env bash
# Checks that every C and C++ source follows .clang-format; lists the files
# that do not and fails.  With --fix, formats them in place instead.
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${CLANG_FORMAT:-clang-format-14}
command -v "$formatter" >/dev/null || { echo "check-format: $formatter not found" >&2; exit 2; }

sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.c' '*.cpp' '*.h'
  else
    find . -path ./build\* -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0
  fi
}

if [ "${1:-}" = --fix ]; then
  sources | xargs -0 "$formatter" -i
  exit 0
fi
# One run over every file; each finding names its file.  clang-format
# itself failing (a broken .clang-format, say) fails the check.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
sources | xargs -0 "$formatter" --dry-run 2>"$report" || { head -n 20 "$report" >&2; exit 2; }
mapfile -t bad < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: \(warning\|error\): .*/\1/p' "$report" | sort -u)
if [ "${#bad[@]}" -gt 0 ]; then
  echo "check-format: not formatted (scripts/check-format.sh --fix formats them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: every source formatted"
