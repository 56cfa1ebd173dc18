#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the sources' format,
# then builds and tests the normal build (and runs clang-tidy with its
# compile commands), an ASan+UBSan build and a TSan build of the scan engine's tests, then
# the distributions' package builds from the release tarball
# (scripts/check-packages.sh), the arm64 cross build under emulation
# (scripts/test-arm64.sh) and the Debian cross build, and the
# reproducibility of the packages (scripts/check-reproducible.sh).
# Needs root (the tests use private mount and network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests

jobs=$(nproc)
echo "=== format"
bash scripts/check-format.sh

suite() {  # suite BUILD_DIR "ctest args" cmake-args...
  local dir=$1 ctest_args=$2
  shift 2
  echo "=== ${dir}"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 $ctest_args
}

suite build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== clang-tidy"
bash scripts/run-clang-tidy.sh build
suite build-asan "" -DCMAKE_BUILD_TYPE=Debug -DKELMORA_SANITIZE=address
suite build-tsan "-L tsan" -DCMAKE_BUILD_TYPE=Debug -DKELMORA_SANITIZE=thread

# libFuzzer targets, time-boxed (KELMORA_FUZZ_SECONDS per target, default 40).
echo "=== fuzzers"
# 40 s per target: each run starts by replaying the kept corpus
# (fuzz/corpus/), which longer campaigns grow with run-fuzzers.sh --merge.
bash scripts/run-fuzzers.sh "${KELMORA_FUZZ_SECONDS:-40}"

# The distributions' own builds of the release tarball (scripts/dist.sh):
# the Debian source and binary packages (debian/) and the RPM packages
# (packaging/rpm/kelmora1.spec), lintian and rpmlint, the packages compared
# with cpack's of the build above; then the autopkgtest of the Debian
# packages.  Both builds leave out their unit tests (dh_auto_test, %check),
# which the build above has run, for time: "check-packages.sh build deb
# rpm" runs them, and scripts/check-build-deps.sh in a clean build root.
echo "=== distribution packages"
bash scripts/check-packages.sh build deb-nocheck rpm-nocheck autopkgtest

# The aarch64 build, its unit tests under emulation and the arm64
# scanimage smoke test, checked against the native build above; then the
# Debian packages cross-built for arm64 against cpack's of that build.
bash scripts/test-arm64.sh build
bash scripts/check-packages.sh build-arm64 cross-arm64

# Last: the packages of two fresh clones, built apart, are byte for byte
# the same, for both architectures (the cross toolchain is there now).
echo "=== reproducible packages"
bash scripts/check-reproducible.sh --arch native --arch arm64
