#!/usr/bin/env bash
# The body of bench/compare.sh, inside the sandbox.  usage: compare-inner.sh BUILD_DIR
#
# How a command is measured (measure_once), in two runs of their own:
#   time  this shell starts the command itself (no wrapper process);
#         CPU is user + system time from bash's `times` (this shell's
#         children) read just before and just after: the command's
#         threads and every process it waited for, to the millisecond;
#         wall is $EPOCHREALTIME before and after;
#   rss   /usr/bin/time's %M: the peak resident set of the largest single
#         process it waited for (not a sum).  /usr/bin/time is small, so
#         its forked copy hardly counts (a fork of an interpreter would add
#         the interpreter's memory to the figure).
# Starting a process at all costs something here: the "/bin/true" line
# shows how much (it is in every figure and not subtracted).
# The simulator's share: kelmora1's runs name a KELMORA_SIM_STATS file, to
# which the simulator writes the processor time its callers' threads spent
# making pages and releasing them (CLOCK_THREAD_CPUTIME_ID around that work
# alone, page faults of fresh memory included) and the most pages it held at
# once.  That is the stand-in's work, not the backend's: a real library has
# its pages from the device.  Each time run's share is subtracted from that
# run's CPU, and the median of the differences is compared with the test
# backend, whose figure keeps everything (its picture is drawn into the
# frontend's buffer as it is read).
set -euo pipefail
export LC_ALL=C  # a decimal point in $EPOCHREALTIME, times and awk
build=$1
root=$(cd "$(dirname "$0")/.." && pwd -P)
runs=${KELMORA_BENCH_RUNS:-5}
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"' EXIT

printf '[Support Model]\n0x0f01,1,0,"SIM-100",0,0\n' >/opt/kelmora/scanner/kelmora1/models/sim.ini
printf 'DEVICE=demo , "SIM-100" , Unknown , IP-ADDRESS=127.0.0.1 \n' >/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg
# A true flatbed job (push scanning reserved for another program).
printf 'SKEYAPP=/usr/bin/another-scan-program\n' >/usr/local/etc/sane.d/kelmora1.ini
printf '{"sheets": 20}\n' >"$work/twenty.json"
mkdir -p "$work/test-conf" "$work/our-conf"
echo test >"$work/test-conf/dll.conf"
echo kelmora1 >"$work/our-conf/dll.conf"

fail() {
  echo "$1 failed:" >&2
  cat "$work/err" >&2
  exit 1
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# measure_once NAME time|rss [VAR=VALUE...] COMMAND...: runs COMMAND once,
# with those variables in its environment, in an emptied $work/out, its
# standard output to /dev/null.  time appends "NAME wall user sys"
# (seconds) to $work/samples, rss "NAME KiB" to $work/rss-samples.
# Nothing else is forked between the two readings of `times`.  A kelmora1
# run (NAME k-...) also appends what the simulator reported for it, "NAME
# time|rss CPU-SECONDS PAGES-HELD BYTES-HELD", to $work/sim-samples.
measure_once() {
  local name=$1 mode=$2 t0 t1 vars=()
  shift 2
  while [[ $1 == [A-Z_]*=* ]]; do vars+=("$1"); shift; done
  [ "${#vars[@]}" -eq 0 ] || local -x "${vars[@]}"
  if [[ $name == k-* ]]; then
    : >"$work/sim-stats"
    local -x KELMORA_SIM_STATS=$work/sim-stats
  fi
  rm -rf "$work/out" && mkdir "$work/out" && cd "$work/out"
  if [ "$mode" = rss ]; then
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>"$work/err" || fail "$name"
    echo "$name $(tail -n 1 "$work/rss")" >>"$work/rss-samples"
  else
    times >"$work/times0"
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>"$work/err" || fail "$name"
    t1=$EPOCHREALTIME
    times >"$work/times1"
    awk -v n="$name" -v t0="$t0" -v t1="$t1" '
      function sec(x, a) { split(x, a, "m"); sub("s", "", a[2]); return a[1] * 60 + a[2] }
      FNR == 2 { if (NR == FNR) { u0 = sec($1); s0 = sec($2) } else { u1 = sec($1); s1 = sec($2) } }
      END { printf "%s %.6f %.3f %.3f\n", n, t1 - t0, u1 - u0, s1 - s0 }' \
      "$work/times0" "$work/times1" >>"$work/samples"
  fi
  if [[ $name == k-* ]]; then
    # One line per library session (one here); the sums, should there be more.
    awk -v n="$name" -v m="$mode" '
      function num(key, r) { r = $0; if (!sub(".*\"" key "\":", "", r)) return 0; sub("[,}].*", "", r); return r + 0 }
      { us += num("makeCpuUs") + num("releaseCpuUs"); p += num("heldPagesPeak"); b += num("heldBytesPeak"); k++ }
      END { if (k == 0) { print "no simulator stats for " n > "/dev/stderr"; exit 1 }
            printf "%s %s %.6f %d %d\n", n, m, us / 1e6, p, b }' "$work/sim-stats" >>"$work/sim-samples" ||
      fail "$name (simulator stats)"
  fi
  cd "$work"
}

# middle: the median of the numbers on standard input, one a line.
middle() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# median NAME FIELD: the median over NAME's samples of wall, user, sys,
# cpu (user + sys) or rss.
median() {
  local file=$work/samples
  [ "$2" = rss ] && file=$work/rss-samples
  awk -v n="$1" -v f="$2" '$1 == n {
      print (f == "wall" ? $2 : f == "user" ? $3 : f == "sys" ? $4 : f == "rss" ? $2 : $3 + $4) }' \
    "$file" | middle
}

# sim_median NAME FIELD: the median over NAME's simulator reports of cpu
# (its share of a time run), pages or bytes (held at once, in an rss run).
sim_median() {
  awk -v n="$1" -v f="$2" '$1 == n && $2 == (f == "cpu" ? "time" : "rss") {
      print (f == "cpu" ? $3 : f == "pages" ? $4 : $5) }' "$work/sim-samples" | middle
}

# own_median NAME: the median over NAME's time runs of the run's CPU less
# the simulator's share of that run.
own_median() {
  awk -v n="$1" 'FNR == NR { if ($1 == n) cpu[++i] = $3 + $4; next }
    $1 == n && $2 == "time" { print cpu[++j] - $3 }' "$work/samples" "$work/sim-samples" | middle
}

# frames DIR: the images scanimage left in DIR (empty files aside), as
# "COUNT x P6 4724x4724 maxval 255", one line per distinct header.
frames() {
  local f
  for f in "$1"/*.pnm; do
    [ -s "$f" ] || continue
    head -c 64 "$f" | tr -c '[:print:]\n' '?' |
      awk '/^#/ { next } { for (i = 1; i <= NF; i++) { t[++k] = $i; if (k == 4) { print t[1], t[2] "x" t[3], "maxval", t[4]; exit } } }'
  done | sort | uniq -c | awk '{ c = $1; $1 = ""; printf "%s%d x%s", (NR > 1 ? "; " : ""), c, $0 } END { print "" }'
}

# warm NAME [VAR=VALUE...] COMMAND...: one untimed run (also the frame
# check), standard output kept as a file; prints the frames it left.
warm() {
  local name=$1
  shift
  rm -rf "$work/out" && mkdir "$work/out"
  (cd "$work/out" && env "$@" >stdout.pnm 2>"$work/err") || fail "$name"
  frames "$work/out"
}

# polls LOGFILE: "SLEPT CALLS PAGES ENDS" from the backend's log of one job:
# each status query that saw neither XFERREADY nor ALLEND is followed by a
# 200 ms sleep of the job thread.
polls() {
  local calls pages ends
  calls=$(grep -c 'qksdkwrapper_GetScanStatus$' "$1" || true)
  pages=$(grep -c 'ReadImageData  XFERREADY pagenum = ' "$1" || true)
  ends=$(grep -c 'ReadImageData  ALLEND pagenum = ' "$1" || true)
  echo "$((calls - pages - ends)) $calls $pages $ends"
}

# Both frontends started the same way: a private dll.conf, scanimage.
ours=(SANE_CONFIG_DIR="$work/our-conf" LD_LIBRARY_PATH="$build/backend:$build/simulator"
      KELMORA_SIM="$work/twenty.json" scanimage -d 'kelmora1:net1;dev0')
test_env=(SANE_CONFIG_DIR="$work/test-conf")
test_scan=(scanimage -d test --test-picture 'Color pattern')
theirs=("${test_env[@]}" "${test_scan[@]}")
flat_k=("${ours[@]}" --source FlatBed --mode '24bit Color[Fast]' --resolution 600 -x 200 -y 200)
flat_t=("${theirs[@]}" --source Flatbed --mode Color --depth 8 --resolution 600 -x 200 -y 200)
# Both batches end the way a frontend learns it: sane_start says NO_DOCS.
feed_k=("${ours[@]}" --source 'Automatic Document Feeder(left aligned)' --mode 'True Gray'
        --resolution 300 -x 200 -y 200 --batch=p%d.pnm)
# The test backend's feeder holds 10 sheets: its 20 pages are two batches
# of 10, one after the other in one measured command (a shell function
# when timed, so no shell process of its own is counted; sh under
# /usr/bin/time).
feed_t_one=("${test_scan[@]}" --source 'Automatic Document Feeder' --mode Gray --depth 8 --resolution 300 -x 200 -y 200)
test_batch() { "${feed_t_one[@]}" --batch=a%d.pnm && "${feed_t_one[@]}" --batch=b%d.pnm; }
feed_t=("${test_env[@]}" sh -c "${feed_t_one[*]@Q} --batch=a%d.pnm && ${feed_t_one[*]@Q} --batch=b%d.pnm")

echo "== machine: $(nproc) processors; load average $(load) at the start"
echo "== scanimage: kelmora1 (simulator) against SANE's test backend (\"Color pattern\"), median of $runs runs each, alternating"
fk=$(warm kelmora1-flatbed "${flat_k[@]}")
ft=$(warm test-flatbed "${flat_t[@]}")
bk=$(warm kelmora1-feeder "${feed_k[@]}")
bt=$(warm test-feeder "${feed_t[@]}")
same() { if [ "$1" = "$2" ]; then echo "same frames"; else echo "FRAMES DIFFER"; fi; }
echo "frames, flatbed: kelmora1 $fk | test $ft | $(same "$fk" "$ft")"
echo "frames, feeder:  kelmora1 $bk | test $bt | $(same "$bk" "$bt")"

# The status polls the backend's job thread slept through, from its log
# of one (untimed) job each.
rm -rf "$work/out" && mkdir "$work/out"
(cd "$work/out" && env zuscan5_debuglog=1 "${flat_k[@]}" >/dev/null 2>"$work/flat.log") || { cp "$work/flat.log" "$work/err"; fail log-flatbed; }
(cd "$work/out" && env zuscan5_debuglog=1 "${feed_k[@]}" >/dev/null 2>"$work/feed.log") || { cp "$work/feed.log" "$work/err"; fail log-feeder; }
read -r flat_polls flat_calls flat_pages flat_ends < <(polls "$work/flat.log")
read -r feed_polls feed_calls feed_pages feed_ends < <(polls "$work/feed.log")

: >"$work/samples"
: >"$work/rss-samples"
: >"$work/sim-samples"
for i in $(seq "$runs"); do
  measure_once k-flat time "${flat_k[@]}"
  measure_once t-flat time "${flat_t[@]}"
  measure_once k-feed time "${feed_k[@]}"
  measure_once t-feed time "${test_env[@]}" test_batch
  measure_once k-flat rss "${flat_k[@]}"
  measure_once t-flat rss "${flat_t[@]}"
  measure_once k-feed rss "${feed_k[@]}"
  measure_once t-feed rss "${feed_t[@]}"
  # The test batch's second scanimage start (options set, no scan), and
  # the start of a process that does nothing.
  measure_once t-start time "${test_env[@]}" "${feed_t_one[@]}" --dont-scan
  measure_once true time /bin/true
done

row() {  # row LABEL K T: CPU, wall and peak RSS of two sample names and their ratios
  awk -v l="$1" -v kc="$(median "$2" cpu)" -v tc="$(median "$3" cpu)" -v kw="$(median "$2" wall)" \
    -v tw="$(median "$3" wall)" -v km="$(median "$2" rss)" -v tm="$(median "$3" rss)" 'BEGIN {
    printf "%-34s %8.3f %8.3f   %8.3f %8.3f   %8d %8d   %6.2f %6.2f %6.2f\n",
      l, kc, tc, kw, tw, km, tm, (tc > 0 ? kc / tc : 0), (tw > 0 ? kw / tw : 0), (tm > 0 ? km / tm : 0) }'
}
printf '%-34s %17s   %17s   %17s   %20s\n' "" "CPU s (user+sys)" "wall s" "peak RSS KiB" "kelmora1 / test"
printf '%-34s %8s %8s   %8s %8s   %8s %8s   %6s %6s %6s\n' "" kelmora1 test kelmora1 test kelmora1 test CPU wall RSS
row "flatbed colour 600 dpi 200x200 mm" k-flat t-flat
row "feeder 20 pages grey 300 dpi" k-feed t-feed
own_row() {  # own_row LABEL K T: kelmora1's CPU, the simulator's share, the rest against test
  awk -v l="$1" -v kc="$(median "$2" cpu)" -v sc="$(sim_median "$2" cpu)" -v oc="$(own_median "$2")" \
    -v tc="$(median "$3" cpu)" -v hp="$(sim_median "$2" pages)" -v hb="$(sim_median "$2" bytes)" 'BEGIN {
    printf "%-34s %8.3f %9.3f %9.3f %8.3f   %6.2f   %5d %8.1f\n", l, kc, sc, oc, tc, (tc > 0 ? oc / tc : 0), hp, hb / 1048576 }'
}
echo "without the simulator's page making and release (its KELMORA_SIM_STATS report of each kelmora1 run:"
echo "processor time of the threads that made and released pages; medians; \"less\" is the median of each run's difference):"
printf '%-34s %8s %9s %9s %8s   %6s   %14s\n' "" "kelmora1" "simulator" "less sim" "test" "ratio" "held at peak"
printf '%-34s %8s %9s %9s %8s   %6s   %5s %8s\n' "" "CPU s" "CPU s" "CPU s" "CPU s" "" "pages" "MiB"
own_row "flatbed colour 600 dpi 200x200 mm" k-flat t-flat
own_row "feeder 20 pages grey 300 dpi" k-feed t-feed
awk -v p="$feed_polls" -v c="$feed_calls" -v n="$feed_pages" -v e="$feed_ends" -v kw="$(median k-feed wall)" \
  -v tw="$(median t-feed wall)" 'BEGIN {
  printf "feeder wall beyond the status poll: the job thread slept %d polls of 0.2 s in a logged batch\n", p
  printf "  (%d status queries - %d pages at XFERREADY - %d ALLEND); kelmora1 %.3f - %.3f = %.3f s, test %.3f s: x%.2f\n",
    c, n, e, kw, p * 0.2, kw - p * 0.2, tw, (tw > 0 ? (kw - p * 0.2) / tw : 0) }'
echo "flatbed: the job thread slept $flat_polls polls ($flat_calls status queries, $flat_pages page, $flat_ends ALLEND)"
echo "goals: CPU x1.5 flatbed, x1.0 feeder at most (less the simulator's pages); feeder wall beyond the poll x1.5 at most"
awk -v sw="$(median t-start wall)" -v sc="$(median t-start cpu)" -v hw="$(median true wall)" -v hc="$(median true cpu)" 'BEGIN {
  printf "in the figures, not subtracted: the test batch'\''s second scanimage start %.3f s wall, %.3f s CPU;\n", sw, sc
  printf "  the start of any process (\"/bin/true\") %.3f s wall, %.3f s CPU\n", hw, hc }'
echo "samples, in the order run (wall s, user s + sys s; peak RSS KiB; the simulator's CPU s in the time runs):"
awk 'FILENAME ~ /sim-samples$/ { if ($2 == "time") m[$1] = m[$1] sprintf(" %.3f", $3); next }
  FNR == NR { s[$1] = s[$1] sprintf("  %.3f %.3f+%.3f", $2, $3, $4); if (!($1 in o)) { o[$1] = ++k; name[k] = $1 }; next }
  { r[$1] = r[$1] " " $2 }
  END { for (i = 1; i <= k; i++) printf "  %-8s%s%s%s\n", name[i], s[name[i]], (name[i] in r ? ";" r[name[i]] : ""),
          (name[i] in m ? "; sim" m[name[i]] : "") }' \
  "$work/samples" "$work/rss-samples" "$work/sim-samples"
echo "load average $(load) after the scanimage runs"

echo "== sane_read against memcpy (bench/scan_read_bench), median of $runs runs"
for i in $(seq "$runs"); do
  "$build/bench/scan_read_bench" >"$work/read.$i" 2>"$work/err" || fail scan_read_bench
done
cat "$work"/read.* | awk -v runs="$runs" '
  function median(list, v, n, i, j, x) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] + 0 > x + 0; j--) v[j + 1] = v[j]; v[j + 1] = x }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function lowest(list, v, n, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 < m + 0) m = v[i]; return m }
  function highest(list, v, n, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 > m + 0) m = v[i]; return m }
  /^peak RSS:/ { k = 0; for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/ && $(i + 1) ~ /^KiB/) { k++; rss[k] = rss[k] " " $i }; next }
  NF >= 6 && $(NF - 4) ~ /^[0-9]+$/ && $NF ~ /^[0-9.]+$/ {
    key = $1; for (i = 2; i <= NF - 5; i++) key = key " " $i; key = key "|" $(NF - 4)
    if (!(key in mib)) order[++rows] = key
    mib[key] = $(NF - 3); rd[key] = rd[key] " " $(NF - 2); mc[key] = mc[key] " " $(NF - 1); ra[key] = ra[key] " " $NF
  }
  END {
    printf "peak RSS, medians: before batches %d KiB, after 5-page batch %d KiB, after 50-page batch %d KiB\n",
      median(rss[1]), median(rss[2]), median(rss[3])
    printf "%-16s %8s %8s %11s %13s %7s %12s %6s\n", "page", "buffer", "MiB", "read MiB/s", "memcpy MiB/s", "ratio", "ratio range", "goal"
    for (r = 1; r <= rows; r++) {
      key = order[r]; split(key, kb, "|")
      printf "%-16s %8d %8.1f %11.0f %13.0f %7.2f %5.2f-%-6.2f %6s\n", kb[1], kb[2], mib[key], median(rd[key]),
        median(mc[key]), median(ra[key]), lowest(ra[key]), highest(ra[key]), (kb[1] ~ /^one-bit/ ? ">=0.5" : ">=0.9")
    }
  }'
echo "load average $(load) after scan_read_bench"

if [ -x "$build/bench/discovery/discovery_bench" ]; then
  echo "== sane_init: 5,000-line catalogue and 500-line registry file against empty ones"
  LD_LIBRARY_PATH=$build/simulator "$build/bench/discovery/discovery_bench" 2>&1 | tail -8
fi

echo "== device-paced feeder: 20 sheets at 500 ms a page (the device's own 10 s), grey, 300 dpi, 200 x 200 mm, $runs batches"
echo "   (bench/paced_batch_bench: a page's readiness in the library to its EOF at the frontend, and the batch's wall time)"
printf '{"sheets": 20, "paceMs": 500}\n' >"$work/paced.json"
env SANE_CONFIG_DIR="$work/our-conf" LD_LIBRARY_PATH="$build/backend:$build/simulator" KELMORA_SIM="$work/paced.json" \
  KELMORA_SIM_TRACE="$work/paced.trace" "$build/bench/paced_batch_bench" 'kelmora1:net1;dev0' "$runs" 2>"$work/err" ||
  fail paced_batch_bench
echo "load average $(load) after paced_batch_bench"
