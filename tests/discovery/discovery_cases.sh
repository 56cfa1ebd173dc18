#!/usr/bin/env bash
# End-to-end discovery cases: the real scanimage lists the scanners that the
# backend finds through SANE's dll loader; USB devices are emulated with
# umockdev (usb_harness), the catalogue, registry and settings files sit at
# their fixed paths inside tests/tools/sandbox.sh.
#
# usage: discovery_cases.sh CASE BUILD_DIR SCANCORE_DIR | --list
set -uo pipefail

cases=(usb_style0 usb_style1 usb_style2 usb_other usb_seventeen usb_badconfig no_catalogue
       scrambled_catalogue registry registry_missing memchk)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$2
core=$3
harness=$build/tests/discovery/usb_harness

models=/opt/kelmora/scanner/kelmora1/models
registry=/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg
settings=/usr/local/etc/sane.d/kelmora1.ini
maker=0x3a5c

# list [--device ITEMS]...: "scanimage -L" with the given emulated USB
# devices, one "name|vendor|model|type" line per device, in listing order
# (the emulated devices come in libusb's order, not in the order given).
list() { scanimage_list "$harness" "$@" --; }

# expect_set LINE...: the listing holds exactly these lines, in any order.
expect_set() {
  local want got
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  got=$(sort "$out")
  [ "$want" = "$got" ] || fail "listing differs; expected:
$want"
}

# expect_order LINE...: the listing holds exactly these lines in this order.
expect_order() {
  local want
  want=$(printf '%s\n' "$@" | sed '/^$/d')
  [ "$want" = "$(cat "$out")" ] || fail "listing differs; expected:
$want"
}

catalogue() { printf '[Support Model]\n' >"$models/models.ini"; printf '%s\n' "$@" >>"$models/models.ini"; }

# The USB devices most cases use.
usb_devices=(
  --device "bus=1,port=2,vid=$maker,pid=0x0101,mfg=Kelmora,product=ABC-100 Series"
  --device "bus=1,port=3,vid=$maker,pid=0x0101,mfg=Kelmora,product=ABC-100 Series"
  --device "bus=2,port=1,vid=$maker,pid=0x0101,mfg=Kelmora,product=ABC-100 SERIES"
  --device "bus=2,port=4,vid=0x1234,pid=0x0101,mfg=Kelmora,product=ABC-100 Series"
  --device "bus=1,port=5,vid=$maker,pid=0x0102,mfg=Kelmora Inc,product=DEF 200"
  --device "bus=1,port=6,vid=$maker,pid=0x0105"
  --device "bus=1,port=7,vid=$maker,pid=0x0101,mfg=Kelmora,product=ABC-100,stall=1"
  --device "bus=1,port=8,vid=$maker,pid=0x0102,mfg=Kelmora,product=ABC-100"
)
standard_catalogue() { catalogue '0x0101,1,0,"ABC-100",0,0' '0x0102,1,0,"DEF",0,0' '0x0105,1,0,"GHI-5",0,0'; }
one_registered() { printf 'DEVICE=office , "DEF" , Unknown , IP-ADDRESS=192.168.0.20 \n' >"$registry"; }

case $case_name in
  usb_style0)
    standard_catalogue
    one_registered
    for style in 0 7; do
      printf 'name_type=%s\n' "$style" >"$settings"
      list "${usb_devices[@]}"
      expect_set \
        "bus1;dev2|Kelmora|ABC-100|USB scanner" \
        "bus1;dev3|Kelmora|ABC-100|USB scanner" \
        "bus2;dev1|Kelmora|ABC-100|USB scanner" \
        "bus1;dev5|Kelmora Inc|DEF_200|USB scanner" \
        "bus1;dev6|kelmora|GHI-5|USB scanner" \
        "bus1;dev7|kelmora|ABC-100|USB scanner" \
        "net1;dev0|kelmora|office|DEF"
      # Network scanners come after the USB scanners.
      [ "$(tail -1 "$out")" = "net1;dev0|kelmora|office|DEF" ] || fail "network scanner not last"
    done
    ;;
  usb_style1)
    standard_catalogue
    one_registered
    printf 'name_type=1\n' >"$settings"
    list "${usb_devices[@]}"
    expect_set \
      "bus1:2|Kelmora|ABC-100|USB scanner" \
      "bus1:3|Kelmora|ABC-100|USB scanner" \
      "bus2:1|Kelmora|ABC-100|USB scanner" \
      "bus1:5|Kelmora Inc|DEF 200|USB scanner" \
      "bus1:6|kelmora|GHI-5|USB scanner" \
      "bus1:7|kelmora|ABC-100|USB scanner" \
      "net1:0|kelmora|DEF|NET scanner"
    ;;
  usb_style2)
    standard_catalogue
    one_registered
    printf 'name_type=2\n' >"$settings"
    list "${usb_devices[@]}"
    # USB scanners are numbered in listing order.
    sed 's/^usb[0-9][0-9]:/usbNN:/' "$out" >"$work/masked"
    numbers=$(grep -o '^usb[0-9][0-9]' "$out" | tr '\n' ' ')
    [ "$numbers" = "usb00 usb01 usb02 usb03 usb04 usb05 " ] || fail "USB numbers: $numbers"
    cp "$work/masked" "$out"
    expect_set \
      "usbNN:ABC-100|Kelmora|ABC-100|USB scanner" \
      "usbNN:ABC-100|Kelmora|ABC-100|USB scanner" \
      "usbNN:ABC-100|Kelmora|ABC-100|USB scanner" \
      "usbNN:DEF_200|Kelmora Inc|DEF 200|USB scanner" \
      "usbNN:GHI-5|kelmora|GHI-5|USB scanner" \
      "usbNN:ABC-100|kelmora|ABC-100|USB scanner" \
      "net00:office|kelmora|DEF|NET scanner"
    ;;
  usb_other)
    catalogue '0x0101,1,0,"ABC-100"' '0x0042,1,0,"*"'
    devices=(
      --device "bus=1,port=2,vid=$maker,pid=0x0101,mfg=Kelmora,product=ABC-100 Series"
      --device "bus=1,port=3,vid=$maker,pid=0x0109,mfg=Kelmora,product=ZZZ-9 Series"
      --device "bus=1,port=4,vid=$maker,pid=0x0110"
    )
    for other in 0 2; do
      printf 'name_type=1\nOther=%s\n' "$other" >"$settings"
      list "${devices[@]}"
      expect_set "bus1:2|Kelmora|ABC-100|USB scanner"
    done
    printf 'name_type=1\nOther=1\n' >"$settings"
    list "${devices[@]}"
    expect_set \
      "bus1:2|Kelmora|ABC-100|USB scanner" \
      "bus1:3|Kelmora|*ZZZ-9|USB scanner" \
      "bus1:4|kelmora|*|USB scanner"
    ;;
  usb_seventeen)
    catalogue '0x0101,1,0,"ABC-100"'
    one_registered
    devices=()
    for port in $(seq 1 17); do
      devices+=(--device "bus=3,port=$port,vid=$maker,pid=0x0101,mfg=Kelmora,product=ABC-100")
    done
    list "${devices[@]}"
    [ "$(wc -l <"$out")" -eq 16 ] || fail "expected 16 scanners"
    ! grep -q '^net' "$out" || fail "a full table still took a network scanner"
    ;;
  usb_badconfig)
    catalogue '0x0101,1,0,"ABC-100"' '0x0102,1,0,"DEF"'
    one_registered
    zuscan5_memchk=2 zuscan5_debuglog=1 list \
      --device "bus=1,port=2,vid=$maker,pid=0x0102,mfg=Kelmora,product=DEF,badconfig=1"
    grep -q '^net1;dev0|kelmora|office|DEF$' "$out" || fail "the registry file was not read after the USB failure"
    ! grep -q '^bus' "$out" || fail "a device without a readable configuration was listed"
    expect_no_err "Memory leak"
    ;;
  no_catalogue)
    one_registered
    list "${usb_devices[@]}"
    [ ! -s "$out" ] || fail "scanners listed without a catalogue"
    ;;
  scrambled_catalogue)
    # A catalogue made with the developer's scrambler lists like a plain one.
    printf '[Support Model]\n0x0101,1,0,"ABC-100",0,0\n# comment\n0x0102,1,0,"DEF",0,0\n' >"$work/plain.ini"
    "$build/netconfig/scramble_tool" "$work/plain.ini" "$models/models.ini" || fail "scramble_tool failed"
    ! grep -q 'ABC-100' "$models/models.ini" || fail "the catalogue is not scrambled"
    one_registered
    list --device "bus=1,port=2,vid=$maker,pid=0x0101,mfg=Kelmora,product=ABC-100 Series"
    expect_order "bus1;dev2|Kelmora|ABC-100|USB scanner" "net1;dev0|kelmora|office|DEF"
    ;;
  registry)
    catalogue '0x0101,1,0,"ABC-100"' '0x0102,1,0,"ABC"' '0x0103,1,0,"*"'
    cat >"$registry" <<'REG'
log=/tmp/zu_sane.log , 1 , w
DEVICE=office , "ABC-100" , Unknown , IP-ADDRESS=192.168.0.20 
DEVICE=lab,"ABC-100",0x3a5c:0x101,NODENAME=scanner.lab
DEVICE=copy , "ABC" , Unknown , IP-ADDRESS=192.168.0.20 
DEVICE=both , "ABC" , Unknown , NODENAME=node IP-ADDRESS=10.0.0.4
DEVICE=spaced , "ABC 100" , Unknown , IP-ADDRESS=10.0.0.5
DEVICE=other , "QQ-7" , Unknown , IP-ADDRESS=10.0.0.6
 DEVICE=indented , "ABC" , Unknown , IP-ADDRESS=10.0.0.7
REG
    printf 'name_type=2\nOther=1\n' >"$settings"
    list
    expect_order \
      "net00:office|kelmora|ABC-100|NET scanner" \
      "net01:lab|kelmora|ABC-100|NET scanner" \
      "net02:both|kelmora|ABC|NET scanner" \
      "net03:other|kelmora|*QQ-7|NET scanner"
    # "spaced" reads as model ABC without an address, like "both": a duplicate.
    ;;
  registry_missing)
    catalogue '0x0101,1,0,"ABC-100"'
    printf 'LOG=1\n' >"$settings"
    list --device "bus=1,port=2,vid=$maker,pid=0x0101,mfg=Kelmora,product=ABC-100"
    expect_order "bus1;dev2|Kelmora|ABC-100|USB scanner"
    expect_err "enumdev("
    expect_err "):oops:inifile($registry) error:"
    ;;
  memchk)
    standard_catalogue
    one_registered
    zuscan5_memchk=2 zuscan5_debuglog=1 list "${usb_devices[@]}"
    [ "$(wc -l <"$out")" -eq 7 ] || fail "expected 7 scanners"
    expect_err "bugchk_start MEMCHK=2"
    expect_no_err "Memory leak"
    expect_no_err "memory leak@"
    expect_no_err "DETECT ERROR"
    ;;
esac
finish
