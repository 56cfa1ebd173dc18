#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a
# bounded time, starting from its kept corpus in fuzz/corpus/.  Every input
# kept in fuzz/regressions/<target>/ (crashes found earlier) is replayed first,
# and libFuzzer replays the whole kept corpus before it starts mutating.
#
# usage: run-fuzzers.sh [--merge] [SECONDS] [TARGET...]
#   SECONDS   time per target (default 60, or $KELMORA_FUZZ_SECONDS; with
#             --merge default 600)
#   TARGET    only these targets (e.g. scancore_fuzz); default all of fuzz/
#   --merge   grows the kept corpora: each target runs SECONDS into its
#             working corpus (build-fuzz/corpus/<name>, which keeps what
#             earlier runs found), then the inputs that add coverage are
#             merged (-merge=1) into fuzz/corpus/<name>; commit them.  With
#             SECONDS 0 only the merge runs (for a corpus a longer campaign
#             left in build-fuzz/corpus/<name>).
# Needs root: each target runs in tests/tools/sandbox.sh.  A crash leaves its
# input in build-fuzz/crashes/<target>/ and makes the script fail; copy it to
# fuzz/regressions/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
if [ "$merge" = 1 ]; then
  seconds=${1:-600}
else
  seconds=${1:-${KELMORA_FUZZ_SECONDS:-60}}
fi
[ $# -gt 0 ] && shift
case $seconds in
  '' | *[!0-9]*) echo "run-fuzzers.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
build=$root/build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELMORA_FUZZ=ON -DKELMORA_BUILD_TESTS=OFF >/dev/null
if [ $# -gt 0 ]; then
  targets="$*"
else
  targets=$(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
fi
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Limits of every run: a hang is an input that takes 10 s (the scan-core
# target's jobs run their time limits 1000 times faster, so its inputs take
# well under one second).
limits=(-timeout=10 -rss_limit_mb=2048 -max_len=4096)
status=0
for t in $targets; do
  corpus_name=${t%_fuzz}
  kept=$root/fuzz/corpus/$corpus_name
  work=$build/corpus/$corpus_name
  crashes=$build/crashes/$t
  mkdir -p "$kept" "$work" "$crashes"
  regressions=()
  if [ -d "$root/fuzz/regressions/$t" ]; then
    mapfile -t regressions < <(find "$root/fuzz/regressions/$t" -type f | sort)
  fi
  echo "=== $t: ${#regressions[@]} regression inputs, then ${seconds}s from $(ls "$kept" | wc -l) kept inputs"
  if [ "${#regressions[@]}" -gt 0 ]; then
    KELMORA_BUILD_DIR=$build tests/tools/sandbox.sh "$build/fuzz/$t" "${regressions[@]}" || status=1
  fi
  # The working corpus grows across runs in the build folder; the kept
  # corpus changes only through --merge.
  if [ "$seconds" -gt 0 ]; then
    KELMORA_BUILD_DIR=$build tests/tools/sandbox.sh "$build/fuzz/$t" \
      -max_total_time="$seconds" "${limits[@]}" \
      -artifact_prefix="$crashes/" -print_final_stats=1 "$work" "$kept" \
      >"$build/$t.log" 2>&1 || { status=1; tail -60 "$build/$t.log"; }
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$build/$t.log" || true
  fi
  if [ "$merge" = 1 ] && [ "$status" = 0 ]; then
    before=$(ls "$kept" | wc -l)
    KELMORA_BUILD_DIR=$build tests/tools/sandbox.sh "$build/fuzz/$t" -merge=1 "${limits[@]}" \
      -artifact_prefix="$crashes/" "$kept" "$work" >"$build/$t.merge.log" 2>&1 ||
      { status=1; tail -30 "$build/$t.merge.log"; }
    echo "    merged: $before -> $(ls "$kept" | wc -l) kept inputs in fuzz/corpus/$corpus_name"
  fi
done
exit $status
