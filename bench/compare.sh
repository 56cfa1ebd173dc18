#!/usr/bin/env bash
# Performance evidence, in one run on this machine:
#   1. scanimage through this backend (with the scan-core simulator) and
#      through SANE's own "test" backend for the same frame: wall time and
#      peak memory (maximum resident set) ratios, best of a few runs;
#        flatbed, colour, 600 dpi, 200 x 200 mm (the test backend's largest
#        area; A4 does not fit it)
#        feeder batch of 20 pages, grey, 300 dpi, 200 x 200 mm
#   2. sane_read against memcpy of the same bytes (bench/scan_read_bench);
#   3. sane_init with a 5,000-line catalogue and a 500-line registry file
#      against empty ones (bench/discovery/discovery_bench).
# usage: bench/compare.sh [BUILD_DIR]   (root; runs inside tests/tools/sandbox.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$root/build}" && pwd -P)
KELMORA_BUILD_DIR=$build exec "$root/tests/tools/sandbox.sh" bash "$root/bench/compare-inner.sh" "$build"
