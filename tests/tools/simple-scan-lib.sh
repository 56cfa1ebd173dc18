# shellcheck shell=bash disable=SC2016,SC2034,SC2154,SC2317
# GNOME Document Scanner (simple-scan, GTK 3) driven as its users drive it:
# a virtual X server (Xvfb), a private session bus with its own settings
# store, HOME and the XDG folders in the scratch folder, keys and pointer
# through xdotool.  Sourced by the case scripts that drive it
# (tests/frontends/simple_scan_cases.sh, tests/network/simple_scan_net_cases.sh)
# after tests/tools/case-lib.sh, with these set:
#   build, core    the build and its scan-core folder
#   dev            the device the program is to scan from, as it lists it
#   log, trace     simple-scan's --debug log; the simulator's call trace
#   evidence       where a failed case keeps its screenshots, log, trace,
#                  steps and documents
# and, if the program is started otherwise than through sane-env.sh with
# this build's backend, app_command (the command line that runs
# "simple-scan --debug") and evidence_extra (more files and folders to keep).
#
# The conditions wait_until polls are single-quoted on purpose (evaluated at
# every poll).

# Time limits for things the program does on its own; generous, since the
# test may share a slow machine with others.  Keys and clicks are only sent
# once the window shows the program is ready for them.
startup_s=30
batch_s=60

# The Scan button, which reads "Stop" while a scan runs: the window sits at
# the screen's top-left corner (there is no window manager), at the size
# simple-scan restores (600 by 400 pixels the first time), and the button at
# its top-left.  A crop of its middle tells idle from scanning (the Stop case
# checks that the two differ).
scan_button_x=60 scan_button_y=26
button_crop=90x24+15+14

# ---------------------------------------------------------------------------
# The session: X server, session bus, settings, the program.

xvfb_pid='' bus_pid='' app_pid='' app_wrapper_pid='' window=''
declare -p app_command >/dev/null 2>&1 || app_command=("$sane_env" "$build" "$core" simple-scan --debug)
declare -p evidence_extra >/dev/null 2>&1 || evidence_extra=()

start_session() {
  export HOME=$work/home
  export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_DATA_HOME=$HOME/.local/share
  export XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME/Documents" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$work/out"
  # simple-scan writes its autosaves there without creating the folder.
  mkdir -p "$XDG_CACHE_HOME/simple-scan/autosaves"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  # A display number nobody uses: Xvfb picks it and writes it to fd 5.
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.err" &
  xvfb_pid=$!
  wait_until 10 '[ -s "$work/display" ]' || { fail "Xvfb did not start"; show "$work/xvfb.err"; return 1; }
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
  # The program's GTK uses X11, no accessibility bus, no desktop portal
  # (its file chooser is GTK's own dialog), untranslated texts.
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 LANG=C.UTF-8 LC_ALL=C.UTF-8
  unset LANGUAGE
  local bus
  bus=$(dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1 2>"$work/dbus.err") ||
    { fail "session bus did not start"; show "$work/dbus.err"; return 1; }
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
  export DBUS_SESSION_BUS_ADDRESS
  bus_pid=$(sed -n 2p <<<"$bus")
}

# preset KEY VALUE: one of simple-scan's settings, through the session's
# settings store (dconf, started on the session bus), before it starts.
preset() { gsettings set org.gnome.SimpleScan "$1" "$2" || fail "gsettings set $1 $2"; }

# start_app: simple-scan with debug messages, through SANE's dll loader
# (app_command); its window is $window once it lists the scanner $dev.
start_app() {
  : >"$log"
  app_started=$(date +%s.%N)
  # A process group of its own (setsid), so that stop_session ends
  # simple-scan with its wrapper even before simple-scan has told its PID.
  KELMORA_SIM_TRACE=$trace setsid "${app_command[@]}" >"$log" 2>&1 &
  app_wrapper_pid=$!
  wait_until "$startup_s" 'grep -qF "Device: name=\"$dev\"" "$log"' ||
    { fail "simple-scan did not list $dev"; return 1; }
  app_pid=$(sed -n 's/.*Starting simple-scan .*, PID=\([0-9]*\).*/\1/p' "$log" | head -1)
  window=$(timeout "$startup_s" xdotool search --sync --onlyvisible --pid "$app_pid" --name '^Document Scanner$' | head -1)
  [ -n "$window" ] || { fail "no simple-scan window"; return 1; }
  # No window manager hands out the keyboard focus: give it to the window.
  xdo windowfocus --sync "$window" || { fail "the window takes no focus"; return 1; }
  # The device list is shown once the window is drawn; let it settle.
  wait_until 10 'screen_settled' || { fail "the window does not settle"; return 1; }
}

# step WHAT: a line in $work/steps with the time since the program started,
# to set beside the program's own "[+S.SSs]" time stamps.
app_started=''
step() { printf '[+%s] (log line %s) %s\n' "$(elapsed)" "$(log_lines 2>/dev/null)" "$*" >>"$work/steps"; }
elapsed() {
  local now
  now=$(date +%s.%N)
  awk -v a="${app_started:-$now}" -v b="$now" 'BEGIN {printf "%.2fs", b - a}'
}

# xdo ARGS...: xdotool with a time limit: its --sync waits (for the focus,
# for the pointer) have none of their own, and a lost event should fail the
# case, not hang it.
xdo() { timeout 20 xdotool "$@"; }

# keys KEY...: keystrokes to the program's window, as typed on a keyboard.
keys() {
  step "keys $*"
  xdo windowfocus --sync "$window" && xdo key --delay 50 "$@"
}

# stop_session: ends the program, the bus and the X server this case started.
stop_session() {
  local pid
  [ -n "$app_wrapper_pid" ] && kill -- "-$app_wrapper_pid" 2>/dev/null
  for pid in "$app_pid" "$bus_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  for pid in "$app_wrapper_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
  done
  app_pid='' app_wrapper_pid='' bus_pid='' xvfb_pid=''
}
trap stop_session EXIT
# A time-out's signal ends the script through its EXIT trap too.
trap 'exit 143' TERM INT HUP

# quit_app: Ctrl+Q, as a user ends the program, and its end (sane_exit).
quit_app() {
  keys ctrl+q
  wait_until "$startup_s" '! kill -0 "$app_pid" 2>/dev/null' || { fail "simple-scan did not quit"; return 1; }
  wait "$app_wrapper_pid" 2>/dev/null
  app_pid='' app_wrapper_pid=''
}

# fail MESSAGE (case-lib.sh's, wrapped): the screen as it was at the first
# failed check is kept too (failure.png).
eval "case_lib_$(declare -f fail)"
fail() {
  case_lib_fail "$@"
  if [ -n "$xvfb_pid" ] && [ ! -e "$work/failure.png" ]; then
    import -display "$DISPLAY" -window root "$work/failure.png" 2>/dev/null
  fi
}

# keep_evidence: the screen (at the first failure and at the end), the
# program's log, the simulator's trace, the test's steps and the saved
# documents, kept in the build folder when the case has failed.
keep_evidence() {
  [ "$failures" -eq 0 ] && [ -z "${KELMORA_KEEP:-}" ] && return 0
  mkdir -p "$evidence"
  [ -n "$xvfb_pid" ] && import -display "$DISPLAY" -window root "$evidence/screen.png" 2>/dev/null
  cp "$log" "$trace" "$work/steps" "$work"/*.png "$work"/*.json "$work"/out/* "$evidence/" 2>/dev/null
  [ "${#evidence_extra[@]}" -eq 0 ] || cp -r "${evidence_extra[@]}" "$evidence/" 2>/dev/null
  echo "simple-scan: screenshots, log, trace and documents kept in $evidence" >&2
}

# ---------------------------------------------------------------------------
# Waiting and looking.

# wait_until SECONDS CONDITION: polls the shell condition every 0.1 s.
wait_until() {
  local deadline=$((SECONDS + $1))
  while ! eval "$2"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# button_crop FILE: the middle of the Scan/Stop button as it is on screen.
button_crop() { import -display "$DISPLAY" -window root -crop "$button_crop" +repage "$1" 2>/dev/null; }

# same_image A B: the two crops hold the same pixels.
same_image() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }

# screen_settled: two screenshots half a second apart are the same.
screen_settled() {
  import -display "$DISPLAY" -window root "$work/settle1.png" 2>/dev/null
  sleep 0.5
  import -display "$DISPLAY" -window root "$work/settle2.png" 2>/dev/null
  same_image "$work/settle1.png" "$work/settle2.png"
}

# wait_idle SECONDS: the Scan button is back to what it showed before any
# scan ($work/idle.png).
wait_idle() {
  wait_until "$1" 'button_crop "$work/now.png" && same_image "$work/idle.png" "$work/now.png"'
}

# visible_windows: how many windows of the program are on screen.
visible_windows() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | wc -l; }

# log_lines: the program's log so far, in lines.
log_lines() { wc -l <"$log"; }

# sane_calls FROM: the SANE calls the program logged after line FROM, one a
# line without the time stamp ("sane_read (...) -> (SANE_STATUS_EOF, 0)").
sane_calls() {
  tail -n +"$(($1 + 1))" "$log" | sed -n 's/^.*DEBUG: scanner\.vala:[0-9]*: \(sane_[a-z_]* (.*\)$/\1/p'
}

# called_after FROM PATTERN: a SANE call matching PATTERN (grep -E) was
# logged after line FROM.  (grep reads to the end: with pipefail, grep -q
# would fail the pipe when it stops early.)
called_after() { sane_calls "$1" | grep -E -- "$2" >/dev/null; }

# expect_batch FROM: the feeder batch the program started after log line
# FROM went the way a full feeder goes: pages 0, 1 and 2 started, the fourth
# sane_start reported the empty feeder (NO_DOCS) and the program then ended
# the job; no read failed.
expect_batch() {
  local calls=$work/calls
  sane_calls "$1" >"$calls"
  local starts
  starts=$(grep -o '^sane_start (page=[0-9]*, pass=0) -> [A-Z_]*' "$calls" | tr '\n' ';')
  [ "$starts" = "sane_start (page=0, pass=0) -> SANE_STATUS_GOOD;sane_start (page=1, pass=0) -> SANE_STATUS_GOOD;sane_start (page=2, pass=0) -> SANE_STATUS_GOOD;sane_start (page=3, pass=0) -> SANE_STATUS_NO_DOCS;" ] ||
    { fail "the batch's sane_start calls: $starts"; return 1; }
  # After NO_DOCS the program cancels, as SANE asks at the end of a batch.
  [ "$(grep -A1 'NO_DOCS' "$calls" | tail -1)" = 'sane_cancel ()' ] || fail "no sane_cancel after NO_DOCS"
  grep '^sane_read' "$calls" | grep -v -e 'SANE_STATUS_GOOD' -e 'SANE_STATUS_EOF' >"$work/bad_reads" &&
    { fail "reads that failed in the batch"; show "$work/bad_reads"; }
  grep -E 'WARNING: scanner\.vala:[0-9]+: Unable to (start device|read frame)' "$log" >"$work/errors" &&
    { fail "the program reports scan errors"; show "$work/errors"; }
  return 0
}

# save_pdf NAME: Ctrl+S, the name typed into the save dialog, Enter; the file
# is $work/out/NAME (the save folder is preset) once the program has written it.
save_pdf() {
  local before
  # shellcheck disable=SC2034  # read by the polled condition
  before=$(log_lines)
  keys ctrl+s
  local dialog
  dialog=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app_pid" --name '^Save As' | head -1)
  [ -n "$dialog" ] || { fail "no save dialog"; return 1; }
  xdo windowfocus --sync "$dialog"
  # The name field has the focus and holds "Scanned Document.pdf".
  xdo key --delay 50 ctrl+a && xdo type --delay 30 "$1" && xdo key Return
  wait_until "$batch_s" 'tail -n +"$before" "$log" | grep "book.vala:[0-9]*: Save time" >/dev/null' ||
    { fail "simple-scan did not save $1"; return 1; }
  grep -qF "Saving to 'file://$work/out/$1'" "$log" || fail "saved elsewhere than $work/out/$1"
  [ -s "$work/out/$1" ] || { fail "no $1 written"; return 1; }
}

# pdf_pages FILE: the number of pages pdfinfo finds.
pdf_pages() { pdfinfo "$1" 2>/dev/null | sed -n 's/^Pages: *//p'; }

# expect_pages_freed FROM TO: every page the library handed out between trace
# lines FROM and TO was given back.  A page is handed out, with or without
# pixels and whatever its status, when the ReadImageData line has its number.
expect_pages_freed() {
  local handed freed
  handed=$(traced_pages handed "$trace" "$1" "$2")
  freed=$(traced_pages freed "$trace" "$1" "$2")
  [ -n "$handed" ] || { fail "no page handed out in trace lines $1-$2"; return 1; }
  [ "$handed" = "$freed" ] || fail "pages handed out: $handed; pages given back: $freed"
}

# pages_freed FROM TO: expect_pages_freed as a question, without failing.
pages_freed() { (fail() { return 1; }; expect_pages_freed "$@") >/dev/null 2>&1; }

# ---------------------------------------------------------------------------
# The steps the cases share.

# open_window DOCUMENT-TYPE: the session, the common presets and the
# document type (photo or text), the program started and its idle Scan
# button kept ($work/idle.png); $windows is how many windows it shows then.
open_window() {
  start_session || return
  common_presets
  preset document-type "$1"
  start_app || return
  button_crop "$work/idle.png"
  windows=$(visible_windows)
  return 0
}

# start_feeder_batch: Ctrl+F, "All Pages From Feeder"; $batch_from is the
# log line the batch's calls come after.
start_feeder_batch() {
  batch_from=$(log_lines)
  keys ctrl+f
}

# run_feeder_batch WHAT: a feeder batch (WHAT names it in the failures) run
# to its end: the empty feeder's NO_DOCS, then the window idle again.
run_feeder_batch() {
  start_feeder_batch
  wait_until "$batch_s" 'called_after "$batch_from" NO_DOCS' || { fail "the $1 did not end"; return 1; }
  wait_idle "$batch_s" || { fail "the window does not return to idle after the $1"; return 1; }
}

# expect_full_batch WHAT: the batch since $batch_from went the way a full
# feeder goes (expect_batch), and no dialog is open after it.
expect_full_batch() {
  expect_batch "$batch_from"
  [ "$(visible_windows)" -eq "$windows" ] || fail "a dialog is open after the $1"
}

# wait_batch_started: the batch's first sane_start succeeded.
wait_batch_started() {
  wait_until "$batch_s" 'called_after "$batch_from" "^sane_start \(page=0, pass=0\) -> SANE_STATUS_GOOD"' ||
    { fail "the batch did not start"; return 1; }
}

# click_stop_while_waiting: once page 1 is being read and the program then
# waits in a SANE call for the device, the user clicks Stop, the button Scan
# turned into, and moves away; the program cancels the job (sane_cancel)
# and its window is idle again.  $stop_at is the log line of the click, and
# $work/after_stop the SANE calls since.
click_stop_while_waiting() {
  wait_until "$batch_s" 'called_after "$batch_from" "^sane_read"' || { fail "no page read"; return 1; }
  step "page 1 is being read"
  wait_until "$batch_s" 'log_quiet' || { fail "the program never waits for the device"; return 1; }
  step "the program waits"
  stop_at=$(log_lines)
  step "click Stop"
  xdo mousemove --sync "$scan_button_x" "$scan_button_y" click 1 mousemove --sync 1000 900
  step "clicked"
  wait_until "$batch_s" 'called_after "$stop_at" "^sane_cancel"' || { fail "no sane_cancel after Stop"; return 1; }
  step "cancelled"
  wait_idle "$batch_s" || { fail "the window does not return to idle after Stop"; return 1; }
  sane_calls "$stop_at" >"$work/after_stop"
  return 0
}

# expect_stopped: the stopped batch did not run on to the empty feeder, and
# no dialog is open after Stop.
expect_stopped() {
  grep -q 'NO_DOCS' "$work/after_stop" && fail "the batch ran to its end: Stop came too late"
  [ "$(visible_windows)" -eq "$windows" ] || fail "a dialog is open after Stop"
}

# expect_job_aborted SECONDS WHERE [REFRESH]: in $trace, the stopped job was
# aborted (within SECONDS) before the device delivered all three pages, and
# every page it handed out was given back (within SECONDS too: the backend
# gives them back by itself after the cancel).  WHERE ends the failure
# messages; the command REFRESH, if given, brings $trace up to date before
# each look.  $job_end is the trace's last line of the job.
expect_job_aborted() {
  local refresh=${3:-:} handed
  wait_until "$1" "$refresh"'; grep "\"op\":\"AbortScanning\"" "$trace" | grep "\"result\":1}" >/dev/null' ||
    { fail "the job was not aborted$2"; return 1; }
  wait_until "$1" "$refresh"'; pages_freed 1 "$(wc -l <"$trace")"' || fail "the cancelled job's pages were not given back"
  $refresh
  job_end=$(wc -l <"$trace")
  handed=$(grep -c '"op":"ReadImageData","pagenum"' "$trace")
  [ "$handed" -lt 3 ] || fail "the device delivered all $handed pages before the abort"
  expect_pages_freed 1 "$job_end"
  return 0
}

# save_stopped_and_new AGAIN: the document, saved as stop.pdf, holds the
# pages of the stopped batch the program had begun (those logged before
# line AGAIN, where the new batch starts; at least one) and the three of
# the new batch.
save_stopped_and_new() {
  local kept
  kept=$(head -n "$1" "$log" | grep -c 'simple-scan.vala:[0-9]*: Page is ')
  [ "$kept" -ge 1 ] || fail "no page kept from the stopped batch"
  save_pdf stop.pdf || return
  [ "$(pdf_pages "$work/out/stop.pdf")" = $((kept + 3)) ] ||
    fail "stop.pdf has $(pdf_pages "$work/out/stop.pdf") pages, expected $kept + 3"
  return 0
}

# common_presets: the simulator's scanner; feeder scans of the front sides
# only (simple-scan's default is both sides, the duplex source), one page a
# sheet; an A6 sheet at 150 dpi keeps pages small; documents are saved as PDF
# in $work/out.
common_presets() {
  preset selected-device "$dev"
  preset page-side front
  preset paper-width 1050
  preset paper-height 1480
  preset photo-dpi 150
  preset text-dpi 150
  preset save-format application/pdf
  preset save-directory "file://$work/out"
}


# log_quiet: the program's log has not grown for half a second.
log_quiet() {
  local n
  n=$(log_lines)
  sleep 0.5
  [ "$(log_lines)" -eq "$n" ]
}
