#!/usr/bin/env bash
# Inside the demo's sandbox: set up the catalogue and the registry file the
# way an administrator would, then scan.  usage: demo-scan.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$build/netconfig/kelmorascan1config
run() { "$here/tests/tools/sane-env.sh" "$build" "$build/simulator" "$@"; }

model=KS-1000
etc=/etc/opt/kelmora/scanner/kelmora1
mkdir -p "$etc/bin/models" /opt/kelmora/scanner/kelmora1/models

# The model catalogue: the backend's copy is stored scrambled, as shipped
# catalogues are; the tool reads its own plain copy.
catalogue=$(mktemp)
printf '[Support Model]\n0x0101,1,0,"%s",0,0\n' "$model" >"$catalogue"
"$build/netconfig/scramble_tool" "$catalogue" /opt/kelmora/scanner/kelmora1/models/kelmora1.ini
cp "$catalogue" "$etc/bin/models/kelmora1.ini"
rm -f "$catalogue"

# The backend reads the registry file that the tool maintains.
ln -sf bin/zusanenetdevice.cfg "$etc/zusanenetdevice.cfg"

echo "== kelmorascan1config -a name=Office model=$model ip=127.0.0.1"
"$tool" -a name=Office model="$model" ip=127.0.0.1
echo "== registry file"
cat "$etc/zusanenetdevice.cfg"

echo "== scanimage -L"
run scanimage -L

device='kelmora1:net1;dev0'
echo "== scanimage --batch: three sheets, both sides, from the document feeder"
(cd "$out" && run scanimage -d "$device" \
  --source "Automatic Document Feeder(center aligned,Duplex)" \
  --mode "24bit Color[Fast]" --resolution 100 \
  --format=pnm --batch="feeder-page%d.pnm")

# With the feeder empty, the scanner takes the page from the flatbed.
echo "== scanimage: one flatbed page in true grey (feeder empty)"
flatbed=$(mktemp)
echo '{ "adfInserted": 0 }' >"$flatbed"
KELMORA_SIM=$flatbed run scanimage -d "$device" --source FlatBed --mode "True Gray" --resolution 150 \
  -x 100 -y 80 --format=png -o "$out/flatbed.png"
rm -f "$flatbed"
