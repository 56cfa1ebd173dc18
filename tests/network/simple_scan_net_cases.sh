#!/usr/bin/env bash
# GNOME Document Scanner on a desk, scanning from the scan server's scanner
# through SANE's net backend and saned (tests/network/net-lib.sh), driven as
# tests/frontends/simple_scan_cases.sh drives it (tests/tools/simple-scan-lib.sh):
# the desktop session and the program on the client, saned with the built
# backend and the scan-core simulator on the server.  The oracles are the
# program's --debug log, the saved PDF and the server's simulator traces.
#
# When a case fails it keeps the screenshots, simple-scan's log, the test's
# steps, the server's saned logs and traces and both hosts' configuration in
# BUILD_DIR/Testing/network/CASE/ (KELMORA_KEEP=1 keeps them after a pass too).
#
# usage: simple_scan_net_cases.sh CASE BUILD_DIR | --list   (inside tests/tools/sandbox.sh)
#
# The conditions wait_until polls are single-quoted on purpose (evaluated at
# every poll), and the cases are called by name.
# shellcheck disable=SC2016,SC2317
set -uo pipefail

cases=()
# saned loads the backend without a sanitizer's runtime in front (and
# simple-scan hangs with one preloaded).
plain_build_cases=(simple_scan_net_feeder_pdf simple_scan_net_stop)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$(cd "$2" && pwd -P)
core=$build/simulator
here=$(cd "$(dirname "$0")" && pwd -P)
# shellcheck source=net-lib.sh
source "$here/net-lib.sh"

register_simulator_scanner
dev=$net_dev
log=$work/simple-scan.log
# The server's traces, one file per saned connection, joined in the order
# the connections came (server_trace).
trace=$work/server-trace
evidence=$build/Testing/network/$case_name
rm -rf "$evidence"
app_command=(ip netns exec "$client_ns" env SANE_CONFIG_DIR="$work/client" simple-scan --debug)
evidence_extra=("$work/server" "$work/client")

# shellcheck source=../tools/simple-scan-lib.sh
source "$here/../tools/simple-scan-lib.sh"
trap 'stop_session; stop_scanner' EXIT

# server_trace: $trace, the server's traces so far.
server_trace() {
  local pid
  : >"$trace"
  for pid in $(connections); do cat "$work/server/trace.$pid" >>"$trace" 2>/dev/null; done
}

# net_up: the two hosts, the server's saned with the device SCENARIO (a
# file), the client's configuration.
net_up() {
  net_link_up || { fail "no network between the two hosts"; return 1; }
  serve_scanner || { fail "no scan server"; return 1; }
  echo "$1" >"$work/server/scenario"
  client_conf
}

case_simple_scan_net_feeder_pdf() {
  # "All Pages From Feeder" in colour from the server's feeder: three
  # sheets; the first is the A6 sheet the program asks for at 150 dpi (105
  # by 148 mm: 620 by 874 pixels), the device sizes the others itself (333
  # by 222 and 400 by 150 pixels).  Saved as a PDF of three pages, each an
  # image of its page's size.
  #
  # The desk is a busy one: each connect call it makes returns 150 ms late,
  # the data connection of each page among them, so the program asks for a
  # page's frame parameters only once saned has read the whole page (when
  # the page fits in the sockets' buffers, as the smaller two do).
  app_command=(ip netns exec "$client_ns" env SANE_CONFIG_DIR="$work/client"
               strace -f --seccomp-bpf -qq -o /dev/null -e trace=connect -e inject=connect:delay_exit=150ms
               simple-scan --debug)
  printf '{"pages":[{},{"width":333,"height":222},{"width":400,"height":150}]}\n' >"$work/sized.json"
  net_up "$work/sized.json" || return
  open_window photo || return
  run_feeder_batch batch || return
  grep -qF 'scan_mode=ScanMode.COLOR, depth=8, type=adf, side=front' "$log" || fail "not a colour feeder scan of the front sides"
  expect_full_batch batch
  save_pdf batch.pdf || return
  [ "$(pdf_pages "$work/out/batch.pdf")" = 3 ] || { fail "batch.pdf has $(pdf_pages "$work/out/batch.pdf") pages, expected 3"; pdfinfo "$work/out/batch.pdf" >&2; }
  pdfimages -list "$work/out/batch.pdf" | awk 'NR > 2 {print $4, $5, $6}' >"$work/images"
  printf '%s rgb\n' '620 874' '333 222' '400 150' | cmp -s - "$work/images" ||
    { fail "images in batch.pdf are not the device's pages (620 874, 333 222, 400 150)"; show "$work/images"; }
  quit_app || return
  # On the server every page went back to the library.
  server_trace
  expect_pages_freed 1 "$(wc -l <"$trace")"
}

case_simple_scan_net_stop() {
  # A device that scans at its own pace: the first sheet is ready half a
  # second after the start, the second five seconds later, the third two
  # seconds after that.  Stop is clicked while the program waits for the
  # second: on the server the job is aborted and every page it handed out
  # goes back; a new batch then runs to its end.
  printf '{"pages":[{"paceMs":500},{"paceMs":5000},{"paceMs":2000}]}\n' >"$work/paced.json"
  net_up "$work/paced.json" || return
  open_window text || return
  start_feeder_batch
  wait_batch_started || return
  click_stop_while_waiting || return
  expect_stopped
  # On the server: the job was aborted while it ran, before the device
  # delivered its last page, and every page it handed out went back.  The
  # cancel reaches the server's backend through saned: wait for the abort.
  expect_job_aborted 20 " on the server" server_trace || return
  # A new batch in the same window runs to its end.
  run_feeder_batch "second batch" || return
  expect_full_batch "second batch"
  # The document holds the pages of the stopped batch the program had
  # begun and the three of the new one (saved, so the program quits
  # without asking).
  save_stopped_and_new "$batch_from" || return
  quit_app || return
  server_trace
  [ "$(grep -c '"op":"StartScanning"' "$trace")" -eq 2 ] || fail "not two jobs on the server"
  expect_pages_freed "$((job_end + 1))" "$(wc -l <"$trace")"
}

"case_$case_name"
server_trace
keep_evidence
stop_session
stop_scanner
finish
