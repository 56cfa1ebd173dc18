#!/usr/bin/env bash
# Across the two deliverables: scanners that kelmorascan1config registers are
# listed by the real scanimage through the backend, and scanners it removes
# disappear.  The backend's registry name is linked to the tool's file, as an
# installation does.  Runs inside tests/tools/sandbox.sh.
#
# usage: roundtrip.sh TOOL BUILD_DIR SCANCORE_DIR
set -uo pipefail

case_name=roundtrip
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
tool=$1
build=$2
scancore=$3

etc=/etc/opt/kelmora/scanner/kelmora1
mkdir -p "$etc/bin" /opt/kelmora/scanner/kelmora1/models
ln -s bin/zusanenetdevice.cfg "$etc/zusanenetdevice.cfg"
printf '[Support Model]\n0x1234,1,1,"ABC-100"\n' > /opt/kelmora/scanner/kelmora1/models/rt.ini
# Device names that carry the friendly name.
echo "name_type=2" > /usr/local/etc/sane.d/kelmora1.ini

list() {
  "$sane_env" "$build" "$scancore" scanimage -L 2>/dev/null | grep "kelmora1:" | sort
}

"$tool" -a name=office model=ABC-100 ip=127.0.0.10
"$tool" -a name=lab model=ABC-100 nodename=ZUN_001122
"$tool" -a name=unknown model=XYZ-9 ip=127.0.0.11   # not in the backend's catalogue
"$tool" -LI                                            # never a device

out=$(list)
grep -q "net[0-9]*:office' is a kelmora ABC-100" <<<"$out" || fail "office not listed: $out"
grep -q "net[0-9]*:lab' is a kelmora ABC-100" <<<"$out" || fail "lab not listed: $out"
grep -q "unknown" <<<"$out" && fail "a model outside the catalogue was listed: $out"
[ "$(grep -c "is a kelmora" <<<"$out")" -eq 2 ] || fail "expected two scanners: $out"

"$tool" -r office
out=$(list)
grep -q "office" <<<"$out" && fail "office still listed after removal: $out"
grep -q "net[0-9]*:lab' is a kelmora ABC-100" <<<"$out" || fail "lab lost by removing office: $out"

"$tool" -s:two
"$tool" -r lab
[ -z "$(list)" ] || fail "scanners left after removing all: $(list)"
"$tool" -l:two
grep -q ":lab' is a kelmora" <<<"$(list)" || fail "restore did not bring lab back: $(list)"

[ -L "$etc/zusanenetdevice.cfg" ] || fail "the backend's link was replaced"
finish
