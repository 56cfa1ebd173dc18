#!/usr/bin/env bash
# The aarch64 stage of the tests: cross-builds the backend, the tool and the
# simulator for arm64, runs the unit tests under qemu's user-mode emulator
# (Cortex-A53), checks the arm64 binaries against the native build, and runs
# Debian's arm64 scanimage against the arm64 backend and simulator, and the
# native scanimage against Debian's arm64 saned serving them.
#
# usage: test-arm64.sh [NATIVE_BUILD_DIR]   (default: build, made by run-tests.sh)
# Needs root (package installation, private namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
native=${1:-build}
arm=build-arm64
jobs=$(nproc)

if [ ! -e "$native/backend/libsane-kelmora1.so.1" ] || [ ! -e "$native/simulator/libLxQkScanCoreApi.so.3" ]; then
  echo "test-arm64: no native build in $native (run scripts/run-tests.sh first)" >&2
  exit 2
fi
native=$(cd "$native" && pwd -P)

bash scripts/install-arm64-deps.sh

echo "=== ${arm}"
# Optimised as the native build, without debug information: nobody debugs
# this build, and leaving it out saves a third of the compile time.
cmake -S . -B "$arm" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$arm" -j"$jobs"
arm=$(cd "$arm" && pwd -P)
ctest --test-dir "$arm" --output-on-failure -j"$jobs" --timeout 300

echo "=== arm64 binaries"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
backend=backend/libsane-kelmora1.so.1
tool=netconfig/kelmorascan1config
sim=simulator/libLxQkScanCoreApi.so.3
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort; }
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
# Defined dynamic symbols with their type and (for data) size.
exports() {
  "$1" -D --defined-only -S "$2" | awk '
    NF == 4 && $3 ~ /^[RDB]$/ { size = $2; sub(/^0+/, "", size); print $4, $3, size; next }
    { print $NF, $(NF-1) }' | sort
}

for f in "$backend" "$tool" "$sim"; do
  desc=$(file -bL "$arm/$f")
  echo "$f: $desc"
  [[ $desc == *"ARM aarch64"* ]] || fail "$f is not an ARM aarch64 file"
done
[ "$(soname "$arm/$backend")" = libsane-kelmora1.so.1 ] || fail "backend soname: $(soname "$arm/$backend")"
[ "$(soname "$arm/$sim")" = libLxQkScanCoreApi.so.3 ] || fail "simulator soname: $(soname "$arm/$sim")"
echo "backend needs: $(needed "$arm/$backend" | tr '\n' ' ')"
echo "tool needs: $(needed "$arm/$tool" | tr '\n' ' ')"
# The backend takes only SANE's headers; the dll loader is its caller.
needed "$arm/$backend" | grep -q '^libsane' && fail "the backend links libsane"
for lib in libusb-1.0.so.0 libavahi-client.so.3 libavahi-common.so.3; do
  needed "$arm/$backend" | grep -qx "$lib" || fail "the backend does not name $lib"
done
# The program loader itself differs by architecture (and x86-64's may be named).
libs() { needed "$1" | grep -v '^ld-linux' || true; }
[ "$(libs "$arm/$backend")" = "$(libs "$native/$backend")" ] || fail "the backend's needed libraries differ from the native build's"
[ "$(libs "$arm/$tool")" = libc.so.6 ] || fail "the tool needs more than the C library"
[ "$(exports aarch64-linux-gnu-nm "$arm/$backend")" = "$(exports nm "$native/$backend")" ] \
  || { fail "the backend's exported symbols differ from the native build's";
       diff <(exports nm "$native/$backend") <(exports aarch64-linux-gnu-nm "$arm/$backend") >&2 || true; }
[ "$(exports aarch64-linux-gnu-nm "$arm/$sim")" = "$(exports nm "$native/$sim")" ] \
  || fail "the simulator's exported symbols differ from the native build's"
# The Debian package of this build is an arm64 package holding the arm64 backend.
pkgdir=$(mktemp -d)
(cd "$pkgdir" && cpack --config "$arm/CPackConfig.cmake" >/dev/null)
deb=$(find "$pkgdir" -maxdepth 1 -name 'libsane-kelmora1_*.deb' | head -1)
if [ -z "$deb" ]; then
  fail "cpack made no libsane-kelmora1 package"
else
  echo "$(basename "$deb"): Architecture $(dpkg-deb -f "$deb" Architecture)"
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "the package's architecture is not arm64"
  dpkg-deb -x "$deb" "$pkgdir/root"
  packed=$(find "$pkgdir/root" -name 'libsane-kelmora1.so.1*' -type f | head -1)
  [[ -n $packed && $(file -b "$packed") == *"ARM aarch64"* ]] || fail "the package holds no aarch64 backend"
  # Hardened as the native packages are (tests/install).
  bash scripts/check-hardening.sh "$packed" "$pkgdir/root/usr/sbin/kelmorascan1config" || fail "the arm64 binaries are not hardened"
fi
rm -rf "$pkgdir"
# The RPM package of this build is an aarch64 package holding the aarch64
# backend and tool, with the files of the native build's package and the
# same libraries required (the x86-64 program loader aside).  HOME keeps
# Debian's rpm away from the machine's own ~/.rpmdb.
rpmdir=$(mktemp -d)
(cd "$rpmdir" && HOME=$rpmdir cpack -G RPM --config "$arm/CPackConfig.cmake" -B arm \
   && HOME=$rpmdir cpack -G RPM --config "$native/CPackConfig.cmake" -B native) >"$rpmdir/log" 2>&1 \
  || fail "cpack -G RPM failed: $(tail -20 "$rpmdir/log")"
arm_rpm=$(find "$rpmdir/arm" -maxdepth 1 -name 'libsane-kelmora1-*.rpm' | head -1)
native_rpm=$(find "$rpmdir/native" -maxdepth 1 -name 'libsane-kelmora1-*.rpm' | head -1)
if [ -z "$arm_rpm" ] || [ -z "$native_rpm" ]; then
  fail "cpack -G RPM made no libsane-kelmora1 package"
else
  rpmq() { HOME=$rpmdir rpm -qp "$@"; }
  libs_required() {
    rpmq --requires "$1" | sed 's/([^)][^)]*)(64bit)$/()(64bit)/' | grep -v '^ld-linux' | sort -u
  }
  echo "$(basename "$arm_rpm"): Arch $(rpmq --qf '%{ARCH}' "$arm_rpm")"
  [ "$(rpmq --qf '%{ARCH}' "$arm_rpm")" = aarch64 ] || fail "the RPM's architecture is not aarch64"
  [ "$(rpmq -l "$arm_rpm")" = "$(rpmq -l "$native_rpm")" ] \
    || fail "the aarch64 RPM's files differ from the native one's: $(diff <(rpmq -l "$native_rpm") <(rpmq -l "$arm_rpm"))"
  [ "$(libs_required "$arm_rpm")" = "$(libs_required "$native_rpm")" ] \
    || fail "the aarch64 RPM's requirements differ from the native one's: $(diff <(libs_required "$native_rpm") <(libs_required "$arm_rpm"))"
  mkdir "$rpmdir/root"
  (cd "$rpmdir/root" && rpm2cpio "$arm_rpm" | cpio -idm --quiet)
  for f in usr/lib64/sane/libsane-kelmora1.so.1.0.0 usr/sbin/kelmorascan1config; do
    [[ -f $rpmdir/root/$f && $(file -b "$rpmdir/root/$f") == *"ARM aarch64"* ]] || fail "the RPM's /$f is not an aarch64 file"
  done
fi
rm -rf "$rpmdir"
[ "$failures" -eq 0 ] || exit 1
echo "arm64 binaries: ok"

echo "=== arm64 scanimage"
# Debian's arm64 sane-utils cannot be installed beside the amd64 one; its
# package is unpacked into the build folder instead.
utils=$arm/sane-utils
scanimage=$utils/root/usr/bin/scanimage
if [ ! -x "$scanimage" ]; then
  rm -rf "$utils"
  mkdir -p "$utils"
  chmod 0777 "$utils"  # apt's download user writes here
  (cd "$utils" && apt-get download -q sane-utils:arm64)
  dpkg-deb -x "$utils"/sane-utils_*_arm64.deb "$utils/root"
fi
KELMORA_BUILD_DIR=$native tests/tools/sandbox.sh bash scripts/arm64-smoke.sh "$arm" "$native" "$scanimage"

echo "=== arm64 saned"
# The same package holds Debian's arm64 saned: an arm64 scan server for the
# native scanimage and its net backend.
KELMORA_BUILD_DIR=$native tests/tools/sandbox.sh bash scripts/arm64-saned.sh "$arm" "$native" "$utils/root/usr/sbin/saned"

echo "=== arm64 stage: $(( $(date +%s) - started )) s"
