#!/usr/bin/env bash
# Screenshots of GNOME Document Scanner (simple-scan) for the user
# documentation, taken with this build's backend and the scan-core
# simulator's network scanner, in the test sandbox and with the session the
# frontend tests drive (tests/tools/simple-scan-lib.sh: Xvfb, a private
# session bus and settings store, keys and pointer through xdotool):
#   docs/images/document-scanner-device.png  the window as it opens, its
#                                            device menu open on the scanner
#   docs/images/document-scanner-batch.png   the window after a three-sheet
#                                            batch from the document feeder
# Each is cropped to the window and reduced to a palette (pngquant, then
# optipng).  Not part of the test suite.
#
# usage: scripts/docs-images.sh [BUILD_DIR]   (root; default BUILD_DIR: build)
# Installs what it uses from Debian's packages when it is missing; the
# machine's own SANE and scanner configuration is never touched.
# The variables the sourced test helpers share (work, window, failures...)
# are set and read on both sides.
# shellcheck source-path=SCRIPTDIR disable=SC2034,SC2154
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
images=$root/docs/images

if [ -z "${KELMORA_IN_SANDBOX:-}" ]; then
  build=$(cd "${1:-$root/build}" && pwd -P)
  for f in backend/libsane-kelmora1.so.1 simulator; do
    [ -e "$build/$f" ] || { echo "docs-images: no $f in $build (build the project first)" >&2; exit 2; }
  done
  packages=(simple-scan sane-utils xvfb xdotool x11-utils dbus dbus-x11 dconf-cli libglib2.0-bin
            imagemagick pngquant optipng)
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    # As in scripts/install-deps.sh: installing dbus must not start the
    # machine's own daemon.
    added_policy=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
      added_policy=1
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    [ -z "$added_policy" ] || rm -f /usr/sbin/policy-rc.d
  fi
  mkdir -p "$images"
  KELMORA_BUILD_DIR=$build exec "$root/tests/tools/sandbox.sh" bash "$0" "$build"
fi

# Inside the sandbox, the way the frontend tests run: each check reports
# through fail, which does not end the script at once.
set +e
case_name=docs-images
# shellcheck source=../tests/tools/case-lib.sh
source "$root/tests/tools/case-lib.sh"
build=$1
core=$build/simulator
register_simulator_scanner
dev=$sim_device
log=$work/simple-scan.log
trace=$work/trace
evidence=$build/Testing/docs-images
rm -rf "$evidence"
# shellcheck source=../tests/tools/simple-scan-lib.sh
source "$root/tests/tools/simple-scan-lib.sh"

# A window larger than the 600 by 400 pixels of a first start, so that the
# pages read in the picture: simple-scan restores its size from its state
# file, at the top-left corner of the screen (there is no window manager).
window_w=880 window_h=500
state_file() {
  mkdir -p "$XDG_CONFIG_HOME/simple-scan"
  printf '[window]\nwidth=%d\nheight=%d\nis-maximized=false\n' "$window_w" "$window_h" \
    >"$XDG_CONFIG_HOME/simple-scan/state"
}

# The device menu's combo box, from the middle of the window's empty page
# (where it shows "Ready to Scan"), at any window size.
device_menu_dx=-24 device_menu_dy=141

# geometry: the window's place and size in X, Y, WIDTH and HEIGHT.
geometry() { eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"; }

# shot NAME: the screen cut to the window (a menu it opens lies inside it),
# reduced to a palette, as docs/images/NAME.
shot() {
  geometry
  import -display "$DISPLAY" -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$work/$1" 2>/dev/null ||
    { fail "no screenshot for $1"; return 1; }
  pngquant --force --speed 1 --quality 70-95 --strip --output "$work/small.png" "$work/$1" ||
    cp "$work/$1" "$work/small.png"
  optipng -quiet -o5 -strip all "$work/small.png"
  cp "$work/small.png" "$images/$1"
  echo "docs-images: $images/$1 ($(stat -c %s "$images/$1") bytes, ${WIDTH}x${HEIGHT})"
}

# open_app: the session with the tests' presets (the simulator's scanner
# selected, A6 sheets at 150 dpi, front sides only, colour) and the larger
# window, the program started and its idle Scan button kept, as open_window
# does for the tests.
open_app() {
  start_session || return
  common_presets
  preset document-type photo
  state_file
  start_app || return
  button_crop "$work/idle.png"
  windows=$(visible_windows)
}

# end_run: ends the session and the run (after a failure, with the evidence
# kept in BUILD_DIR/Testing/docs-images).
end_run() {
  keep_evidence
  stop_session
  finish
}

# The device menu, opened on the simulator's scanner (the pointer on it).
open_app || end_run
geometry
import -display "$DISPLAY" -window root "$work/closed.png" 2>/dev/null
step "open the device menu"
xdo mousemove --sync $((WIDTH / 2 + device_menu_dx)) $((HEIGHT / 2 + device_menu_dy)) click 1 sleep 0.5 mousemove_relative --sync 5 2
wait_until 10 'screen_settled' || fail "the device menu does not settle"
import -display "$DISPLAY" -window root "$work/open.png" 2>/dev/null
same_image "$work/closed.png" "$work/open.png" && fail "the device menu does not open"
[ "$failures" -eq 0 ] && shot document-scanner-device.png
keys Escape
wait_until 10 'screen_settled' || fail "the device menu does not close"

# The feeder's three sheets, "All Pages From Feeder" (Ctrl+F), as the
# frontend tests scan them: the batch must go the way a full feeder goes.
run_feeder_batch batch || end_run
expect_full_batch batch
pages=$(tail -n +"$batch_from" "$log" | grep -c 'simple-scan.vala:[0-9]*: Page is ')
[ "$pages" -eq 3 ] || fail "$pages pages in the window, expected 3"
wait_until 10 'screen_settled' || fail "the window does not settle after the batch"
[ "$failures" -eq 0 ] && shot document-scanner-batch.png
# The document is not saved: the program is ended with the session (Ctrl+Q
# would ask whether to save it first).
end_run
