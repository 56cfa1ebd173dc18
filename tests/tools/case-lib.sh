# shellcheck shell=bash disable=SC2034,SC2154
# Shared by the end-to-end case scripts (sourced, not run).
#
# A script with several cases names them before it sources this file:
#   cases=(one two ...)          cases of every build
#   plain_build_cases=(...)      cases only for builds without a sanitizer
# "SCRIPT --list [SANITIZER]" prints them, one a line: tests/CMakeLists.txt
# registers a test per case from that list, so a case added here runs with
# no CMake change.  In any other call the first argument is the case; it is
# checked against the lists and kept in $case_name.  A script without cases
# sets case_name itself (the name its failure reports carry).
#
# Everything else happens only inside tests/tools/sandbox.sh:
#   work       scratch folder (finish removes it)
#   out, err   the last command's standard output and error, where the
#              helpers below look
#   failures   count of failed checks; fail MESSAGE reports one
#   sane_env   tests/tools/sane-env.sh

if declare -p cases >/dev/null 2>&1; then
  declare -p plain_build_cases >/dev/null 2>&1 || plain_build_cases=()
  if [ "${1:-}" = --list ]; then
    printf '%s\n' "${cases[@]}"
    # A second argument names the sanitizer of the build.
    [ -n "${2:-}" ] || [ "${#plain_build_cases[@]}" -eq 0 ] || printf '%s\n' "${plain_build_cases[@]}"
    exit 0
  fi
  case_name=${1:-}
  if [ -z "$case_name" ] || [[ " ${cases[*]} ${plain_build_cases[*]} " != *" $case_name "* ]]; then
    echo "unknown case '$case_name'; the cases: ${cases[*]} ${plain_build_cases[*]}" >&2
    exit 2
  fi
fi

if [ -z "${KELMORA_IN_SANDBOX:-}" ]; then
  echo "refusing to run outside tests/tools/sandbox.sh" >&2
  exit 2
fi

sane_env=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)/sane-env.sh
work=$(mktemp -d)
out=$work/stdout
err=$work/stderr
failures=0

# show FILE: the start of FILE on standard error.
show() { echo "--- $1" >&2; head -c 4000 "$1" >&2; }

# fail MESSAGE: one failed check, reported with the last command's output.
fail() {
  echo "FAIL [$case_name]: $*" >&2
  if [ -e "$out" ]; then echo "--- stdout" >&2; cat "$out" >&2; fi
  if [ -e "$err" ]; then echo "--- stderr" >&2; head -c 20000 "$err" >&2; fi
  failures=$((failures + 1))
}

# finish: removes the scratch folder and ends the script, with status 1
# after any failed check.
finish() {
  rm -rf "$work" 2>/dev/null
  if [ "$failures" -ne 0 ]; then
    echo "$case_name: $failures failure(s)" >&2
    exit 1
  fi
  echo "$case_name: ok"
  exit 0
}

# Checks of the last command: its exit status in $rc, its output.
expect_rc() { [ "$rc" -eq "$1" ] || fail "exit status $rc, expected $1"; }
expect_err() { grep -qF -- "$1" "$err" || fail "stderr lacks: $1"; }
expect_no_err() { ! grep -qF -- "$1" "$err" || fail "stderr has: $1"; }
# expect_line TEXT: stdout has a line that is exactly TEXT.
expect_line() { grep -qxF -- "$1" "$out" || fail "stdout lacks the line: $1"; }

# scanimage_list [WRAPPER ARGS...]: "scanimage -L" through SANE's dll loader
# with this build's backend ($build) and scan core ($core), started through
# the wrapper if one is given; one "name|vendor|model|type" line per device
# in $out, without the "kelmora1:" the dll loader puts in front of names.
scanimage_list() {
  "$sane_env" "$build" "$core" "$@" scanimage -f '%d|%v|%m|%t%n' -L >"$work/raw" 2>"$err"
  local rc=$?
  sed 's/^kelmora1://' "$work/raw" >"$out"
  [ "$rc" -eq 0 ] || fail "scanimage exit status $rc"
}

# The scanner the scan-core simulator plays (as in tests/support/simscanner.h
# and tests/tools/simscanner.py): one network scanner of a catalogued model
# at the loopback address.  register_simulator_scanner writes its catalogue
# and registry lines at the backend's fixed paths; $sim_device is its name
# through SANE's dll loader.
sim_device='kelmora1:net1;dev0'
register_simulator_scanner() {
  mkdir -p /opt/kelmora/scanner/kelmora1/models /etc/opt/kelmora/scanner/kelmora1
  printf '[Support Model]\n0x0101,1,0,"KS-100"\n' >/opt/kelmora/scanner/kelmora1/models/models.ini
  printf 'DEVICE=office , "KS-100" , Unknown , IP-ADDRESS=127.0.0.1 \n' \
    >/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg
}

# run_in DIR COMMAND...: COMMAND run in DIR (created if need be), its
# standard error in DIR/err, its exit status in $rc.
run_in() {
  local dir=$1
  shift
  mkdir -p "$dir"
  (cd "$dir" && "$@" 2>err)
  rc=$?
}

# loopback_net_conf: SANE configurations in $server, for a saned on the
# loopback address that serves this backend, and in $client, for scanning
# from it through SANE's net backend.
loopback_net_conf() {
  server=$work/server client=$work/client
  mkdir -p "$server" "$client"
  echo kelmora1 >"$server/dll.conf"
  : >"$server/saned.conf"  # loopback is always allowed
  echo net >"$client/dll.conf"
  echo 127.0.0.1 >"$client/net.conf"
}

# start_saned ADDR SECONDS ERRFILE COMMAND...: COMMAND (a saned, with its
# environment in front through env or the like) in the background, its
# standard error appended to ERRFILE, its PID in $saned_pid; returns once
# something listens on ADDR:6566, or fails (status 1) when nothing does
# within SECONDS or the command ends first.
start_saned() {
  local addr=$1 tries=$(($2 * 10)) errfile=$3 _
  shift 3
  "$@" 2>>"$errfile" &
  saned_pid=$!
  for _ in $(seq "$tries"); do
    ss -ltn 2>/dev/null | grep -qF "$addr:6566 " && return 0
    kill -0 "$saned_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# expect_page_files DIR [PAGE:]WIDTHxHEIGHT...: the batch files p1.pnm,
# p2.pnm... in DIR hold the simulator's pages of these sizes, header and
# bytes (tests/frontends/pnm_check.py), and DIR has no more of them.  File n
# is the library's page PAGE where a PAGE is given, its page n otherwise.
pnm_check=$(cd "$(dirname "${BASH_SOURCE[0]}")/../frontends" && pwd -P)/pnm_check.py
expect_page_files() {
  local dir=$1 n=0 want page size
  shift
  for want in "$@"; do
    n=$((n + 1))
    page=$n size=$want
    [[ $want == *:* ]] && page=${want%%:*} size=${want#*:}
    /usr/bin/python3 "$pnm_check" "$dir/p$n.pnm" "$page" "${size%x*}" "${size#*x}" || fail "$(basename "$dir"): page $n"
  done
  local count
  count=$(find "$dir" -name 'p*.pnm' | wc -l)
  [ "$count" -eq "$n" ] || fail "$count pages written in $dir, expected $n"
}

# expect_batch_end DIR N: scanimage's batch in DIR (its messages in DIR/err)
# ended after N pages the way a full feeder ends: the next sane_start
# reported the empty feeder and no sane_read failed.
expect_batch_end() {
  local log=$1/err n=$2 s=s
  [ "$n" -eq 1 ] && s=
  grep -qxF "Batch terminated, $n page$s scanned" "$log" || { fail "$(basename "$1"): batch count, expected $n"; show "$log"; }
  grep -qF 'sane_start: Document feeder out of documents' "$log" || { fail "$(basename "$1"): batch not ended by sane_start"; show "$log"; }
  grep -qF 'sane_read:' "$log" && { fail "$(basename "$1"): a read failed in the batch"; show "$log"; }
  return 0
}

# traced_pages handed|freed TRACE [FROM TO]: the page numbers that the
# scan-core simulator's trace (lines FROM to TO) shows handed out (a
# ReadImageData with a number, with or without pixels, whatever its status)
# or given back (a FreeImageData that succeeded), sorted, on one line.
traced_pages() {
  local pattern
  case $1 in
    handed) pattern='s/.*"op":"ReadImageData","pagenum":\([0-9]*\).*/\1/p' ;;
    freed) pattern='s/.*"op":"FreeImageData","pagenum":\([0-9]*\).*"result":0}$/\1/p' ;;
  esac
  sed -n "${3:-1},${4:-\$}p" "$2" | sed -n "$pattern" | sort -n | tr '\n' ' '
}

# overlay_system: writable overlays, in this namespace, over the system
# folders a package manager touches (/usr, /etc, /var, /opt), so that dpkg
# or apt installs and removes packages the way it would on the machine
# while the machine's own files and package database stay as they were.
# The overlays hide the sandbox's private folders beneath them: empty ones
# are put back.
overlay_system() {
  local ovl=$work/ovl d
  mkdir -p "$ovl" && mount -t tmpfs tmpfs "$ovl"
  for d in /usr /etc /var /opt; do
    mkdir -p "$ovl/up$d" "$ovl/wk$d"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$ovl/up$d,workdir=$ovl/wk$d" "$d" || { fail "overlay on $d"; return 1; }
  done
  for d in /usr/local/etc/sane.d /opt/kelmora /etc/opt/kelmora; do
    mkdir -p "$d" && mount -t tmpfs tmpfs "$d"
  done
}
