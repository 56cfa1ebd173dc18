#!/usr/bin/env bash
# Line and branch coverage of the backend and the tool by the test suite.
#
#   coverage.sh [BUILD_DIR] [CTEST_ARGS...]
#
# Builds a Debug build with gcc's coverage counters (-DKELMORA_COVERAGE=ON)
# in BUILD_DIR (default build-coverage), clears the counters of an earlier
# run, runs the suite with ctest (CTEST_ARGS are added, e.g. "-L core" for a
# quick look at one area), then writes
#   BUILD_DIR/coverage/index.html    the report, a page per source file
#   BUILD_DIR/coverage/summary.txt   lines and branches per folder (also printed)
#   BUILD_DIR/coverage/summary.json  gcovr's summary per file
# Only backend/ and netconfig/ count.  Each process that loaded an
# instrumented binary adds its counts when it exits, so the backend counts
# also when scanimage, saned or python3-sane load it from the build folder.
# The counters' paths are absolute, so an installed copy of this build
# counts too, wherever it runs; install.deb is left out (below).  A process
# that cannot reach the build folder (another user, when a folder above it
# is closed to them) cannot count: gcov then says "profiling: ... Cannot
# open" on its standard error.
# Not part of CI: a failing test is reported, the report is still written,
# and the script ends with ctest's status.
# Needs root, as the suite does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)

dir=build-coverage
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  dir=$1
  shift
fi

bash scripts/install-deps.sh --tests

jobs=$(nproc)
# The build runs the test programs to list their tests: counters of an
# older build would not match the new objects (libgcov complains).
[ -d "$dir" ] && find "$dir" -name '*.gcda' -delete
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELMORA_COVERAGE=ON >/dev/null
cmake --build "$dir" -j"$jobs"
dir=$(cd "$dir" && pwd -P)
out=$dir/coverage

# Counts of an earlier run (and of the listing) would add up with this
# run's.  Each counters file starts empty and writable by everybody: tests
# run the tool and saned as other users, who could not create it in the
# build folder (gcov would then say "profiling: ... Cannot open" on their
# standard error, which tests read).
find "$dir" -name '*.gcda' -delete
find "$dir" -name '*.gcno' -print0 | while IFS= read -r -d '' notes; do
  install -m 0666 /dev/null "${notes%.gcno}.gcda"
done
rm -rf "$out"
mkdir -p "$out"

# Left out: install.deb checks the package's hardening, and a Debug build
# has no fortified functions (cmake/hardening.cmake).
status=0
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 -E '^install\.deb$' "$@" || status=$?
# What never ran has no counts.
find "$dir" -name '*.gcda' -empty -delete

# The compiler's paths are mapped to "." (cmake/reproducible.cmake), but the
# coverage build keeps the source folder's own path in its notes files
# (-fprofile-prefix-map in CMakeLists.txt), so gcov finds the sources.
gcovr --root "$root" --object-directory "$dir" -j "$jobs" \
  --filter "$root/backend/" --filter "$root/netconfig/" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --html-details "$out/index.html" --html-title "kelmora1 coverage" \
  --json-summary "$out/summary.json" --json-summary-pretty \
  --print-summary >"$out/gcovr.log"

python3 - "$out/summary.json" <<'EOF' | tee "$out/summary.txt"
# Lines and branches per folder, from gcovr's summary per file.
import json
import sys

folders = ["backend/binding", "backend/device", "backend/discovery", "backend/job",
           "backend/options", "backend/sane", "backend/support", "netconfig"]
total = {f: [0, 0, 0, 0] for f in folders + ["all"]}
for f in json.load(open(sys.argv[1]))["files"]:
    name = f["filename"]
    folder = next((d for d in folders if name.startswith(d + "/")), None)
    if folder is None:
        continue
    for key in (folder, "all"):
        t = total[key]
        t[0] += f["line_covered"]
        t[1] += f["line_total"]
        t[2] += f["branch_covered"]
        t[3] += f["branch_total"]


def pct(covered, whole):
    return f"{100.0 * covered / whole:5.1f}%" if whole else "    -"


print(f"{'folder':<20} {'lines':>17} {'branches':>17}")
for key in folders + ["all"]:
    lc, lt, bc, bt = total[key]
    print(f"{key:<20} {pct(lc, lt)} {lc:>4}/{lt:<4}  {pct(bc, bt)} {bc:>4}/{bt:<4}")
EOF
echo "report: $out/index.html"
exit "$status"
