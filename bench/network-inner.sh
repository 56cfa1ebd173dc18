#!/usr/bin/env bash
# The body of bench/network.sh, inside the sandbox.  usage: network-inner.sh BUILD_DIR
#
# How a batch is measured:
#   wall      $EPOCHREALTIME before and after scanimage, started by this
#             shell (ip netns exec and env exec into it: no process between);
#   device    the simulator's trace of the batch: the last page's readiness
#             ("readyUs") after StartScanning ("monoUs"), both on the
#             monotonic clock; "beyond" is wall minus device;
#   scanimage CPU: user + system time of this shell's children from bash's
#             `times` (run in this shell, not in a subshell), just before
#             and just after; locally that is the backend's and the
#             simulator's too, over the network only the client's;
#   saned CPU: the socket's process (systemd-socket-activate) reaps each
#             saned it started: its children's user + system time in
#             /proc/PID/stat (cutime + cstime, clock ticks) before the
#             batch and once the batch's saned has ended.
set -euo pipefail
export LC_ALL=C
build=$1
root=$(cd "$(dirname "$0")/.." && pwd -P)
core=$build/simulator
runs=${KELMORA_BENCH_RUNS:-3}
work=$(mktemp -d)
# shellcheck source=../tests/network/net-lib.sh
source "$root/tests/network/net-lib.sh"
trap 'stop_scanner; cd /; rm -rf "$work"' EXIT

die() { echo "$*" >&2; exit 1; }

printf '[Support Model]\n0x0101,1,0,"KS-100"\n' >/opt/kelmora/scanner/kelmora1/models/models.ini
printf 'DEVICE=office , "KS-100" , Unknown , IP-ADDRESS=127.0.0.1 \n' >/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg
printf '{"sheets": 20, "paceMs": 500}\n' >"$work/paced.json"
net_link_up || die "no network between the two hosts"
serve_scanner || die "no scan server"
echo "$work/paced.json" >"$work/server/scenario"
client_conf

batch=(--source 'Automatic Document Feeder(left aligned)' --mode 'True Gray' --resolution 300 -x 200 -y 200
       --batch=p%d.pnm)
local_scan=(ip netns exec "$server_ns" env SANE_CONFIG_DIR="$work/server" LD_LIBRARY_PATH="$build/backend:$core"
            KELMORA_SIM="$work/paced.json" KELMORA_SIM_TRACE="$work/local.trace"
            scanimage -d 'kelmora1:net1;dev0' "${batch[@]}")
net_scan=(ip netns exec "$client_ns" env SANE_CONFIG_DIR="$work/client" scanimage -d "$net_dev" "${batch[@]}")

load() { cut -d' ' -f1-3 /proc/loadavg; }
# calc EXPRESSION: awk's arithmetic.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# sec 1m2.345s: seconds.
sec() { awk -v t="$1" 'BEGIN { split(t, a, "m"); sub("s", "", a[2]); printf "%.3f", a[1] * 60 + a[2] }'; }
# children_ticks PID: cutime + cstime of PID.
children_ticks() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$1/stat"; }
# device_s TRACE: the device's own time for the batch in TRACE.
device_s() {
  awk '/"op":"StartScanning"/ { match($0, /"monoUs":[0-9]+/); s = substr($0, RSTART + 9, RLENGTH - 9) }
       /"op":"ReadImageData"/ { match($0, /"readyUs":[0-9]+/); r = substr($0, RSTART + 10, RLENGTH - 10) }
       END { printf "%.3f\n", (r - s) / 1e6 }' "$1"
}
# frames DIR: "COUNT x WIDTHxHEIGHT" of the pages scanimage left.
frames() {
  local f
  for f in "$1"/p*.pnm; do head -c 64 "$f" | awk '/^#/ { next } NR > 1 && NF == 2 { print $1 "x" $2; exit }'; done |
    sort | uniq -c | awk '{ printf "%s%d x %s", (NR > 1 ? "; " : ""), $1, $2 } END { print "" }'
}

# measure NAME: one batch, local or network; appends
# "NAME wall device scanimage-cpu saned-cpu frames" to $work/samples.
measure() {
  local name=$1 t0 t1 tk0 tk1 u0 s0 u1 s1 n trace saned=- pid
  rm -rf "$work/out" && mkdir "$work/out" && cd "$work/out"
  rm -f "$work/local.trace"
  n=$(connections | wc -l)
  tk0=$(children_ticks "$activate_pid")
  times >"$work/times0"
  t0=$EPOCHREALTIME
  if [ "$name" = local ]; then
    "${local_scan[@]}" 2>"$work/err" || die "local batch: $(cat "$work/err")"
  else
    "${net_scan[@]}" 2>"$work/err" || die "network batch: $(cat "$work/err")"
  fi
  t1=$EPOCHREALTIME
  times >"$work/times1"
  grep -qxF 'Batch terminated, 20 pages scanned' "$work/err" || die "$name: $(cat "$work/err")"
  if [ "$name" = local ]; then
    trace=$work/local.trace
  else
    pid=$(connections | sed -n "$((n + 1))p")
    [ -n "$pid" ] || die "no saned connection"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
    sleep 0.1  # reaped by the socket's process
    tk1=$(children_ticks "$activate_pid")
    saned=$(awk -v a="$tk0" -v b="$tk1" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", (b - a) / hz }')
    trace=$work/server/trace.$pid
  fi
  read -r u0 s0 < <(sed -n 2p "$work/times0")
  read -r u1 s1 < <(sed -n 2p "$work/times1")
  local cpu
  cpu=$(calc "$(sec "$u1") - $(sec "$u0") + $(sec "$s1") - $(sec "$s0")")
  printf '%s %.3f %s %.3f %s %s\n' "$name" "$(calc "$t1 - $t0")" "$(device_s "$trace")" "$cpu" \
    "$saned" "$(frames "$work/out" | tr ' ' '_')" >>"$work/samples"
  cd "$work"
}

median() {  # median NAME FIELD (2 wall, 3 device, 4 scanimage CPU, 5 saned CPU)
  awk -v n="$1" -v f="$2" '$1 == n && $f != "-" { print $f }' "$work/samples" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

echo "== machine: $(nproc) processors; load average $(load) at the start"
echo "== 20-sheet feeder batch, device pace 500 ms a page, grey, 300 dpi, 200 x 200 mm, scanimage --batch"
echo "   local: on the scan server; network: client $client_ip -> saned on $server_ip (veth); median of $runs runs each, alternating"
: >"$work/samples"
for _ in $(seq "$runs"); do
  measure local
  measure network
done
printf '%-10s %8s %9s %9s %15s %11s\n' "" "wall s" "device s" "beyond s" "scanimage CPU s" "saned CPU s"
for name in local network; do
  awk -v l="$name" -v w="$(median "$name" 2)" -v d="$(median "$name" 3)" -v c="$(median "$name" 4)" -v s="$(median "$name" 5)" 'BEGIN {
    printf "%-10s %8.3f %9.3f %9.3f %15.3f %11s\n", l, w, d, w - d, c, (s == "nan" ? "-" : sprintf("%.3f", s)) }'
done
awk -v lw="$(median local 2)" -v nw="$(median network 2)" 'BEGIN {
  d = nw - lw
  printf "network - local: %+.3f s wall (goal: at most one status poll, 0.200 s): %s\n", d, (d <= 0.2 ? "met" : "NOT MET") }'
echo "samples, in the order run (name wall device scanimage-CPU saned-CPU pages):"
sed 's/^/  /' "$work/samples"
echo "load average $(load) at the end"
