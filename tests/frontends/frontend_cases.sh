#!/usr/bin/env bash
# The built backend as users meet it: the real scanimage, saned with SANE's
# net backend, and python3-sane, all through SANE's dll loader, against the
# scan-core simulator's default device and its scenarios
# (tests/scenarios/).  The simulator's registered network scanner
# (register_simulator_scanner) is the device; the simulator answers for it.
#
# usage: frontend_cases.sh CASE BUILD_DIR | --list   (inside tests/tools/sandbox.sh)
set -uo pipefail

cases=(list_and_options feeder_batch buffer_sizes scenarios python_sane strace_scan fault_matrix)
# saned loads the backend without the sanitizer runtime in front, and
# valgrind cannot run sanitizer builds.
plain_build_cases=(saned valgrind)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$(cd "$2" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd -P)
core=$build/simulator
scenarios=$here/../scenarios

register_simulator_scanner
dev=$sim_device
feeder='Automatic Document Feeder(left aligned)'
duplex='Automatic Document Feeder(left aligned,Duplex)'
# 25.4 mm by 50.8 mm lands on the option grid (steps of 6553/65536 mm) at
# 25.397 by 50.795 mm, which the backend hands the library as whole
# millimetres, 25 by 51; the frames are the library's pages:
# 25 mm x dpi / 25.4 truncated = 98 pixels at 100 dpi, 295 at 300 dpi;
# 51 mm gives 200 and 602 lines.
area=(-x 25.4 -y 50.8)

sane() { "$sane_env" "$build" "$core" "$@"; }

# The simulator's device is a multifunction device with a feeder: unless the
# settings reserve the device's push-scan settings for another program, a
# job leaves the paper source to the device, which takes the feeder while
# it holds paper.  The flatbed cases reserve them, so FlatBed means flatbed.
settings=/usr/local/etc/sane.d/kelmora1.ini
flatbed_settings() { printf 'SKEYAPP=/usr/bin/another-scan-program\n' >>"$settings"; }

# scan_in DIR ARGS...: scanimage in DIR; exit status in $rc, stderr in DIR/err.
scan_in() {
  local dir=$1
  shift
  run_in "$dir" sane scanimage -d "$dev" "$@"
}

# expect_pages DIR WIDTH HEIGHT PAGE...: the batch files p1.pnm... hold these
# library pages, all of one size, and no more files (expect_page_files).
expect_pages() {
  local dir=$1 size=$2x$3
  shift 3
  expect_page_files "$dir" "${@/%/:$size}"
}

case $case_name in
  list_and_options)
    sane scanimage -f '%d|%v|%m|%t%n' -L >"$work/list" 2>"$work/err" || fail "scanimage -L failed"
    [ "$(cat "$work/list")" = "$dev|kelmora|office|KS-100" ] || { fail "listing"; show "$work/list"; }
    sane scanimage -d "$dev" -A >"$work/opts" 2>"$work/err" || { fail "scanimage -A failed"; show "$work/err"; }
    for line in \
      '    --mode 24bit Color[Fast]|Black & White|True Gray|Gray[Error Diffusion] [24bit Color[Fast]]' \
      '    --resolution 100|150|200|300|400|600dpi [100]' \
      '    --source FlatBed|Automatic Document Feeder(left aligned)|Automatic Document Feeder(center aligned)|Automatic Document Feeder(left aligned,Duplex)|Automatic Document Feeder(center aligned,Duplex) [Automatic Document Feeder(left aligned)]' \
      '    --brightness -50..50% (in steps of 1) [inactive]' \
      '    -x 0..215.9mm (in steps of 0.0999908) [215.88]'; do
      grep -qxF -- "$line" "$work/opts" || fail "scanimage -A lacks: $line"
    done
    # The feeder-only device offers neither flatbed nor duplex.
    KELMORA_SIM=$scenarios/feeder-center.json sane scanimage -d "$dev" -A >"$work/opts2" 2>&1
    grep -qxF '    --source Automatic Document Feeder(center aligned) [FlatBed]' "$work/opts2" ||
      { fail "feeder-only source list"; show "$work/opts2"; }
    ;;

  feeder_batch)
    # Three sheets, one side: three frames; the fourth sane_start reports the
    # empty feeder (NO_DOCS), which ends the batch with 0.
    scan_in "$work/simplex" --source "$feeder" --mode 'True Gray' "${area[@]}" --batch=p%d.pnm
    [ "$rc" -eq 0 ] || { fail "simplex batch exit $rc"; show "$work/simplex/err"; }
    expect_pages "$work/simplex" 98 200 1 2 3
    expect_batch_end "$work/simplex" 3
    # Both sides: six frames, in colour.
    scan_in "$work/duplex" --source "$duplex" --mode '24bit Color[Fast]' "${area[@]}" --batch=p%d.pnm
    [ "$rc" -eq 0 ] || { fail "duplex batch exit $rc"; show "$work/duplex/err"; }
    expect_pages "$work/duplex" 98 200 1 2 3 4 5 6
    expect_batch_end "$work/duplex" 6
    # One-bit frames are inverted to SANE's convention (1 is black).  The
    # batch stops at two pages of three: scanimage cancels the job.
    scan_in "$work/bw" --source "$feeder" --mode 'Black & White' "${area[@]}" --batch=p%d.pnm --batch-count=2
    [ "$rc" -eq 0 ] || { fail "black and white batch exit $rc"; show "$work/bw/err"; }
    expect_pages "$work/bw" 98 200 1 2
    grep -qxF 'Batch terminated, 2 pages scanned' "$work/bw/err" || { fail "two-page batch count"; show "$work/bw/err"; }
    # scanadf ends its batch on the same NO_DOCS from sane_start.
    mkdir -p "$work/adf"
    (cd "$work/adf" && sane scanadf -d "$dev" --source "$feeder" --mode 'True Gray' "${area[@]}" -o p%d.pnm 2>err)
    rc=$?
    [ "$rc" -eq 0 ] || { fail "scanadf batch exit $rc"; show "$work/adf/err"; }
    expect_pages "$work/adf" 98 200 1 2 3
    grep -qxF 'Scanned 3 pages' "$work/adf/err" || { fail "scanadf page count"; show "$work/adf/err"; }
    ;;

  buffer_sizes)
    flatbed_settings
    # A flatbed page through read buffers from one kilobyte (a few lines of
    # 885 bytes) to a megabyte (the whole page in one read): same image.
    for mode in 'True Gray' '24bit Color[Fast]'; do
      for kb in 1 3 64 1024; do
        scan_in "$work/b$kb" --source FlatBed --mode "$mode" --resolution 300 "${area[@]}" -B"$kb" --format=pnm -o p1.pnm
        [ "$rc" -eq 0 ] || { fail "$mode, -B $kb: exit $rc"; show "$work/b$kb/err"; }
        expect_pages "$work/b$kb" 295 602 1
        rm -rf "$work/b$kb"
      done
    done
    # At 600 dpi a colour line (590 pixels, 1770 bytes) is longer than a one
    # kilobyte buffer: lines come in parts, the image stays the same.
    scan_in "$work/part" --source FlatBed --mode '24bit Color[Fast]' --resolution 600 "${area[@]}" -B1 --format=pnm -o p1.pnm
    [ "$rc" -eq 0 ] || { fail "600 dpi, -B 1: exit $rc"; show "$work/part/err"; }
    expect_pages "$work/part" 590 1204 1
    ;;

  scenarios)
    # Page 2 jams: page 1 is written, then the jam ends the batch with an error.
    KELMORA_SIM=$scenarios/jam-page2.json scan_in "$work/jam" --source "$feeder" --mode 'True Gray' "${area[@]}" --batch=p%d.pnm
    [ "$rc" -ne 0 ] || fail "jam: exit 0"
    grep -q 'Document feeder jammed' "$work/jam/err" || { fail "jam not reported"; show "$work/jam/err"; }
    expect_pages "$work/jam" 98 200 1
    # Empty feeder: no page, the batch ends as a normal end of documents.
    KELMORA_SIM=$scenarios/empty-feeder.json scan_in "$work/empty" --source "$feeder" "${area[@]}" --batch=p%d.pnm
    grep -q 'out of documents' "$work/empty/err" || { fail "empty feeder not reported"; show "$work/empty/err"; }
    expect_pages "$work/empty" 99 199
    # Cover open: an error, no page.
    flatbed_settings
    KELMORA_SIM=$scenarios/cover-open.json scan_in "$work/cover" --source FlatBed "${area[@]}" -o p1.pnm
    [ "$rc" -ne 0 ] || fail "cover open: exit 0"
    grep -q 'cover is open' "$work/cover/err" || { fail "cover open not reported"; show "$work/cover/err"; }
    # Feeder-only device, centre aligned: three pages.
    KELMORA_SIM=$scenarios/feeder-center.json scan_in "$work/center" \
      --source 'Automatic Document Feeder(center aligned)' --mode 'True Gray' "${area[@]}" --batch=p%d.pnm
    [ "$rc" -eq 0 ] || { fail "centre feeder exit $rc"; show "$work/center/err"; }
    expect_pages "$work/center" 98 200 1 2 3
    # Card slot, both sides: one card, two frames.
    KELMORA_SIM=$scenarios/duplex-card.json scan_in "$work/card" \
      --source 'Card Slot(Duplex)' --mode 'True Gray' "${area[@]}" --batch=p%d.pnm
    [ "$rc" -eq 0 ] || { fail "card slot exit $rc"; show "$work/card/err"; }
    expect_pages "$work/card" 98 200 1 2
    ;;

  saned)
    # saned shares the backend; SANE's net backend lists and scans through it.
    # The net backend always uses port 6566: the sandbox's private network
    # namespace keeps this saned apart from any other.  saned -o serves one
    # connection, so each client call gets its own.
    loopback_net_conf
    serve() {
      start_saned 127.0.0.1 10 "$work/saned.err" \
        env SANE_CONFIG_DIR="$server" LD_LIBRARY_PATH="$build/backend:$core" saned -l -o -e -b 127.0.0.1 ||
        { fail "saned did not start"; show "$work/saned.err"; return 1; }
    }
    client() { SANE_CONFIG_DIR=$client scanimage "$@"; }
    net_dev="net:127.0.0.1:$dev"
    if serve; then
      client -f '%d|%v|%m%n' -L >"$work/list" 2>"$work/err" || fail "net listing failed"
      [ "$(cat "$work/list")" = "$net_dev|kelmora|office" ] || { fail "net listing"; show "$work/list"; show "$work/err"; }
      wait "$saned_pid"
    fi
    # The selected area, and a device that sizes its second page itself:
    # each page's header over the network is that page's own frame.
    # (tests/network holds the batches that pin this for every mode.)
    printf '{"pages":[{},{"width":61,"height":45},{}]}\n' >"$work/sized.json"
    export KELMORA_SIM=$work/sized.json
    if serve; then
      run_in "$work/net" client -d "$net_dev" --source "$feeder" --mode 'True Gray' "${area[@]}" --batch=p%d.pnm
      [ "$rc" -eq 0 ] || { fail "net batch exit $rc"; show "$work/net/err"; show "$work/saned.err"; }
      expect_page_files "$work/net" 98x200 61x45 98x200
      wait "$saned_pid"
    fi
    ;;

  python_sane)
    mkdir -p "$work/py"
    sane /usr/bin/python3 "$here/python_batch.py" "$dev" "$work/py" >"$work/py.out" 2>"$work/py.err" ||
      { fail "python3-sane batch failed"; show "$work/py.err"; }
    printf 'page %d 98x200 L\n' 1 2 3 | cmp -s - "$work/py.out" || { fail "python pages"; show "$work/py.out"; }
    expect_pages "$work/py" 98 200 1 2 3
    # scan() cancels its job after the page: each call is a job of its own
    # that delivers page 1, and the cancelled jobs leave no page behind.
    mkdir -p "$work/pyscan"
    KELMORA_SIM_TRACE=$work/pyscan.trace sane /usr/bin/python3 "$here/python_batch.py" "$dev" "$work/pyscan" scan 2 \
      >"$work/pyscan.out" 2>"$work/pyscan.err" || { fail "python3-sane scan() failed"; show "$work/pyscan.err"; }
    printf 'page %d 98x200 L\n' 1 2 | cmp -s - "$work/pyscan.out" || { fail "python scan() pages"; show "$work/pyscan.out"; }
    expect_pages "$work/pyscan" 98 200 1 1
    [ "$(grep -c '"op":"StartScanning"' "$work/pyscan.trace")" -eq 2 ] || fail "scan() twice: not two jobs"
    grep '"op":"UnInitialize"' "$work/pyscan.trace" | grep -q '"outstandingPages":0' ||
      { fail "scan(): pages left with the library"; grep UnInitialize "$work/pyscan.trace" >&2; }
    ;;

  strace_scan)
    # A scan writes no file and starts no program: strace -f of a feeder
    # batch with logging at level 3 shows writes only to the log file and
    # scanimage's own output files, and no exec beyond scanimage itself.
    printf 'LOG=3\n' >"$settings"
    mkdir -p "$work/st"
    (cd "$work/st" && sane strace -f -qq -e trace=execve,execveat,fork,vfork,clone3,open,openat,creat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,symlink,symlinkat,link,linkat,chmod,fchmodat,truncate \
       -o "$work/trace" scanimage -d "$dev" --source "$feeder" --mode 'True Gray' "${area[@]}" --batch=p%d.pnm 2>err)
    rc=$?
    [ "$rc" -eq 0 ] || { fail "traced batch exit $rc"; show "$work/st/err"; }
    expect_pages "$work/st" 98 200 1 2 3
    [ -s /tmp/kelmora1.log ] || fail "nothing logged at level 3"
    # Programs: sane-env.sh's own helpers run before scanimage; from
    # scanimage on, nothing may be executed.
    awk '/execve\(.*scanimage/ {seen=1; next} seen && /exec(ve|veat)\(/' "$work/trace" >"$work/execs"
    [ -s "$work/execs" ] && { fail "programs started during the scan"; show "$work/execs"; }
    # Files opened for writing or changed in the file system, from scanimage
    # on (in a coverage build, gcov's counters too, written at exit).
    awk '/execve\(.*scanimage/ {seen=1} seen' "$work/trace" |
      grep -E 'O_WRONLY|O_RDWR|O_CREAT|creat\(|rename|unlink|mkdir|symlink|link\(|linkat|chmod|truncate' |
      grep -v ' = -1 ' |
      grep -v ' resumed>' |
      grep -vE '"(/tmp/kelmora1\.log|p[0-9]+\.pnm(\.part)?|/dev/null|/[^"]*\.gcda)"' >"$work/writes" || true
    [ -s "$work/writes" ] && { fail "unexpected writes during the scan"; show "$work/writes"; }
    ;;

  fault_matrix)
    # Every failure the simulator can inject, through scanimage: the right
    # exit and message, no crash or hang (ctest's time limit), an empty leak
    # report of the allocation checker (MEMCHK=2) and no page left with the
    # library when it is uninitialised.
    # name | scenario JSON | source | expected exit (0, 1 or "fail" = non-zero) | text expected on stderr
    faults=(
      'init|{"results":{"Initialize":"0x70210003"}}|FlatBed|fail|open of device'
      'select|{"results":{"SelectDevice":"0x70210004"}}|FlatBed|fail|open of device'
      'devinfo|{"results":{"GetSelectedDevInfo":"0x70210005"}}|FlatBed|fail|open of device'
      'caps|{"results":{"QueryDeviceCapabilities":"0x70210005"}}|FlatBed|fail|open of device'
      'connection|{"checkConnection":0}|FlatBed|fail|open of device'
      'start|{"results":{"StartScanning":"0x70210006"}}|FlatBed|fail|sane_start: Invalid argument'
      'jam_first|{"pages":[{"status":"0x0C000091","noData":true}]}|FEEDER|fail|Document feeder jammed'
      'jam_second|{"pages":[{},{"status":"0x0C000091","noData":true}]}|FEEDER|fail|Document feeder jammed'
      'cover|{"pages":[{"status":"0x0C0000A0","noData":true}]}|FlatBed|fail|Scanner cover is open'
      # No page at all: scanimage ends a batch with exit 0 on NO_DOCS only
      # after a page; before the first it exits with the status (7).
      'empty|{"adfInserted":0,"pages":[{"status":"0x0C000090","noData":true}]}|FEEDER|7|Document feeder out of documents'
      'unknown_cause|{"pages":[{"status":"0x0C000055","noData":true}]}|FlatBed|fail|Invalid argument'
      'no_pixels|{"pages":[{"noData":true}]}|FlatBed|fail|Invalid argument'
      'skipped_page|{"pages":[{"skip":true},{}]}|FEEDER|0|Scanned page 1'
      'no_pages|{"pages":[],"end":"allend"}|FEEDER|fail|sane_start'
    )
    printf 'MEMCHK=2\n' >"$settings"
    flatbed_settings
    for c in "${faults[@]}"; do
      IFS='|' read -r name json source want text <<<"$c"
      [ "$source" = FEEDER ] && source=$feeder
      printf '%s\n' "$json" >"$work/$name.json"
      rm -f "$work/trace"
      if [ "$source" = "$feeder" ]; then batch=(--batch=p%d.pnm); else batch=(-o p1.pnm); fi
      KELMORA_SIM=$work/$name.json KELMORA_SIM_TRACE=$work/trace \
        scan_in "$work/$name" --source "$source" --mode 'True Gray' "${area[@]}" "${batch[@]}"
      case $want in
        fail) [ "$rc" -ne 0 ] && [ "$rc" -lt 128 ] || fail "$name: exit $rc" ;;
        *) [ "$rc" -eq "$want" ] || fail "$name: exit $rc, expected $want" ;;
      esac
      grep -qF -- "$text" "$work/$name/err" || { fail "$name: stderr lacks '$text'"; show "$work/$name/err"; }
      grep -q 'Memory leak\|memory leak\|bugchk_free' "$work/$name/err" && { fail "$name: allocation checker report"; show "$work/$name/err"; }
      [ -s "$work/trace" ] || fail "$name: no trace"
      # Once the library handed out pages, all of them are back by the time
      # it is uninitialised.
      if grep -q '"op":"ReadImageData"' "$work/trace"; then
        grep '"op":"UnInitialize"' "$work/trace" | grep -q '"outstandingPages":0' ||
          { fail "$name: pages left with the library"; grep UnInitialize "$work/trace" >&2; }
      fi
    done
    ;;

  valgrind)
    # memcheck over scanimage: a flatbed page and a feeder batch, no memory
    # error and no definite leak anywhere in the process.
    flatbed_settings
    vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
        --show-leak-kinds=definite --num-callers=30)
    mkdir -p "$work/vfb" "$work/vad"
    (cd "$work/vfb" && sane "${vg[@]}" scanimage -d "$dev" --source FlatBed --mode '24bit Color[Fast]' "${area[@]}" -o p1.pnm 2>err)
    rc=$?
    [ "$rc" -eq 0 ] || { fail "flatbed under valgrind: exit $rc"; show "$work/vfb/err"; }
    expect_pages "$work/vfb" 98 200 1
    (cd "$work/vad" && sane "${vg[@]}" scanimage -d "$dev" --source "$duplex" --mode 'Black & White' "${area[@]}" --batch=p%d.pnm 2>err)
    rc=$?
    [ "$rc" -eq 0 ] || { fail "feeder batch under valgrind: exit $rc"; show "$work/vad/err"; }
    expect_pages "$work/vad" 98 200 1 2 3 4 5 6
    ;;

esac
finish
