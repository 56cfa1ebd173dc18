#!/usr/bin/env bash
# How much of the backend a fuzz target's kept corpus reaches: builds the
# target with clang's source-based coverage (in build-fuzz-cov/, apart from
# run-fuzzers.sh's build-fuzz/), replays fuzz/corpus/<name> once in the
# sandbox the fuzzers run in, and prints the line coverage of backend/ per
# folder and in total, then per file of the folders named in
# KELMORA_COV_FILES (default: job).  Not a pass/fail check: the figures are
# for reading.
#
# usage: fuzz-coverage.sh [--html DIR] [TARGET]
#   TARGET       a target of fuzz/ (default scancore_fuzz)
#   --html DIR   also writes llvm-cov's HTML report of backend/ into DIR (a
#                relative DIR is taken from the project folder)
# Needs root (tests/tools/sandbox.sh), clang, llvm-profdata-14 and
# llvm-cov-14 (install-deps.sh --tests).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
html=
if [ "${1:-}" = "--html" ]; then
  [ $# -ge 2 ] || { echo "usage: $0 [--html DIR] [TARGET]" >&2; exit 2; }
  html=$2
  shift 2
fi
target=${1:-scancore_fuzz}
[ -f "fuzz/$target.cpp" ] || { echo "fuzz-coverage.sh: no target fuzz/$target.cpp" >&2; exit 2; }
corpus=$root/fuzz/corpus/${target%_fuzz}
build=$root/build-fuzz-cov
profdata=llvm-profdata-14
llvmcov=llvm-cov-14

# The fuzz build (ASan+UBSan, libFuzzer) with coverage instrumentation on
# top: the flags go on the command line, the project has no option for it.
cov="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELMORA_FUZZ=ON -DKELMORA_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$cov" -DCMAKE_CXX_FLAGS="$cov" \
  -DCMAKE_EXE_LINKER_FLAGS="$cov" -DCMAKE_SHARED_LINKER_FLAGS="$cov" >/dev/null
cmake --build "$build" -j2 --target "$target"

# One replay of the kept corpus (-runs=0: no mutation).  The profile goes to
# the build folder, which the sandbox keeps (its /tmp is private).
profiles=$build/profiles/$target
rm -rf "$profiles"
mkdir -p "$profiles"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
start=$(date +%s.%N)
LLVM_PROFILE_FILE="$profiles/%p.profraw" KELMORA_BUILD_DIR=$build \
  tests/tools/sandbox.sh "$build/fuzz/$target" -runs=0 -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  "$corpus" >"$build/$target.replay.log" 2>&1 || {
  tail -40 "$build/$target.replay.log"
  echo "fuzz-coverage.sh: the replay failed (log: $build/$target.replay.log)" >&2
  exit 1
}
end=$(date +%s.%N)
"$profdata" merge -sparse "$profiles"/*.profraw -o "$build/$target.profdata"

# The backend is linked statically into the target, so the target is the
# one object of the report (the hostile scan core's library is fuzz/ code);
# only backend/ is shown.  The build maps the source folder to "." and the
# build folder to "." in the names it records (reproducible.cmake):
# llvm-cov finds the sources through this equivalence.
objects=("$build/fuzz/$target" -path-equivalence="./${build#"$root"/}/.,$root")
summary=$build/$target.summary.json
"$llvmcov" export -summary-only -instr-profile="$build/$target.profdata" "${objects[@]}" "$root/backend" >"$summary"

printf '%s: %s inputs of fuzz/corpus/%s replayed in %s s (coverage build)\n' "$target" \
  "$(find "$corpus" -type f | wc -l)" "${target%_fuzz}" "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')"
python3 - "$summary" "${KELMORA_COV_FILES:-job}" <<'PY'
import json, os, re, sys
summary, wanted = sys.argv[1], sys.argv[2].split(",")
folders, files = {}, {}
for f in json.load(open(summary))["data"][0]["files"]:
    # The names are as the build's prefix maps left them (reproducible.cmake).
    m = re.match(r"(?:.*/)?backend/(.*)", os.path.normpath(f["filename"]))
    if not m:
        continue  # a header of another part of the tree the backend includes
    rel = m.group(1)
    folder = rel.split("/")[0] if "/" in rel else "."
    lines = f["summary"]["lines"]
    count, covered = folders.get(folder, (0, 0))
    folders[folder] = (count + lines["count"], covered + lines["covered"])
    if folder in wanted:
        files[rel] = (lines["count"], lines["covered"])
def row(name, count, covered):
    print(f"  {name:<24} {covered:6d} of {count:6d} lines  {100 * covered / count if count else 0:5.1f}%")
print("backend/ line coverage, per folder:")
for folder in sorted(folders):
    row(folder + "/", *folders[folder])
row("total", sum(c for c, _ in folders.values()), sum(c for _, c in folders.values()))
print("per file of " + ", ".join(w + "/" for w in wanted) + ":")
for rel in sorted(files):
    row(rel, *files[rel])
PY

if [ -n "$html" ]; then
  "$llvmcov" show -format=html -output-dir="$html" -instr-profile="$build/$target.profdata" \
    "${objects[@]}" "$root/backend"
  echo "HTML report: $html/index.html"
fi
