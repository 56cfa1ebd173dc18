#!/usr/bin/env bash
# The body of bench/compare.sh, inside the sandbox.  usage: compare-inner.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd -P)
runs=${KELMORA_BENCH_RUNS:-3}
work=$(mktemp -d)

printf '[Support Model]\n0x0f01,1,0,"SIM-100",0,0\n' >/opt/kelmora/scanner/kelmora1/models/sim.ini
printf 'DEVICE=demo , "SIM-100" , Unknown , IP-ADDRESS=127.0.0.1 \n' >/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg
# A true flatbed job (push scanning reserved for another program).
printf 'SKEYAPP=/usr/bin/another-scan-program\n' >/usr/local/etc/sane.d/kelmora1.ini
printf '{"sheets": 20}\n' >"$work/twenty.json"
mkdir -p "$work/test-conf" "$work/our-conf"
echo test >"$work/test-conf/dll.conf"
echo kelmora1 >"$work/our-conf/dll.conf"

# measure NAME COMMAND...: best wall time and the peak RSS of that run.
measure() {
  local name=$1 best_t= best_m= i t m
  shift
  for i in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    (cd "$work/out" && /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err") ||
      { echo "$name failed:" >&2; cat "$work/err" >&2; exit 1; }
    read -r t m <"$work/time"
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t best_m=$m; fi
  done
  printf '%s %s %s\n' "$name" "$best_t" "$best_m"
  ls "$work/out" | grep -c pnm >"$work/$name.pages"
}

# Both frontends started the same way: env, a private dll.conf, scanimage.
ours=(env SANE_CONFIG_DIR="$work/our-conf" LD_LIBRARY_PATH="$build/backend:$build/simulator"
      scanimage -d 'kelmora1:net1;dev0')
theirs=(env SANE_CONFIG_DIR="$work/test-conf" scanimage -d test)

flat_ours=$(measure ours-flatbed "${ours[@]}" --source FlatBed --mode '24bit Color[Fast]' --resolution 600 -x 200 -y 200 -o p.pnm)
flat_test=$(measure test-flatbed "${theirs[@]}" --source Flatbed --mode Color --depth 8 --resolution 600 -x 200 -y 200 -o p.pnm)
feed_ours=$(KELMORA_SIM=$work/twenty.json measure ours-feeder "${ours[@]}" --source 'Automatic Document Feeder(left aligned)' \
  --mode 'True Gray' --resolution 300 -x 200 -y 200 --batch=p%d.pnm --batch-count=20)
# The test backend's feeder holds 10 sheets: its 20 pages are two batches
# of 10, one after the other in the timed command.
test_batch="${theirs[*]@Q} --source 'Automatic Document Feeder' --mode Gray --depth 8 --resolution 300 -x 200 -y 200"
feed_test=$(measure test-feeder sh -c "$test_batch --batch=a%d.pnm && $test_batch --batch=b%d.pnm")

report() {  # report LABEL "name t m" "name t m"
  local label=$1 ot om tt tm
  read -r _ ot om <<<"$2"
  read -r _ tt tm <<<"$3"
  awk -v l="$label" -v ot="$ot" -v om="$om" -v tt="$tt" -v tm="$tm" 'BEGIN{
    printf "%-34s kelmora1 %6.2f s %7d KiB | test %6.2f s %7d KiB | time x%.2f  memory x%.2f\n",
      l, ot, om, tt, tm, (tt > 0 ? ot / tt : 0), (tm > 0 ? om / tm : 0) }'
}
echo "== scanimage: kelmora1 (simulator) against SANE's test backend, best of $runs"
report "flatbed colour 600 dpi 200x200 mm" "$flat_ours" "$flat_test"
report "feeder 20 pages grey 300 dpi" "$feed_ours" "$feed_test"

echo "== sane_read against memcpy"
"$build/bench/scan_read_bench" 2>&1 | tail -20
if [ -x "$build/bench/discovery/discovery_bench" ]; then
  echo "== sane_init: 5,000-line catalogue and 500-line registry file against empty ones"
  LD_LIBRARY_PATH=$build/simulator "$build/bench/discovery/discovery_bench" 2>&1 | tail -8
fi
rm -rf "$work"
