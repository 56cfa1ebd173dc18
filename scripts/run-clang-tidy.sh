#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the backend's and the
# tool's sources, and the headers they include, with the flags of a build's
# compile_commands.json; every finding fails the run.
#   scripts/run-clang-tidy.sh [BUILD_DIR [FILE...]]
# BUILD_DIR defaults to build/ (configured here if it is not yet); FILEs
# default to every backend/ and netconfig/ source.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=${CLANG_TIDY:-clang-tidy-14}
command -v "$tidy" >/dev/null || { echo "run-clang-tidy: $tidy not found" >&2; exit 2; }
build=${1:-build}
[ $# -gt 0 ] && shift
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi

if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files 'backend/*.cpp' 'netconfig/*.cpp')
else
  mapfile -t files < <(find backend netconfig -name '*.cpp' | sort)
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
started=$(date +%s)
# One report a file, so that parallel runs do not mix their lines.
status=0
printf '%s\n' "${files[@]}" | xargs -P"$(nproc)" -I{} sh -c \
  '"$1" -p "$2" --quiet "$3" >"$4/$(echo "$3" | tr / _).txt" 2>&1' _ "$tidy" "$build" {} "$out" || status=$?
# A header's finding shows once, however many sources include it.
findings=$(cat "$out"/*.txt | grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' | sort -u || true)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
  cat "$out"/*.txt | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2 || true
  if [ -n "$findings" ]; then
    echo "run-clang-tidy: $(printf '%s\n' "$findings" | grep -c .) findings in ${#files[@]} files" >&2
  else
    echo "run-clang-tidy: clang-tidy failed (see above)" >&2
  fi
  exit 1
fi
echo "run-clang-tidy: ${#files[@]} files clean ($(($(date +%s) - started)) s)"
