#!/usr/bin/env bash
# End-to-end cases: the real scanimage loads the built backend through SANE's
# dll loader.  Runs inside tests/tools/sandbox.sh (private /tmp and
# /usr/local/etc/sane.d).
#
# usage: scanimage_cases.sh CASE BUILD_DIR SCANCORE_OK_DIR SCANCORE_NOFACTORY_DIR | --list
set -uo pipefail

cases=(list version debuglog stamp_needs_env logfile memchk missing_library no_factory no_instance init_fails)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$2
core_ok=$3
core_nofactory=$4

# run SCANCORE_DIR|- ARGS...: scanimage through the dll loader; sets $rc.
run() {
  local core=$1
  shift
  "$sane_env" "$build" "$core" scanimage "$@" >"$out" 2>"$err"
  rc=$?
}

# The entry points' log lines of one "scanimage -L", in order.
listing_lines=(
  "<<< sane_init start >>> "
  "<<< sane_init end >>> "
  "<<< sane_get_devices start >>> "
  "<<< sane_get_devices end >>> "
  "<<< sane_exit start >>> "
  "<<< sane_exit end >>> "
)

# Every one of them appears exactly as a flush-left "kelmora1(N):" line, in order.
expect_listing_log() {
  local file=$1 last=0 text n
  for text in "${listing_lines[@]}"; do
    n=$(awk -v want="$text" -v after="$last" '
          NR > after && match($0, /^kelmora1\([0-9]+\):/) && substr($0, RLENGTH + 1) == want { print NR; exit }' "$file")
    if [ -z "$n" ]; then fail "no flush-left kelmora1 line \"$text\" after line $last"; return; fi
    last=$n
  done
}

stamp_re='^ bugchk\([0-9]+\):compiled at [0-9]{2}:[0-9]{2}:[0-9]{2} in [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}$'

case $case_name in
  list)
    run "$core_ok" -L
    expect_rc 0
    [ ! -s "$err" ] || fail "a silent backend wrote to stderr"
    ;;
  version)
    run "$core_ok" -V
    expect_rc 0
    grep -qE '^scanimage \(sane-backends\) .*; backend version [0-9]+\.[0-9]+\.[0-9]+$' "$out" ||
      fail "no version line"
    ;;
  debuglog)
    zuscan5_debuglog=1 run "$core_ok" -L
    expect_rc 0
    head -1 "$err" | grep -qE "$stamp_re" || fail "stderr does not begin with the build stamp"
    expect_listing_log "$err"
    expect_no_err "DETECT ERROR"
    ;;
  stamp_needs_env)
    # The level from the settings file logs, but without the build stamp.
    printf 'LOG=1\n' >/usr/local/etc/sane.d/kelmora1.ini
    zuscan5_debuglog=3 run "$core_ok" -L
    expect_rc 0
    expect_listing_log "$err"
    expect_no_err "compiled at"
    [ ! -e /tmp/kelmora1.log ] || fail "the settings file's level 1 must win over the variable's 3"
    ;;
  logfile)
    printf '# backend settings\nLOG=3\n' >/usr/local/etc/sane.d/kelmora1.ini
    zuscan5_debuglog=1 run "$core_ok" -L
    expect_rc 0
    [ ! -s "$err" ] || fail "level 3 wrote to stderr"
    [ -f /tmp/kelmora1.log ] || fail "no log file"
    [ "$(stat -c %a /tmp/kelmora1.log)" = 600 ] || fail "log file mode $(stat -c %a /tmp/kelmora1.log)"
    expect_listing_log /tmp/kelmora1.log
    ! grep -q "compiled at" /tmp/kelmora1.log || fail "build stamp without the variable"
    ;;
  memchk)
    # Level 2 of the checker over a whole session: nothing is left behind.
    zuscan5_memchk=2 zuscan5_debuglog=1 run "$core_ok" -L
    expect_rc 0
    expect_err "bugchk_start MEMCHK=2"
    expect_no_err "Memory leak"
    expect_no_err "memory leak@"
    ;;
  missing_library)
    run - -L
    expect_rc 0   # the dll loader drops a backend whose init fails
    expect_err "libLxQkScanCoreApi.so.3: cannot open shared object file"
    zuscan5_debuglog=1 run - -L
    expect_err "qksdkwrapper_Initialize() ERROR 70210002"
    expect_err "<<< sane_init end >>> "
    expect_no_err "<<< sane_get_devices start"
    ;;
  no_factory)
    run "$core_nofactory" -L
    expect_rc 0
    expect_err "undefined symbol: CreateInstance"
    ;;
  no_instance)
    # A factory that returns no object: the library is closed again and
    # sane_init fails, as for a library that cannot be loaded.
    STUB_SCANCORE_NO_INSTANCE=1 zuscan5_debuglog=1 run "$core_ok" -L
    expect_rc 0
    expect_err "qksdkwrapper_Initialize() ERROR 70210002"
    expect_no_err "<<< sane_get_devices start"
    ;;
  init_fails)
    STUB_SCANCORE_INIT=0x1234 zuscan5_debuglog=1 run "$core_ok" -L
    expect_rc 0
    expect_err "qksdkwrapper_Initialize() ERROR 1234"
    expect_no_err "<<< sane_get_devices start"
    ;;
esac
finish
