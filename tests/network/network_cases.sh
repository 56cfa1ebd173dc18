#!/usr/bin/env bash
# The scanner shared over the network: saned on a scan server serves the
# built backend and the scan-core simulator's scanner, scanimage on another
# host scans through SANE's net backend (tests/network/net-lib.sh sets up the
# two hosts, 192.0.2.1 and 192.0.2.2, and saned's socket activation).
#
# When a case fails, the server's saned logs and simulator traces, the
# configuration files and the client's logs are kept in
# BUILD_DIR/Testing/network/CASE/ (KELMORA_KEEP=1 keeps them after a pass too).
#
# usage: network_cases.sh CASE BUILD_DIR | --list   (inside tests/tools/sandbox.sh)
set -uo pipefail

cases=()
# saned loads the backend without a sanitizer's runtime in front.
plain_build_cases=(exact_pages client_killed)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$(cd "$2" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd -P)
core=$build/simulator
# shellcheck source=net-lib.sh
source "$here/net-lib.sh"

register_simulator_scanner
feeder='Automatic Document Feeder(left aligned)'
duplex='Automatic Document Feeder(left aligned,Duplex)'

# net_scan DIR ARGS...: scanimage on the client, from the server's scanner,
# in DIR; exit status in $rc, its messages in DIR/err.
net_scan() {
  local dir=$1
  shift
  run_in "$dir" client scanimage -d "$net_dev" "$@"
}

# served_since N: $served, the saned connections after the first N, once
# they have all ended (each ends with its client's sane_exit); their traces
# are then complete.
served_since() {
  local pid
  served=$(connections | tail -n +"$(($1 + 1))")
  [ -n "$served" ] || fail "no connection reached the server"
  for pid in $served; do
    wait_gone "$pid" 30 || fail "saned $pid still runs 30 s after its client ended"
  done
}

# wait_gone PID SECONDS: the process has ended.
wait_gone() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

# expect_all_back PID...: in each connection's trace, every page the
# library handed out was given back, and none was held when the library was
# uninitialised, if it was: saned ends a connection its client closed
# without sane_exit, one that breaks off (quit) with it.
expect_all_back() {
  local pid trace handed freed
  for pid in "$@"; do
    trace=$work/server/trace.$pid
    [ -s "$trace" ] || { fail "saned $pid: no trace"; continue; }
    handed=$(traced_pages handed "$trace")
    freed=$(traced_pages freed "$trace")
    [ "$handed" = "$freed" ] || fail "saned $pid: pages handed out: $handed; pages given back: $freed"
    if grep -q '"op":"UnInitialize"' "$trace"; then
      grep '"op":"UnInitialize"' "$trace" | grep -q '"outstandingPages":0' || fail "saned $pid: pages left with the library"
    fi
  done
}

# keep_evidence: on failure, the server's logs and traces, both hosts'
# configuration and the client's messages.
keep_evidence() {
  [ "$failures" -eq 0 ] && [ -z "${KELMORA_KEEP:-}" ] && return 0
  local evidence=$build/Testing/network/$case_name
  rm -rf "$evidence"
  mkdir -p "$evidence"
  (cd "$work" && find . -type f \( -name err -o -name '*.log' -o -name 'trace.*' -o -name '*.conf' \
      -o -name '*.json' -o -name saned-conn -o -name '*.txt' \) -exec cp --parents {} "$evidence/" \;)
  echo "network: server and client logs, traces and configuration kept in $evidence" >&2
}

trap stop_scanner EXIT
net_link_up || { fail "no network between the two hosts"; keep_evidence; finish; }
serve_scanner || { fail "no scan server"; keep_evidence; finish; }
client_conf

case $case_name in
  exact_pages)
    # Feeder batches over the network, page for page the same as a local
    # scan: each page's header from sane_get_parameters, then its bytes.
    # Areas off the backend's 16-pixel grid, and devices that size pages
    # themselves (pages given a size of their own, smaller or longer than
    # the area).  Sizes at D dpi: whole millimetres x D / 25.4, truncated.
    # name | scenario | source | mode | dpi | area (mm) | the pages, in order
    batches=(
      'grey|{"pages":[{},{"width":333,"height":222},{"height":700}]}|FEEDER|True Gray|100|100 120|393x472 333x222 393x700'
      'colour_duplex|{"pages":[{},{},{"width":200,"height":301},{},{},{"width":17,"height":5}]}|DUPLEX|24bit Color[Fast]|150|61.3 47.9|360x283 360x283 200x301 360x283 360x283 17x5'
      'one_bit|{"pages":[{},{"width":100,"height":37},{}]}|FEEDER|Black & White|200|50 70|393x551 100x37 393x551'
      'grey_duplex_default|{}|DUPLEX|True Gray|300|33 21|389x248 389x248 389x248 389x248 389x248 389x248'
    )
    # Each batch twice: with the client at its own pace, and with a client
    # that asks for a page's frame parameters only after saned has read the
    # whole page (a desktop program busy between sane_start and
    # sane_get_parameters; here the return of its connect calls, the data
    # connection's among them, is held back by 150 ms).  saned answers
    # sane_get_parameters in between its reads, and so after the page's end
    # when the page is small and the client slow.
    slow=(strace -f -qq -o /dev/null -e trace=connect -e inject=connect:delay_exit=150ms)
    for b in "${batches[@]}"; do
      IFS='|' read -r name json source mode dpi area sizes <<<"$b"
      case $source in FEEDER) source=$feeder ;; DUPLEX) source=$duplex ;; esac
      printf '%s\n' "$json" >"$work/$name.json"
      echo "$work/$name.json" >"$work/server/scenario"
      read -r x y <<<"$area"
      read -ra pages <<<"$sizes"
      for pace in own slow; do
        run=$name.$pace
        prefix=()
        [ "$pace" = slow ] && prefix=("${slow[@]}")
        before=$(connections | wc -l)
        mkdir -p "$work/$run"
        (cd "$work/$run" && client "${prefix[@]}" scanimage -d "$net_dev" --source "$source" --mode "$mode" \
           --resolution "$dpi" -x "$x" -y "$y" --batch=p%d.pnm 2>err)
        rc=$?
        [ "$rc" -eq 0 ] || { fail "$run: batch exit $rc"; show "$work/$run/err"; }
        expect_page_files "$work/$run" "${pages[@]}"
        expect_batch_end "$work/$run" "${#pages[@]}"
        served_since "$before"
        # shellcheck disable=SC2086
        expect_all_back $served
      done
    done
    ;;

  client_killed)
    # The client dies (SIGKILL) while a page's data flows: page 1 is saved,
    # page 2 (a colour A4 page at 300 dpi, 27 MB, far more than the sockets
    # hold) is on its way and the device is still scanning page 3.  Page
    # 2's file is a FIFO that nobody reads, so the client stops in the
    # middle of the page, and the server with it.  On the server the backend
    # must stop the device and give every page back; the next client then
    # scans.
    printf '{"pages":[{"width":200,"height":100},{},{"paceMs":600000}]}\n' >"$work/a4.json"
    echo "$work/a4.json" >"$work/server/scenario"
    dir=$work/killed
    mkdir -p "$dir"
    mkfifo "$dir/p2.pnm.part"
    exec {hold}<>"$dir/p2.pnm.part"
    before=$(connections | wc -l)
    cd "$dir" || exit 1
    ip netns exec "$client_ns" env SANE_CONFIG_DIR="$work/client" \
      scanimage -d "$net_dev" --source "$feeder" --mode '24bit Color[Fast]' --resolution 300 -x 215 -y 297 \
      --batch=p%d.pnm 2>err &
    client_pid=$!
    cd "$work" || exit 1
    conn=$(new_connection "$before" 30) || { fail "the client never reached the server"; show "$dir/err"; }
    # The client writes page 2 into the FIFO until it is full, and waits
    # there (pipe_write, anon_pipe_write; pipe_wait in older kernels).
    wait_flowing() { [[ "$(cat "/proc/$client_pid/wchan" 2>/dev/null)" == *pipe_w* ]]; }
    deadline=$((SECONDS + 60))
    until wait_flowing; do
      [ "$SECONDS" -ge "$deadline" ] && break
      sleep 0.05
    done
    wait_flowing || { fail "the client never stopped in page 2"; show "$dir/err"; }
    [ -e "$dir/p1.pnm" ] || fail "page 1 not saved before page 2"
    # What the server does at that moment (kept with the evidence).
    {
      echo "saned $conn: $(cat "/proc/$conn/wchan" 2>/dev/null) ($(awk '{print $3}' "/proc/$conn/stat" 2>/dev/null))"
      grep -o '"op":"[A-Za-z]*"[^}]*"pagenum":[0-9]*' "$work/server/trace.$conn" 2>/dev/null | tail -5
    } >"$work/at-kill.txt"
    kill -KILL "$client_pid"
    wait "$client_pid" 2>/dev/null
    exec {hold}<&-
    /usr/bin/python3 "$pnm_check" "$dir/p1.pnm" 1 200 100 || fail "page 1"
    # The server notices, ends the job and ends its saned.
    wait_gone "$conn" 30 || fail "saned $conn still runs 30 s after its client died"
    trace=$work/server/trace.$conn
    grep '"op":"ReadImageData","pagenum":2' "$trace" >/dev/null || fail "page 2 was never handed out"
    grep '"op":"AbortScanning"' "$trace" | grep -q '"result":1}' || fail "the job was not aborted"
    grep -q '"op":"UnInitialize"' "$trace" || fail "the library was not uninitialised"
    expect_all_back "$conn"
    # The next client scans at once, a whole batch.
    : >"$work/server/scenario"
    before=$(connections | wc -l)
    net_scan "$work/next" --source "$feeder" --mode 'True Gray' -x 25.4 -y 50.8 --batch=p%d.pnm
    [ "$rc" -eq 0 ] || { fail "next client: batch exit $rc"; show "$work/next/err"; }
    expect_page_files "$work/next" 98x200 98x200 98x200
    served_since "$before"
    # shellcheck disable=SC2086
    expect_all_back $served
    ;;
esac
keep_evidence
stop_scanner
finish
