#!/usr/bin/env bash
# An arm64 scan server, inside tests/tools/sandbox.sh: Debian's arm64 saned,
# run under the emulator, shares the arm64 backend and simulator; the
# native scanimage, whose SANE configuration names only the net backend,
# scans feeder batches from it.  Each batch must match, byte for byte, the
# same batch scanned locally by the native scanimage, backend and simulator.
# The pages differ in size from the selected area, so a frame header taken
# from the job's estimate instead of the page shows as a difference.
#
# usage: arm64-saned.sh ARM64_BUILD NATIVE_BUILD ARM64_SANED
set -uo pipefail
arm=$1
native=$2
saned_arm64=$3
case_name=arm64_saned
# shellcheck source=../tests/tools/case-lib.sh
source "$(dirname "$0")/../tests/tools/case-lib.sh"
emulate=(/usr/bin/env "QEMU_CPU=${KELMORA_QEMU_CPU:-cortex-a53}" qemu-aarch64-static)

[[ $(file -bL "$saned_arm64") == *"ARM aarch64"* ]] || fail "$saned_arm64 is not an ARM aarch64 program"
register_simulator_scanner
dev=$sim_device
loopback_net_conf

# The device delivers six frames, on one side or both: four of its own size
# (the device sizes a page itself) and two of the selected area's.  The area
# is no multiple of 16 pixels: at 100 dpi 63 by 89 mm are 248 by 350 pixels,
# while the frame the backend estimates for the job is aligned to 16 (256
# wide), so every page differs from the estimate.
cat >"$work/scenario.json" <<'EOF'
{ "pages": [ { "width": 333, "height": 222 }, { "width": 201, "height": 317 }, {},
             { "width": 249, "height": 350 }, {}, { "width": 17, "height": 3 } ],
  "end": "allend" }
EOF
export KELMORA_SIM=$work/scenario.json

# serve: the arm64 saned for one client connection (-o), logging to stderr
# (-e, $work/saned.err), its simulator tracing to $work/trace; the emulator
# takes its time to start it.
serve() {
  rm -f "$work/trace" "$work/saned.err"
  start_saned 127.0.0.1 30 "$work/saned.err" \
    env KELMORA_SIM_TRACE="$work/trace" SANE_CONFIG_DIR="$server" LD_LIBRARY_PATH="$arm/backend:$arm/simulator" \
    timeout 120 "${emulate[@]}" "$saned_arm64" -l -o -e -b 127.0.0.1 ||
    { fail "the arm64 saned did not start"; show "$work/saned.err"; return 1; }
}

# batch NAME scanimage-arguments...: the batch through the arm64 server and
# locally through the native build; the pages must be the same files.
batch() {
  local name=$1
  shift
  local net=$work/$name-net local=$work/$name-local
  mkdir -p "$net" "$local"
  serve || return
  (cd "$net" && SANE_CONFIG_DIR=$client timeout 120 scanimage -d "net:127.0.0.1:$dev" "$@" --batch=p%d.pnm 2>err)
  rc=$?
  wait "$saned_pid" || { fail "$name: the arm64 saned ended with $?"; show "$work/saned.err"; }
  if [ "$rc" -ne 0 ]; then
    fail "$name: scanimage through the arm64 saned: exit $rc"
    show "$net/err"
    show "$work/saned.err"
    return
  fi
  # The pages came from the arm64 simulator, and all went back to it.
  if ! grep -q '"op":"ReadImageData"' "$work/trace" 2>/dev/null; then
    fail "$name: the arm64 simulator delivered no page"
  elif ! grep '"op":"UnInitialize"' "$work/trace" | grep -q '"outstandingPages":0'; then
    fail "$name: pages left with the arm64 simulator"
  fi
  (cd "$local" && "$sane_env" "$native" "$native/simulator" scanimage -d "$dev" "$@" --batch=p%d.pnm 2>err)
  rc=$?
  [ "$rc" -eq 0 ] || { fail "$name: native scanimage: exit $rc"; show "$local/err"; }
  local pages built
  pages=$(find "$net" -name '*.pnm' | wc -l)
  built=$(find "$local" -name '*.pnm' | wc -l)
  echo "== $name: $pages page(s) through the arm64 saned, $built locally"
  if [ "$pages" -ne 6 ] || [ "$built" -ne 6 ]; then fail "$name: $pages and $built pages, expected 6"; fi
  local f
  for f in "$local"/p*.pnm; do
    cmp -s "$f" "$net/${f##*/}" && continue
    fail "$name: ${f##*/} through the arm64 saned differs from the native build's"
    echo "  native: $(head -n 3 "$f" | tail -n 2 | tr '\n' ' ')" >&2
    echo "  saned:  $(head -n 3 "$net/${f##*/}" 2>/dev/null | tail -n 2 | tr '\n' ' ')" >&2
  done
}

duplex='Automatic Document Feeder(left aligned,Duplex)'
batch colour --source "$duplex" --mode '24bit Color[Fast]' --resolution 100 -x 63 -y 89
batch bw --source "$duplex" --mode 'Black & White' --resolution 100 -x 63 -y 89
batch grey --source 'Automatic Document Feeder(center aligned)' --mode 'True Gray' --resolution 100 -x 63 -y 89
finish
