#!/usr/bin/env bash
# Checks that the packages reproduce: two clones of the committed HEAD, in
# two folders of different names and depths, are each configured, built
# (without the tests) and packaged (.deb and .rpm, the simulator's
# included), the second one a while after the first, in another time zone
# and locale; every package must be byte for byte the same.  The time the
# packages record comes from the last commit (or SOURCE_DATE_EPOCH, when the
# environment sets it).
#
# usage: check-reproducible.sh [--arch native|arm64]...   (default: native)
# arm64 cross-builds with cmake/aarch64-linux-gnu.cmake (scripts/install-arm64-deps.sh).
# Needs git, cmake, ninja, dpkg-deb and rpmbuild (scripts/install-deps.sh --tests).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd -P)

archs=()
while [ $# -gt 0 ]; do
  case $1 in
    --arch) archs+=("$2"); shift 2 ;;
    *) echo "usage: $0 [--arch native|arm64]..." >&2; exit 2 ;;
  esac
done
[ "${#archs[@]}" -gt 0 ] || archs=(native)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelmora-repro.XXXXXX")
# KELMORA_REPRO_KEEP=1 keeps the clones and packages, to look into a difference.
if [ -n "${KELMORA_REPRO_KEEP:-}" ]; then
  echo "clones and packages are kept in $scratch"
else
  trap 'rm -rf "$scratch"' EXIT
fi
jobs=$(nproc)
rev=$(git rev-parse HEAD)
echo "reproducibility of $rev ($(git log -1 --format=%cd --date=iso-strict))"

# build_packages CLONE_DIR OUT_DIR ARCH [ENV...]: clone, build and package.
build_packages() {
  local dir=$1 out=$2 arch=$3
  shift 3
  mkdir -p "$(dirname "$dir")" "$out" "$out.home"
  git clone -q --no-hardlinks "$src" "$dir"
  git -C "$dir" checkout -q "$rev"
  local toolchain=()
  [ "$arch" = arm64 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  (
    cd "$dir"
    env "$@" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMORA_BUILD_TESTS=OFF \
      "${toolchain[@]}" >"$out.log" 2>&1
    env "$@" cmake --build build -j"$jobs" >>"$out.log" 2>&1
    cd "$out"
    env "$@" KELMORA_PACKAGE_SIMULATOR=1 cpack --config "$dir/build/CPackConfig.cmake" >>"$out.log" 2>&1
    # Debian's rpm keeps its (empty) database in $HOME/.rpmdb: not the machine's.
    env "$@" HOME="$out.home" KELMORA_PACKAGE_SIMULATOR=1 cpack -G RPM --config "$dir/build/CPackConfig.cmake" >>"$out.log" 2>&1
  ) || { echo "build in $dir failed:" >&2; tail -30 "$out.log" >&2; return 1; }
  rm -rf "$out/_CPack_Packages"
}

# contents PACKAGE: a listing of what a package holds, with a digest of
# every file, to show where two packages differ.
contents() {
  case $1 in
    *.deb)
      dpkg-deb -I "$1"
      dpkg-deb -c "$1"
      local x
      x=$(mktemp -d "$scratch/x.XXXXXX")
      dpkg-deb -x "$1" "$x"
      (cd "$x" && find . -type f -exec sha256sum {} + | sort -k2) ;;
    *.rpm)
      rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{BUILDTIME} %{BUILDHOST} %{LICENSE}\n' "$1"
      rpm -qp --qf '[%{FILEMODES:perms} %{FILEMTIMES} %{FILEINODES} %{FILEDIGESTS} %{FILENAMES}\n]' "$1" ;;
  esac
}

failures=0
for arch in "${archs[@]}"; do
  echo "=== $arch"
  first=$scratch/$arch/a/kelmora1
  second=$scratch/$arch/bb/clone-of-kelmora1/src
  start=$(date +%s)
  build_packages "$first" "$scratch/$arch/out-a" "$arch" TZ=UTC LC_ALL=C.UTF-8
  # At least a minute after the first build started, elsewhere in time.
  while [ $(($(date +%s) - start)) -lt 60 ]; do sleep 5; done
  build_packages "$second" "$scratch/$arch/out-b" "$arch" TZ=Pacific/Auckland LC_ALL=C
  mapfile -t packages < <(cd "$scratch/$arch/out-a" && ls ./*.deb ./*.rpm | sed 's|^\./||')
  [ "${#packages[@]}" -eq 4 ] || { echo "FAIL: expected 4 packages, got: ${packages[*]}" >&2; failures=$((failures + 1)); }
  for p in "${packages[@]}"; do
    a=$scratch/$arch/out-a/$p b=$scratch/$arch/out-b/$p
    if [ ! -e "$b" ]; then
      echo "FAIL: $p made only by the first build" >&2
      failures=$((failures + 1))
    elif cmp -s "$a" "$b"; then
      echo "same: $p $(sha256sum <"$a" | cut -c1-16)"
    else
      echo "FAIL: $p differs between the two builds:" >&2
      diff <(contents "$a") <(contents "$b") >&2 || true
      failures=$((failures + 1))
    fi
  done
  echo "=== $arch: $(($(date +%s) - start)) s"
done

if [ "$failures" -ne 0 ]; then
  echo "check-reproducible: $failures failure(s)" >&2
  exit 1
fi
echo "check-reproducible: ok"
