#!/usr/bin/env bash
# GNOME Document Scanner (simple-scan, GTK 3) driven as its users drive it,
# against the built backend through SANE's dll loader and the scan-core
# simulator's registered scanner: a virtual X server (Xvfb), a private
# session bus with its own settings store, HOME and the XDG folders in the
# scratch folder, keys and pointer through xdotool.  The oracles are the
# program's --debug log (every SANE call with its status), the simulator's
# call trace, the saved PDF and what the window shows.
#
# When a case fails it keeps a screenshot of the screen, simple-scan's log,
# the simulator's trace and the test's own steps (with their times beside the
# log's) in BUILD_DIR/Testing/simple-scan/CASE/ and prints that path;
# KELMORA_KEEP=1 keeps them after a pass too.
#
# usage: simple_scan_cases.sh CASE BUILD_DIR | --list   (inside tests/tools/sandbox.sh)
#
# The session and its helpers are tests/tools/simple-scan-lib.sh's.  The
# conditions wait_until polls are single-quoted on purpose (evaluated at
# every poll), and the cases are called by name.
# shellcheck disable=SC2016,SC2317
set -uo pipefail

cases=()
# Plain builds only: with a sanitizer build sane-env.sh preloads the
# sanitizer's runtime into simple-scan, which then hangs at start (ASan: even
# "simple-scan --version"); the sanitizer builds drive the backend through
# scanimage instead.
plain_build_cases=(simple_scan_feeder_pdf simple_scan_stop simple_scan_jam simple_scan_hotplug simple_scan_refresh_button)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$(cd "$2" && pwd -P)
core=$build/simulator
here=$(cd "$(dirname "$0")" && pwd -P)

register_simulator_scanner
dev=$sim_device
log=$work/simple-scan.log
trace=$work/trace
evidence=$build/Testing/simple-scan/$case_name
rm -rf "$evidence"

# shellcheck source=../tools/simple-scan-lib.sh
source "$here/../tools/simple-scan-lib.sh"

case_simple_scan_feeder_pdf() {
  # The default device's feeder holds three sheets: "All Pages From Feeder"
  # in colour, saved as a PDF of three pages.
  open_window photo || return
  run_feeder_batch batch || return
  # The program asked for a colour feeder scan of one side and set the
  # device's feeder source and colour mode.
  grep -qF 'scan_mode=ScanMode.COLOR, depth=8, type=adf, side=front' "$log" || fail "not a colour feeder scan of the front sides"
  grep -qE 'sane_control_option \([0-9]+, SANE_ACTION_SET_VALUE, source="Automatic Document Feeder\([a-z]+ aligned\)"\) -> \(SANE_STATUS_GOOD' "$log" ||
    fail "the feeder source was not set"
  grep -qF 'mode="24bit Color[Fast]") -> (SANE_STATUS_GOOD, "24bit Color[Fast]")' "$log" || fail "the colour mode was not set"
  expect_full_batch batch
  save_pdf batch.pdf || return
  [ "$(pdf_pages "$work/out/batch.pdf")" = 3 ] || { fail "batch.pdf has $(pdf_pages "$work/out/batch.pdf") pages, expected 3"; pdfinfo "$work/out/batch.pdf" >&2; }
  # Each page is an image of the frame SANE described: the A6 sheet the
  # program asked for (105 by 148 mm) at 150 dpi, 620 by 874 pixels.
  local size
  size=$(sed -n 's/.*Parameters: format=SANE_FRAME_RGB .* pixels_per_line=\([0-9]*\) lines=\([0-9]*\) depth=8$/\1 \2/p' "$log" | sort -u)
  [ "$size" = "620 874" ] || fail "frames of $size pixels, expected 620 874"
  pdfimages -list "$work/out/batch.pdf" | awk 'NR > 2 {print $4, $5, $6}' >"$work/images"
  printf '%s rgb\n' "$size" "$size" "$size" | cmp -s - "$work/images" ||
    { fail "images in batch.pdf are not three $size colour frames"; show "$work/images"; }
  quit_app || return
  grep '"op":"UnInitialize"' "$trace" | grep '"outstandingPages":0' >/dev/null ||
    { fail "pages left with the library"; grep UnInitialize "$trace" >&2; }
}

case_simple_scan_stop() {
  # A slow feeder: the first sheet comes at once, the second takes several
  # seconds in the device, the third comes soon after it.  Stop is clicked
  # while the program waits for the second; the long wait leaves room for a
  # slow test machine to get the click in before the job's last page.
  printf '{"pages":[{"delayMs":500},{"delayMs":6000},{"delayMs":500}]}\n' >"$work/slow.json"
  export KELMORA_SIM=$work/slow.json
  open_window text || return
  start_feeder_batch
  wait_batch_started || return
  button_crop "$work/scanning.png"
  same_image "$work/idle.png" "$work/scanning.png" && { fail "the Scan button looks the same while scanning"; return 1; }
  # Page 1 is read; then the program waits in a SANE call for the device,
  # and the user clicks Stop.  The button reads Scan again at once; the
  # program's scan thread is idle once it has cancelled the job.
  click_stop_while_waiting || return
  # The program cancels the job as soon as the call it was waiting in
  # returns: no other SANE call comes first, and the batch does not run on
  # to the empty feeder.
  local cancel
  cancel=$(grep -nxF 'sane_cancel ()' "$work/after_stop" | head -1 | cut -d: -f1)
  [ "$cancel" -le 2 ] || { fail "the program went on with the job after Stop"; show "$work/after_stop"; }
  expect_stopped
  # In the library: the running job was aborted before it delivered all its
  # pages, and every page it handed out was given back.  The job thread
  # stops the device at its next status poll after the cancel, and hands the
  # cancelled job's pages back by itself, while the window already is idle.
  expect_job_aborted "$batch_s" "" || return
  # A new batch in the same window runs to its end.
  run_feeder_batch "second batch" || return
  expect_full_batch "second batch"
  grep -qF 'mode="True Gray") -> (SANE_STATUS_GOOD, "True Gray")' "$log" || fail "the grey mode was not set"
  [ "$(grep -c '"op":"StartScanning"' "$trace")" -eq 2 ] || { fail "not two jobs in the library"; return 1; }
  # The document holds the pages of the stopped batch (those the program
  # had begun) and the three of the new one.
  save_stopped_and_new "$batch_from" || return
  quit_app || return
  grep '"op":"UnInitialize"' "$trace" | grep '"outstandingPages":0' >/dev/null ||
    { fail "pages left with the library"; grep UnInitialize "$trace" >&2; }
}

case_simple_scan_jam() {
  # The feeder jams on the second sheet: the program shows its error dialog
  # and keeps the first page.
  export KELMORA_SIM=$here/../scenarios/jam-page2.json
  open_window text || return
  start_feeder_batch
  wait_until "$batch_s" '[ "$(visible_windows)" -gt "$windows" ]' || { fail "no error dialog"; return 1; }
  sane_calls "$batch_from" | grep '^sane_start' >"$work/starts"
  printf '%s\n' 'sane_start (page=0, pass=0) -> SANE_STATUS_GOOD' 'sane_start (page=1, pass=0) -> SANE_STATUS_JAMMED' |
    cmp -s - "$work/starts" || { fail "the batch's sane_start calls"; show "$work/starts"; }
  grep -qF 'Unable to start device: Document feeder jammed' "$log" || fail "the jam is not what the program reports"
  [ "$(tail -n +"$batch_from" "$log" | grep -c 'simple-scan.vala:[0-9]*: Page is ')" -eq 1 ] || fail "not one page kept"
  # Enter presses the dialog's Close button.
  local dialog
  dialog=$(xdotool search --onlyvisible --pid "$app_pid" | grep -vxF "$window" | head -1)
  xdo windowfocus --sync "$dialog" && xdo key Return
  wait_until 20 '[ "$(visible_windows)" -eq "$windows" ]' || { fail "the error dialog does not close"; return 1; }
  wait_idle "$batch_s" || fail "the window does not return to idle after the jam"
  expect_pages_freed 1 "$(wc -l <"$trace")"
}

case_simple_scan_hotplug() {
  # A desktop with a live device list (Refresh=1), scanners plugged in and
  # out while the program runs: umockdev adds or removes the device and
  # sends its uevent, which the program's USB monitor (GUsb) sees; the
  # program then asks the backend again (sane_get_devices, no sane_exit)
  # and lists what it gets.  Document Scanner 42 starts its USB monitor
  # only when its first list is empty, so it starts with no scanner here:
  # the first plug-in gives it one, the second a second one, which must
  # show up without a restart, the first keeping its name.
  printf 'Refresh=1\n' >/usr/local/etc/sane.d/kelmora1.ini
  printf '0x0102,1,0,"ABC-100"\n' >>/opt/kelmora/scanner/kelmora1/models/models.ini
  : >/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg
  mkdir -p "$work/usb"
  app_command=("$sane_env" "$build" "$core" "$build/tests/discovery/usb_harness" --control "$work/usb" --
               simple-scan --debug)
  start_session || return
  common_presets
  : >"$log"
  app_started=$(date +%s.%N)
  setsid "${app_command[@]}" >"$log" 2>&1 &
  app_wrapper_pid=$!
  wait_until "$startup_s" 'called_after 0 "^sane_get_devices"' || { fail "simple-scan did not look for scanners"; return 1; }
  app_pid=$(sed -n 's/.*Starting simple-scan .*, PID=\([0-9]*\).*/\1/p' "$log" | head -1)
  window=$(timeout "$startup_s" xdotool search --sync --onlyvisible --pid "$app_pid" --name '^Document Scanner$' | head -1)
  [ -n "$window" ] || { fail "no simple-scan window"; return 1; }
  grep -qF 'Device: name=' "$log" && fail "a scanner listed before any was plugged in"
  wait_until 10 'screen_settled' || fail "the window does not settle"
  import -display "$DISPLAY" -window root "$work/none.png" 2>/dev/null
  local first='kelmora1:bus1;dev4' second='kelmora1:bus1;dev5'
  plug_and_list "add bus=1,port=4,vid=0x3a5c,pid=0x0102,mfg=Kelmora,product=ABC-100 Series" "$first" || return
  import -display "$DISPLAY" -window root "$work/one.png" 2>/dev/null
  same_image "$work/none.png" "$work/one.png" && fail "the window shows no scanner after the first plug-in"
  plug_and_list "add bus=1,port=5,vid=0x3a5c,pid=0x0102,mfg=Kelmora,product=ABC-100 Series" "$second" || return
  listed_since "$from" | grep -qxF "$first" || fail "the first scanner is no longer listed as $first"
  # The window's device menu now names both (the screenshot two.png, kept
  # with KELMORA_KEEP=1, shows the first still selected).
  import -display "$DISPLAY" -window root "$work/two.png" 2>/dev/null
  plug_and_list "remove 1-4" "$second" || return
  listed_since "$from" | grep -qxF "$first" && fail "the unplugged scanner is still listed"
  # One SANE session all along: the list came from sane_get_devices alone.
  [ "$(sane_calls 0 | grep -c '^sane_init')" -eq 1 ] || fail "the program started SANE again"
  called_after 0 '^sane_exit' && fail "the program ended SANE before it quit"
  quit_app || return
}

case_simple_scan_refresh_button() {
  # Started with one scanner (the network scanner), Document Scanner 42
  # does not watch USB (it starts its USB monitor only when it found no
  # scanner), so a scanner plugged in now shows up when the user asks the
  # program to look again: the refresh button beside its device menu (a
  # sane_get_devices, no restart).  The network scanner keeps its name and
  # stays selected.
  printf 'Refresh=1\n' >/usr/local/etc/sane.d/kelmora1.ini
  printf '0x0102,1,0,"ABC-100"\n' >>/opt/kelmora/scanner/kelmora1/models/models.ini
  mkdir -p "$work/usb"
  app_command=("$sane_env" "$build" "$core" "$build/tests/discovery/usb_harness" --control "$work/usb" --
               simple-scan --debug)
  open_window photo || return
  local usb_dev='kelmora1:bus1;dev4'
  step "usb: plug in"
  usb_command "add bus=1,port=4,vid=0x3a5c,pid=0x0102,mfg=Kelmora,product=ABC-100 Series" || return
  import -display "$DISPLAY" -window root "$work/plugged.png" 2>/dev/null
  from=$(log_lines)
  step "click the refresh button"
  xdo mousemove --sync "$refresh_button_x" "$refresh_button_y" click 1 mousemove --sync 1000 900
  wait_until "$startup_s" 'listed_since "$from" | grep -qxF "$usb_dev"' ||
    { fail "$usb_dev not listed after the refresh button"; return 1; }
  called_after "$from" '^sane_get_devices' || fail "no sane_get_devices after the refresh button"
  listed_since "$from" | grep -qxF "$dev" || fail "the network scanner is no longer listed as $dev"
  wait_until 10 'screen_settled' || fail "the window does not settle"
  # The device menu now names both: opened, it differs from the window
  # before (kept in menu.png with KELMORA_KEEP=1, as are the others).
  import -display "$DISPLAY" -window root "$work/listed.png" 2>/dev/null
  xdo mousemove --sync "$device_menu_x" "$refresh_button_y" click 1 mousemove --sync 1000 900
  wait_until 10 'screen_settled' || fail "the menu does not settle"
  import -display "$DISPLAY" -window root "$work/menu.png" 2>/dev/null
  same_image "$work/listed.png" "$work/menu.png" && fail "the device menu does not open"
  keys Escape
  [ "$(sane_calls 0 | grep -c '^sane_init')" -eq 1 ] || fail "the program started SANE again"
  quit_app || return
}

# The refresh button beside the device menu, with the network scanner
# ("kelmora office") alone in the menu.
refresh_button_x=409 refresh_button_y=381 device_menu_x=281

# listed_since FROM: the device names the program logged after line FROM.
listed_since() { tail -n +"$(($1 + 1))" "$log" | sed -n 's/.*Device: name="\([^"]*\)".*/\1/p'; }

# usb_command LINE: one command to usb_harness --control, answered "ok".
usb_command() {
  local answer
  echo "$1" >"$work/usb/in"
  read -r answer <"$work/usb/out"
  [ "$answer" = ok ] || { fail "usb_harness: $answer"; return 1; }
}

# plug_and_list COMMAND NAME: the harness's COMMAND (a plug-in or an
# unplug); the program then asks the backend again and lists NAME.  $from
# is the log line before the command.
plug_and_list() {
  local sysname tries=0
  want=$2
  from=$(log_lines)
  step "usb: $1"
  usb_command "$1" || return
  # The program starts its USB monitor only after its first (empty) list;
  # on a loaded machine it may not listen yet when the first plug-in's
  # uevent comes, and never hears of it.  The uevent is then sent again, as
  # `udevadm trigger` would, until the program asks the backend again: what
  # is checked is what the backend lists when asked.
  if [[ $1 =~ ^add\ bus=([0-9]+),port=([0-9]+) ]]; then
    sysname=${BASH_REMATCH[1]}-${BASH_REMATCH[2]}
    while ! wait_until 5 'called_after "$from" "^sane_get_devices"' && [ "$tries" -lt 3 ]; do
      tries=$((tries + 1))
      step "usb: the program did not ask again; uevent add for $sysname sent again"
      usb_command "uevent $sysname add" || return
    done
  fi
  wait_until "$startup_s" 'listed_since "$from" | grep -qxF "$want"' || { fail "$2 not listed after: $1"; return 1; }
  called_after "$from" '^sane_get_devices' || fail "no sane_get_devices after: $1"
  wait_until 10 'screen_settled' || fail "the window does not settle"
}

"case_$case_name"
keep_evidence
stop_session
finish
