#!/usr/bin/env bash
# End-to-end mDNS discovery: a private avahi-daemon announces scanners, and
# the real scanimage lists what the backend found.  One daemon serves the
# whole group of cases; services come and go by starting and ending their
# publishers.
#
# usage: mdns_cases.sh BUILD_DIR SCANCORE_DIR
set -uo pipefail
export LC_ALL=C

# The step under way names the failures.
case_name=setup
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$1
core=$2

models=/opt/kelmora/scanner/kelmora1/models
registry=/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg
settings=/usr/local/etc/sane.d/kelmora1.ini

# shellcheck source=mdns_fixture.sh
source "$(dirname "$0")/mdns_fixture.sh"
trap mdns_stop_all EXIT

list() { scanimage_list; }

# expect_lines LINE...: the listing holds exactly these lines; the first
# ones given as "=LINE" must come first and in that order (registry-file
# scanners), the rest in any order (mDNS resolution order varies).
expect_lines() {
  local fixed=() rest=() l
  for l in "$@"; do
    if [ "${l:0:1}" = "=" ]; then fixed+=("${l:1}"); else rest+=("$l"); fi
  done
  local n=${#fixed[@]}
  local head_want="" head_got=""
  if [ "$n" -gt 0 ]; then
    head_want=$(printf '%s\n' "${fixed[@]}")
    head_got=$(head -n "$n" "$out")
  fi
  local tail_want="" tail_got
  [ "${#rest[@]}" -gt 0 ] && tail_want=$(printf '%s\n' "${rest[@]}" | sort)
  tail_got=$(tail -n +$((n + 1)) "$out" | sort)
  [ "$head_want" = "$head_got" ] && [ "$tail_want" = "$tail_got" ] ||
    fail "listing differs; expected first (in order): $head_want
then (any order): $tail_want"
}

printf '[Support Model]\n0x0101,1,0,"ABC-100"\n0x0102,1,0,"ABC"\n0x0103,1,0,"*"\n' >"$models/models.ini"
printf 'DEVICE=front , "ABC" , Unknown , IP-ADDRESS=192.0.2.15 \n' >"$registry"

# No daemon: the browse fails at once and the registry file still counts.
case_name=no_daemon
printf 'Browse=1\nLOG=1\n' >"$settings"
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent list
expect_lines "=net1;dev0|kelmora|front|ABC"
expect_err "call avahi_client_new Failed:"

case_name=fixture
mdns_start || exit 1
publish_address a11 h11.local 192.0.2.11 || exit 1
publish_address a13 h13.local 192.0.2.13 || exit 1
publish_address a14 h14.local 192.0.2.14 || exit 1
publish_address a15 h15.local 192.0.2.15 || exit 1
publish_address a16 h16.local 192.0.2.16 || exit 1
publish_address a17 h17.local 192.0.2.17 || exit 1
publish office "Office Scanner" h11.local "MFG=KELMORA" "mdl=KELMORA ABC-100 Series" || exit 1
publish extra "Extra" h16.local "mfg=kelmora inc" "mdl=ABC" || exit 1
publish nomaker "No Maker" h17.local "mdl=ABC" || exit 1
publish lower "kelmora_abc" h13.local "mfg=kelmora" "mdl=kelmora_ABC_series" || exit 1
publish wild "wild" h14.local "mfg=kelmora" "mdl=QQ-7 B" || exit 1
publish registered "registered" h15.local "mfg=kelmora" "mdl=ABC" || exit 1

case_name=browse_off
printf 'name_type=2\nOther=2\n' >"$settings"
list
expect_lines "=net00:front|kelmora|ABC|NET scanner"

case_name=other_2
printf 'name_type=2\nOther=2\nBrowse=1\n' >"$settings"
list
# Registry scanners first; the announced copy of 192.0.2.15 is dropped.
# Every service resolves on two interfaces to one address and is listed
# once.  The mDNS scanners are numbered in resolution order.
[ "$(cut -c1-6 "$out" | tr '\n' ' ')" = "net00: net01: net02: net03: " ] || fail "network numbers"
sed -i 's/^net0[1-9]:/netNN:/' "$out"
expect_lines "=net00:front|kelmora|ABC|NET scanner" \
  "netNN:Office_Scanner|kelmora|ABC-100|NET scanner" \
  "netNN:kelmora_abc|kelmora|ABC|NET scanner" \
  "netNN:wild|kelmora|QQ-7|NET scanner"

case_name=other_0
printf 'name_type=0\nOther=0\nBrowse=1\n' >"$settings"
list
[ "$(cut -d'|' -f1 "$out" | tr '\n' ' ')" = "net1;dev0 net1;dev1 net1;dev2 " ] || fail "network names"
sed -i 's/^net1;dev[1-9]|/net1;devN|/' "$out"
expect_lines "=net1;dev0|kelmora|front|ABC" \
  "net1;devN|kelmora|Office_Scanner|ABC-100" \
  "net1;devN|kelmora|kelmora_abc|ABC"

case_name=no_registry_file
rm -f "$registry"
printf 'name_type=1\nBrowse=1\n' >"$settings"
list
lines=$(cut -d'|' -f2- "$out" | sort)
want=$(printf '%s\n' "kelmora|ABC-100|NET scanner" "kelmora|ABC|NET scanner" "kelmora|ABC|NET scanner" | sort)
[ "$lines" = "$want" ] || fail "without a registry file; expected: $want"
[ "$(cut -d'|' -f1 "$out" | sort | tr '\n' ' ')" = "net1:0 net1:1 net1:2 " ] || fail "names without a registry file"

case_name=long_model
unpublish wild
publish_address a18 h18.local 192.0.2.18 || exit 1
publish long "long" h18.local "mfg=kelmora" "mdl=$(printf 'A%.0s' $(seq 1 70))" || exit 1
printf 'name_type=1\nBrowse=1\nLOG=1\n' >"$settings"
list
expect_err "register_avahi_device_list: ERROR Invalid model AAAA"
[ "$(wc -l <"$out")" -eq 3 ] || fail "services around the refused one are still listed"
unpublish long

case_name=refresh
# A live device list (Refresh=1) in one python3-sane session: each
# sane_get_devices browses again; a service announced later is listed with
# the next number, one withdrawn drops out (the daemon may take a moment to
# withdraw it: a few calls are allowed), the others keep their names.
printf 'name_type=2\nBrowse=1\nRefresh=1\n' >"$settings"
cat >"$work/lister.py" <<'PY'
import sys
import sane
sane.init()
for _ in sys.stdin:
    print(' '.join(sorted(d[0].split(':', 1)[1] for d in sane.get_devices())), flush=True)
sane.exit()
PY
coproc LISTER { zuscan5_memchk=2 zuscan5_debuglog=1 "$sane_env" "$build" "$core" /usr/bin/python3 "$work/lister.py" 2>"$err"; }
relist() { echo >&"${LISTER[1]}" && read -r -t 60 listing <&"${LISTER[0]}" || fail "no listing"; }
# relist_until WANT: lists again until the listing is WANT (at most 10 calls).
relist_until() {
  local _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    relist
    [ "$listing" = "$1" ] && return 0
  done
  fail "listed: $listing; expected: $1"
}
# names_of SERVICE...: the SANE names the first listing gave them, sorted.
names_of() { tr ' ' '\n' <<<"$first" | grep -E "^net0[0-2]:($(IFS='|'; echo "$*"))\$" | sort | tr '\n' ' ' | sed 's/ $//'; }
relist
first=$listing
[ "$(tr ' ' '\n' <<<"$first" | cut -c1-6 | tr '\n' ' ')" = "net00: net01: net02: " ] || fail "at start: $first"
publish fresh "fresh" h14.local "mfg=kelmora" "mdl=ABC" || exit 1
relist_until "$(printf '%s\n' $first net03:fresh | sort | tr '\n' ' ' | sed 's/ $//')"
unpublish office
relist_until "$(printf '%s\n' $(names_of kelmora_abc registered) net03:fresh | sort | tr '\n' ' ' | sed 's/ $//')"
exec {LISTER[1]}>&-
wait "$LISTER_PID" || fail "the lister's exit status"
grep -qF '<<< sane_exit end >>>' "$err" || fail "the lister's session did not end"
grep -qiF 'memory leak' "$err" && fail "leak reported"
unpublish fresh
publish office "Office Scanner" h11.local "MFG=KELMORA" "mdl=KELMORA ABC-100 Series" || exit 1

case_name=ninth
# Nine admitted scanners: the mDNS step adds eight.
printf 'name_type=1\nBrowse=1\n' >"$settings"
for i in 1 2 3 4 5 6 7; do
  publish_address "n$i" "n$i.local" "192.0.2.$((100 + i))" || exit 1
  publish "nine$i" "nine $i" "n$i.local" "mfg=kelmora" "mdl=ABC" || exit 1
done
list   # Office, kelmora_abc, registered and seven more: ten admitted
[ "$(wc -l <"$out")" -eq 8 ] || fail "expected 8 mDNS scanners"

case_name=mdns
finish
