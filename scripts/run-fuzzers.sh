#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a
# bounded time, starting from its seed corpus in fuzz/corpus/.  Every input
# kept in fuzz/regressions/<target>/ (crashes found earlier) is replayed first.
#
# usage: run-fuzzers.sh [SECONDS_PER_TARGET]      (default 60, or $KELMORA_FUZZ_SECONDS)
# Needs root: each target runs in tests/tools/sandbox.sh.  A crash leaves its
# input in build-fuzz/crashes/<target>/ and makes the script fail; copy it to
# fuzz/regressions/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-${KELMORA_FUZZ_SECONDS:-60}}
build=$root/build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELMORA_FUZZ=ON -DKELMORA_BUILD_TESTS=OFF >/dev/null
targets=$(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in $targets; do
  corpus_name=${t%_fuzz}
  seeds=$root/fuzz/corpus/$corpus_name
  work=$build/corpus/$corpus_name
  crashes=$build/crashes/$t
  mkdir -p "$work" "$crashes"
  regressions=()
  if [ -d "$root/fuzz/regressions/$t" ]; then
    mapfile -t regressions < <(find "$root/fuzz/regressions/$t" -type f | sort)
  fi
  echo "=== $t: ${#regressions[@]} regression inputs, then ${seconds}s from $(ls "$seeds" | wc -l) seeds"
  if [ "${#regressions[@]}" -gt 0 ]; then
    KELMORA_BUILD_DIR=$build tests/tools/sandbox.sh "$build/fuzz/$t" "${regressions[@]}" || status=1
  fi
  # The kept corpus grows across runs in the build folder; the seeds stay as
  # they are in the source tree.
  KELMORA_BUILD_DIR=$build tests/tools/sandbox.sh "$build/fuzz/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$crashes/" -print_final_stats=1 "$work" "$seeds" \
    >"$build/$t.log" 2>&1 || { status=1; tail -60 "$build/$t.log"; }
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$build/$t.log" || true
done
exit $status
