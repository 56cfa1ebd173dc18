#!/usr/bin/env bash
# End-to-end cases for opening a scanner and its options: the real scanimage
# loads the built backend through SANE's dll loader and the backend loads the
# scan-core simulator.  A network scanner is listed through the catalogue and
# the registry file, written at the backend's fixed paths inside
# tests/tools/sandbox.sh.
#
# usage: scanimage_options.sh CASE BUILD_DIR SIMULATOR_DIR SCENARIO_DIR | --list
set -uo pipefail

cases=(list help sets switches select-info select-info-usb memchk-open-close
       table-default table-colour-flatbed table-feeder-center table-duplex-card table-no-mode
       table-no-size-detect failed-open-select-fails failed-open-unreachable failed-open-caps-fail
       failed-open-caps-impossible impossible-caps-logged)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$2
simdir=$3
scenarios=$4
trace=$work/trace

# The simulator's network scanner, at the loopback address.
register_simulator_scanner
device=$sim_device

# run SCENARIO ARGS...: scanimage against the simulator playing SCENARIO; sets $rc.
run() {
  local scenario=$1
  shift
  rm -f "$trace"
  KELMORA_SIM=$scenarios/$scenario.json KELMORA_SIM_TRACE=$trace \
    "$sane_env" "$build" "$simdir" scanimage "$@" >"$out" 2>"$err"
  rc=$?
}

# expect_trace OP JQ-LIKE-FRAGMENT: a trace line of OP holds the fragment.
expect_trace() {
  grep -F "\"op\":\"$1\"" "$trace" 2>/dev/null | grep -qF -- "$2" || {
    echo "--- trace" >&2; cat "$trace" >&2 2>/dev/null
    fail "no $1 trace line with $2"
  }
}

# Lines every option listing shows, whatever the device.
common_option_lines() {
  expect_line "All options specific to device \`$device':"
  expect_line "        Select the scan mode"
  expect_line "        Sets the resolution of the scanned image."
  expect_line "        Selects the scan source (such as a document-feeder)."
  expect_line "    --brightness -50..50% (in steps of 1) [inactive]"
  expect_line "    --contrast -50..50% (in steps of 1) [inactive]"
  expect_line "        Top-left x position of scan area."
}

case $case_name in
  list)
    run default -L
    expect_rc 0
    expect_line "device \`$device' is a kelmora office KS-100"
    ;;
  table-default)
    run default -d "$device" -A
    expect_rc 0
    common_option_lines
    expect_line "    --mode 24bit Color[Fast]|Black & White|True Gray|Gray[Error Diffusion] [24bit Color[Fast]]"
    expect_line "    --resolution 100|150|200|300|400|600dpi [100]"
    expect_line "    --source FlatBed|Automatic Document Feeder(left aligned)|Automatic Document Feeder(center aligned)|Automatic Document Feeder(left aligned,Duplex)|Automatic Document Feeder(center aligned,Duplex) [Automatic Document Feeder(left aligned)]"
    expect_line "    --MultifeedDetection[=(yes|no)] [no] [advanced]"
    expect_line "    --AutoDocumentSize[=(yes|no)] [no] [advanced]"
    expect_line "    --AutoDeskew[=(yes|no)] [no] [advanced]"
    expect_line "    --SkipBlankPage[=(yes|no)] [no] [advanced]"
    expect_line "    --SkipBlankPageSensitivity 0..100% (in steps of 1) [50] [advanced]"
    # scanimage opens the window to the whole range before it lists, so the
    # width and height show the range maxima, moved to the last step.
    expect_line "    -l 0..215.9mm (in steps of 0.0999908) [0]"
    expect_line "    -x 0..215.9mm (in steps of 0.0999908) [215.88]"
    expect_line "    -y 0..355.6mm (in steps of 0.0999908) [355.567]"
    ;;
  table-colour-flatbed)
    run colour-flatbed -d "$device" -A
    expect_rc 0
    common_option_lines
    expect_line "    --mode 24bit Color[Fast] [24bit Color[Fast]]"
    expect_line "    --resolution 100|200|300|600dpi [100]"
    expect_line "    --source FlatBed [FlatBed]"
    expect_line "    --MultifeedDetection[=(yes|no)] [inactive]"
    expect_line "    --AutoDocumentSize[=(yes|no)] [inactive]"
    expect_line "    --AutoDeskew[=(yes|no)] [inactive]"
    expect_line "    --SkipBlankPage[=(yes|no)] [inactive]"
    expect_line "    --SkipBlankPageSensitivity 0..100% (in steps of 1) [inactive]"
    expect_line "    -x 0..215.9mm (in steps of 0.0999908) [215.88]"
    expect_line "    -y 0..297mm (in steps of 0.0999908) [296.973]"
    ;;
  table-feeder-center)
    # Only the centre-aligned feeder is offered, yet the default source is FlatBed.
    run feeder-center -d "$device" -A
    expect_rc 0
    common_option_lines
    expect_line "    --source Automatic Document Feeder(center aligned) [FlatBed]"
    expect_line "    -x 0..216mm (in steps of 0.0999908) [215.98]"
    ;;
  table-duplex-card)
    run duplex-card -d "$device" -A
    expect_rc 0
    common_option_lines
    expect_line "    --source Automatic Document Feeder(left aligned)|Automatic Document Feeder(center aligned)|Automatic Document Feeder(left aligned,Duplex)|Automatic Document Feeder(center aligned,Duplex)|Card Slot|Card Slot(Duplex) [Automatic Document Feeder(left aligned)]"
    ;;
  table-no-mode)
    run no-mode -d "$device" -A
    expect_rc 0
    common_option_lines
    expect_line "    --mode {no_stringlist} [Black & White]"
    expect_err "rounded value of br-x from 215.9 to 215.88"
    ;;
  table-no-size-detect)
    run no-size-detect -d "$device" -A
    expect_rc 0
    expect_line "    --AutoDocumentSize[=(yes|no)] [inactive]"
    expect_line "    --AutoDeskew[=(yes|no)] [no] [advanced]"
    # Without size detection deskew stands alone.
    run no-size-detect -d "$device" --AutoDeskew=yes -A
    expect_rc 0
    expect_line "    --AutoDeskew[=(yes|no)] [yes] [advanced]"
    expect_line "    --AutoDocumentSize[=(yes|no)] [inactive]"
    ;;
  help)
    run default --help -d "$device"
    expect_rc 0
    expect_line "Options specific to device \`$device':"
    expect_line "    --SkipBlankPageSensitivity 0..100% (in steps of 1) [50] [advanced]"
    ;;
  sets)
    run default -d "$device" --mode "true gray" --source flatbed --resolution 300 -l 10 -t 20 -x 215.9 -y 100 -A
    expect_rc 0
    expect_line "    --mode 24bit Color[Fast]|Black & White|True Gray|Gray[Error Diffusion] [True Gray]"
    expect_line "    --source FlatBed|Automatic Document Feeder(left aligned)|Automatic Document Feeder(center aligned)|Automatic Document Feeder(left aligned,Duplex)|Automatic Document Feeder(center aligned,Duplex) [FlatBed]"
    expect_line "    --resolution 100|150|200|300|400|600dpi [300]"
    # scanimage's -x and -y are width and height: br-x = 10 + 215.9 mm is
    # clamped to the range and put on its last step, 215.88 mm.
    expect_line "    -l 0..215.9mm (in steps of 0.0999908) [9.99908]"
    expect_line "    -t 0..355.6mm (in steps of 0.0999908) [19.9982]"
    expect_line "    -x 0..205.901mm (in steps of 0.0999908) [205.881]"
    expect_line "    -y 0..335.602mm (in steps of 0.0999908) [99.9908]"
    expect_err "rounded value of br-x from 225.899 to 215.88"
    # A resolution off the list is refused.
    run default -d "$device" --resolution 250 -A
    [ "$rc" -ne 0 ] || fail "resolution 250 accepted"
    expect_err "Invalid argument"
    ;;
  switches)
    # On the feeder, deskew and blank-page skipping pull in size detection.
    run default -d "$device" --AutoDeskew=yes --SkipBlankPage=yes --MultifeedDetection=yes -A
    expect_rc 0
    expect_line "    --AutoDeskew[=(yes|no)] [yes] [advanced]"
    expect_line "    --SkipBlankPage[=(yes|no)] [yes] [advanced]"
    expect_line "    --AutoDocumentSize[=(yes|no)] [yes] [advanced]"
    expect_line "    --MultifeedDetection[=(yes|no)] [yes] [advanced]"
    # Switching size detection off takes them back out.
    run default -d "$device" --AutoDeskew=yes --SkipBlankPage=yes --AutoDocumentSize=no -A
    expect_rc 0
    expect_line "    --AutoDeskew[=(yes|no)] [no] [advanced]"
    expect_line "    --SkipBlankPage[=(yes|no)] [no] [advanced]"
    # The flatbed switches them off; size detection stays.
    run default -d "$device" --AutoDeskew=yes --source FlatBed -A
    expect_rc 0
    expect_line "    --AutoDeskew[=(yes|no)] [no] [advanced]"
    expect_line "    --AutoDocumentSize[=(yes|no)] [yes] [advanced]"
    ;;
  select-info)
    run default -d "$device" -A
    expect_rc 0
    expect_trace SelectDevice '"kind":2,"code":3,"name":"net1;dev0","address":"127.0.0.1","vendorId":0,"productId":0'
    expect_trace QueryDeviceCapabilities '"result":0'
    ;;
  select-info-usb)
    # A USB scanner, emulated with umockdev, is selected by its ids alone.
    harness=$build/tests/discovery/usb_harness
    rm -f "$trace"
    KELMORA_SIM=$scenarios/default.json KELMORA_SIM_TRACE=$trace \
      "$sane_env" "$build" "$simdir" "$harness" \
      --device bus=1,port=2,vid=0x3a5c,pid=0x0101,mfg=Kelmora,product=KS-100 \
      -- scanimage -d 'kelmora1:bus1;dev2' -A >"$out" 2>"$err"
    rc=$?
    expect_rc 0
    expect_line "All options specific to device \`kelmora1:bus1;dev2':"
    expect_trace SelectDevice '"kind":1,"code":2,"name":"","address":"","vendorId":14940,"productId":257'
    ;;
  failed-open-*)
    scenario=${case_name#failed-open-}
    # The scanner is listed; only opening it fails.
    run "$scenario" -L
    expect_line "device \`$device' is a kelmora office KS-100"
    zuscan5_memchk=2 run "$scenario" -d "$device" -A
    [ "$rc" -ne 0 ] || fail "open succeeded"
    expect_err "open of device $device failed: Invalid argument"
    expect_no_err "Memory leak"
    expect_no_err "memory leak@"
    # A name that differs only in case is not the scanner.
    zuscan5_memchk=2 run default -d "kelmora1:NET1;dev0" -A
    [ "$rc" -ne 0 ] || fail "open by another letter case succeeded"
    expect_err "Invalid argument"
    expect_no_err "Memory leak"
    ;;
  impossible-caps-logged)
    # The log of the refused open names the first impossible length.
    zuscan5_debuglog=1 run caps-impossible -d "$device" -A
    [ "$rc" -ne 0 ] || fail "open succeeded"
    expect_err "qksdkwrapper_QueryDeviceCapabilities ERROR maxSize.fbWidth -2147483648: outside 0 to 1000000 (unit 1)"
    expect_err "open of device $device failed: Invalid argument"
    ;;
  memchk-open-close)
    zuscan5_memchk=2 run default -d "$device" --mode "Black & White" --source FlatBed -A
    expect_rc 0
    expect_no_err "Memory leak"
    expect_no_err "memory leak@"
    ;;
esac
finish
