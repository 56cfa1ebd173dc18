#!/usr/bin/env bash
# The arm64 build end to end, inside tests/tools/sandbox.sh: the arm64 tool
# registers the simulator's scanner, and Debian's arm64 scanimage, run under
# the emulator through SANE's arm64 dll loader, lists it and scans with the
# arm64 backend and simulator.  Each scan is compared byte for byte with the
# same scan by the native scanimage, backend and simulator.
#
# usage: arm64-smoke.sh ARM64_BUILD NATIVE_BUILD ARM64_SCANIMAGE
set -euo pipefail
arm=$1
native=$2
scanimage_arm64=$3
here=$(cd "$(dirname "$0")/.." && pwd -P)
sane_env=$here/tests/tools/sane-env.sh
scenarios=$here/tests/scenarios
emulate=(/usr/bin/env "QEMU_CPU=${KELMORA_QEMU_CPU:-cortex-a53}" qemu-aarch64-static)

if [ -z "${KELMORA_IN_SANDBOX:-}" ]; then
  echo "arm64-smoke: run me through tests/tools/sandbox.sh" >&2
  exit 2
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A catalogued model for both readers; the registry file is the tool's.
model=KS-1000
etc=/etc/opt/kelmora/scanner/kelmora1
mkdir -p "$etc/bin/models" /opt/kelmora/scanner/kelmora1/models
printf '[Support Model]\n0x0101,1,0,"%s",0,0\n' "$model" | tee "$etc/bin/models/kelmora1.ini" \
  > /opt/kelmora/scanner/kelmora1/models/kelmora1.ini
ln -sf bin/zusanenetdevice.cfg "$etc/zusanenetdevice.cfg"

echo "== arm64 kelmorascan1config -a name=Office model=$model ip=127.0.0.1"
"${emulate[@]}" "$arm/netconfig/kelmorascan1config" -a name=Office model="$model" ip=127.0.0.1
grep -q '127.0.0.1' "$etc/zusanenetdevice.cfg" || fail "the arm64 tool registered nothing"

work=$(mktemp -d)
device='kelmora1:net1;dev0'

echo "== arm64 scanimage -L"
"$sane_env" "$arm" "$arm/simulator" "${emulate[@]}" "$scanimage_arm64" -L | tee "$work/list"
grep -qF "device \`$device' is a" "$work/list" || fail "scanimage -L does not list $device"

# scan NAME SCENARIO scanimage-arguments...: the same batch by both builds.
scan() {
  local name=$1 scenario=$2
  shift 2
  local build dir
  for build in arm64 native; do
    dir=$work/$name-$build
    mkdir -p "$dir"
    if [ "$build" = arm64 ]; then
      (cd "$dir" && KELMORA_SIM=$scenarios/$scenario.json \
        "$sane_env" "$arm" "$arm/simulator" "${emulate[@]}" "$scanimage_arm64" -d "$device" "$@") \
        || fail "$name: arm64 scanimage failed"
    else
      (cd "$dir" && KELMORA_SIM=$scenarios/$scenario.json \
        "$sane_env" "$native" "$native/simulator" scanimage -d "$device" "$@") \
        || fail "$name: native scanimage failed"
    fi
  done
  local pages
  pages=$(find "$work/$name-arm64" -name '*.pnm' | wc -l)
  echo "== $name: $pages page(s)"
  [ "$pages" -gt 0 ] || fail "$name: no pages"
  diff -r "$work/$name-arm64" "$work/$name-native" >/dev/null \
    || fail "$name: the arm64 pages differ from the native build's"
}

# Three sheets, both sides, from the document feeder: six frames.
scan feeder-colour default --source "Automatic Document Feeder(center aligned,Duplex)" \
  --mode "24bit Color[Fast]" --resolution 100 --format=pnm --batch="page%d.pnm"
scan feeder-bw default --source "Automatic Document Feeder(left aligned)" \
  --mode "Black & White" --resolution 150 --format=pnm --batch="page%d.pnm"
scan flatbed-grey default --source FlatBed --mode "True Gray" --resolution 150 \
  -x 100 -y 80 --format=pnm --batch="page%d.pnm" --batch-count=1

frames=$(find "$work/feeder-colour-arm64" -name '*.pnm' | wc -l)
[ "$frames" -eq 6 ] || fail "feeder batch: $frames frames, expected 6"

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "arm64 smoke test: $failures failure(s)" >&2
  exit 1
fi
echo "arm64 smoke test: ok"
