#!/usr/bin/env bash
# Performance evidence, in one run on this machine:
#   1. scanimage through this backend (with the scan-core simulator) and
#      through SANE's own "test" backend ("Color pattern") for the same
#      frames: CPU time (user + system), wall time and peak memory (maximum
#      resident set), the median of several runs taken in turn (kelmora1,
#      test, kelmora1, test, ...), and the ratios kelmora1 / test;
#        flatbed, colour, 600 dpi, 200 x 200 mm to /dev/null (the test
#        backend's largest area; A4 does not fit it)
#        feeder batch of 20 pages, grey, 300 dpi, 200 x 200 mm
#      The frames both leave are checked and printed.  Then kelmora1's CPU
#      less the simulator's share (the processor time it reports, through
#      KELMORA_SIM_STATS, for making and releasing pages: the stand-in's
#      work, not the driver's), each run's share from that run, and the
#      median of the differences against the test backend's median; with
#      the pages the simulator held at once at most.  For the batch also
#      the wall ratio without the 200 ms status polls the backend's job
#      thread slept, counted from the backend's log of one batch.
#   2. sane_read against memcpy of the same bytes (bench/scan_read_bench),
#      the median of several runs per mode and buffer size;
#   3. sane_init with a 5,000-line catalogue and a 500-line registry file
#      against empty ones (bench/discovery/discovery_bench).
# usage: bench/compare.sh [BUILD_DIR]   (root; runs inside tests/tools/sandbox.sh)
# KELMORA_BENCH_RUNS sets the number of runs (5).  Needs bash 5 ($EPOCHREALTIME),
# /usr/bin/time (Debian package time), scanimage and SANE's test backend.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$root/build}" && pwd -P)
KELMORA_BUILD_DIR=$build exec "$root/tests/tools/sandbox.sh" bash "$root/bench/compare-inner.sh" "$build"
