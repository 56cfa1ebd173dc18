#!/usr/bin/env bash
# Installation cases:
#   tree  cmake --install into a staging folder: the exact set of files, the
#         simulator only on request, a man page that renders without
#         warnings, a udev rule for the backend's own USB vendor id, the
#         registry link (and an administrator's own file left alone).
#   deb   the .deb packages (cpack) installed, used and removed with dpkg: on
#         a fresh install a catalogue placed in the package's folder and one
#         kelmorascan1config -a make scanimage -L list the scanner; purge
#         takes the registry link away only while it is still the package's.
#         dpkg changes the system it runs on, so the case runs it in this
#         private mount namespace over writable overlays of /usr, /etc, /var
#         and /opt: the machine's own files and package database stay as
#         they were, while dpkg, its triggers and the dll loader see an
#         ordinary Debian system.  (Cheaper than a debootstrap chroot, and it
#         checks the package against the very system it targets.)
#
# usage: install_cases.sh CASE BUILD_DIR | --list   (inside tests/tools/sandbox.sh)
set -uo pipefail

cases=(tree)
# The package of a sanitizer build would need the sanitizer runtime on the
# system it is installed on.
plain_build_cases=(deb)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$(cd "$2" && pwd -P)
src=$(cd "$(dirname "$0")/../.." && pwd -P)

sane_dir=$(pkg-config --variable=libdir sane-backends)/sane
udev_dir=$(pkg-config --variable=udevdir udev)
[ -n "$udev_dir" ] || udev_dir=/lib/udev
vendor=$(sed -n 's/.*kMakerUsbVendorId *= *0x\([0-9a-fA-F]*\).*/\1/p' "$src/backend/enumdev.h" | tr A-F a-f)

# files_under DIR: the files and links below DIR, relative, sorted.
files_under() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }

etc=/etc/opt/kelmora/scanner/kelmora1
link=$etc/zusanenetdevice.cfg
models=/opt/kelmora/scanner/kelmora1/models

# driver_files PREFIX [tree]: what the driver installs; a plain install also
# makes the registry link, which the package makes in its install script.
driver_files() {
  local prefix=$1
  {
    [ "${2:-}" = tree ] && echo "${link#/}"
    echo "${sane_dir#/}/libsane-kelmora1.so"
    echo "${sane_dir#/}/libsane-kelmora1.so.1"
    echo "${sane_dir#/}/libsane-kelmora1.so.1.0.0"
    echo "etc/sane.d/dll.d/kelmora1"
    echo "${udev_dir#/}/rules.d/60-libsane-kelmora1.rules"
    echo "${prefix#/}/share/man/man5/sane-kelmora1.5"
    if [ -e "$build/netconfig/kelmorascan1config" ]; then
      echo "${prefix#/}/sbin/kelmorascan1config"
      echo "${prefix#/}/share/man/man8/kelmorascan1config.8"
    fi
  } | sort
}

case $case_name in
  tree)
    dest=$work/dest
    DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/log" 2>&1 || fail "cmake --install failed: $(cat "$work/log")"
    want=$(driver_files /usr tree)
    got=$(files_under "$dest")
    [ "$want" = "$got" ] || fail "installed files differ; expected:
$want
got:
$got"
    # The backend's registry name links to the tool's file in the tool's
    # folder; the catalogue folder is there for the maker's files.
    [ "$(readlink "$dest$link")" = bin/zusanenetdevice.cfg ] || fail "registry link wrong: $(ls -l "$dest$link")"
    [ -d "$dest$etc/bin" ] || fail "no tool folder"
    [ -d "$dest$models" ] || fail "no catalogue folder"
    # An administrator's own file under that name stays as it is.
    rm "$dest$link" && echo own >"$dest$link"
    DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/log" 2>&1 || fail "second cmake --install failed"
    [ ! -L "$dest$link" ] && [ "$(cat "$dest$link")" = own ] || fail "install replaced the administrator's file"
    # The dll.d line names the backend, and nothing else.
    [ "$(cat "$dest/etc/sane.d/dll.d/kelmora1")" = kelmora1 ] || fail "dll.d line wrong"
    [ "$(readlink "$dest/$sane_dir/libsane-kelmora1.so.1")" = libsane-kelmora1.so.1.0.0 ] || fail "soname link wrong"
    readelf -d "$dest/$sane_dir/libsane-kelmora1.so.1.0.0" | grep -q 'SONAME.*\[libsane-kelmora1\.so\.1\]' || fail "soname is not libsane-kelmora1.so.1"
    # udev: the maker's vendor id, marked the way SANE's own rules mark
    # scanners, and sorted before the rule that hands out seat access.
    rule=$dest/$udev_dir/rules.d/60-libsane-kelmora1.rules
    grep -qx "ATTR{idVendor}==\"$vendor\", ENV{libsane_matched}=\"yes\"" "$rule" || fail "udev rule lacks vendor $vendor"
    [[ "60-libsane-kelmora1.rules" < "70-uaccess.rules" ]] || fail "udev rule sorts after 70-uaccess.rules"
    grep -q '@' "$rule" && fail "udev rule has an unreplaced placeholder"
    # Man pages: no roff warnings, no placeholders left, paths filled in.
    for page in $(cd "$dest" && find . -path '*/man/man*/*' -type f); do
      groff -man -ww -z "$dest/$page" 2>"$work/groff" || fail "groff failed on $page"
      [ -s "$work/groff" ] && fail "groff warnings on $page: $(cat "$work/groff")"
      grep -q '@[A-Z_]*@' "$dest/$page" && fail "placeholder left in $page"
    done
    grep -qF "$sane_dir/libsane" "$dest/usr/share/man/man5/sane-kelmora1.5" || fail "man page lacks the backend path"
    # The simulator comes only when asked for.
    if [ -e "$build/simulator/libLxQkScanCoreApi.so.3" ]; then
      sim=$work/sim
      DESTDIR=$sim cmake --install "$build" --prefix /usr --component simulator >"$work/log" 2>&1 || fail "simulator install failed"
      [ -e "$sim/usr/lib/kelmora1/simulator/libLxQkScanCoreApi.so.3" ] || fail "simulator not in its private folder: $(files_under "$sim")"
      [ -e "$sim/opt/kelmora/scanner/kelmora1/models/kelmora-simulator.ini" ] || fail "no demonstration catalogue"
      ! files_under "$sim" | grep -q "^${sane_dir#/}\|^usr/lib/x86_64\|^usr/lib/aarch64" || fail "simulator in a system library folder"
    fi
    ;;

  deb)
    pkgs=$work/pkgs
    KELMORA_PACKAGE_SIMULATOR=1 cpack --config "$build/CPackConfig.cmake" -B "$pkgs" >"$work/log" 2>&1 || { fail "cpack failed"; cat "$work/log" >&2; }
    driver=$(ls "$pkgs"/libsane-kelmora1_*.deb 2>/dev/null)
    sim=$(ls "$pkgs"/kelmora1-scancore-simulator_*.deb 2>/dev/null)
    if [ -z "$driver" ] || [ -z "$sim" ]; then
      fail "packages missing: $(ls "$pkgs")"
      exit 1
    fi
    # The package's file list must match a plain install.
    got=$(dpkg-deb -c "$driver" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)
    want=$(driver_files /usr)
    [ "$want" = "$got" ] || fail "package files differ; expected:
$want
got:
$got"
    dpkg-deb -I "$driver" conffiles | grep -qx /etc/sane.d/dll.d/kelmora1 || fail "dll.d line is not a conffile"

    # Writable overlays over the system folders dpkg touches.
    ovl=$work/ovl
    mkdir -p "$ovl" && mount -t tmpfs tmpfs "$ovl"
    for d in /usr /etc /var /opt; do
      mkdir -p "$ovl/up$d" "$ovl/wk$d"
      mount -t overlay overlay -o "lowerdir=$d,upperdir=$ovl/up$d,workdir=$ovl/wk$d" "$d" || { fail "overlay on $d"; exit 1; }
    done
    # The overlays hide the sandbox's private folders beneath them: put
    # empty ones back.
    for d in /usr/local/etc/sane.d /opt/kelmora /etc/opt/kelmora; do
      mkdir -p "$d" && mount -t tmpfs tmpfs "$d"
    done
    before=$work/before
    (find /usr /etc /opt /lib/udev -xdev 2>/dev/null; find /usr/local/etc/sane.d /opt/kelmora /etc/opt/kelmora) | sort >"$before"

    export DEBIAN_FRONTEND=noninteractive
    dpkg -i "$driver" "$sim" >"$work/dpkg" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg")"
    [ "$(dpkg-query -W -f='${Status}' libsane-kelmora1)" = "install ok installed" ] || fail "driver not installed"
    [ "$(dpkg-query -W -f='${Status}' kelmora1-scancore-simulator)" = "install ok installed" ] || fail "simulator not installed"
    [ -e "$sane_dir/libsane-kelmora1.so.1" ] || fail "backend not in $sane_dir"

    # A fresh install: the tool's folder, the registry link and the
    # catalogue folder are there.
    [ -d "$etc/bin" ] || fail "no tool folder after dpkg -i"
    [ "$(readlink "$link")" = bin/zusanenetdevice.cfg ] || fail "no registry link after dpkg -i: $(ls -l "$link" 2>&1)"
    [ -d "$models" ] && dpkg -S "$models" >/dev/null 2>&1 || fail "catalogue folder not the package's"

    # The installed backend, found by the dll loader through dll.d alone
    # (SANE's own dll.conf emptied, in the overlay), with the simulator's
    # private folder on the library path: a catalogue placed in the
    # package's folder and one registration with the installed tool, and
    # scanimage lists the scanner.
    cp /etc/sane.d/dll.conf "$work/dll.conf.orig"
    : >/etc/sane.d/dll.conf
    printf '[Support Model]\n0x0101,1,0,"ABC-100",0,0\n' >"$models/office.ini"
    /usr/sbin/kelmorascan1config -a name=office model=ABC-100 ip=127.0.0.1 >"$work/tool" 2>&1 || fail "kelmorascan1config -a failed: $(cat "$work/tool")"
    [ -s "$work/tool" ] && fail "kelmorascan1config -a printed: $(cat "$work/tool")"
    SANE_CONFIG_DIR=/etc/sane.d LD_LIBRARY_PATH=/usr/lib/kelmora1/simulator \
      scanimage -f '%d|%v|%m|%t%n' -L >"$work/list" 2>"$work/err" || fail "scanimage -L failed: $(cat "$work/err")"
    grep -qx 'kelmora1:net1;dev0|kelmora|office|ABC-100' "$work/list" || fail "registered scanner not listed: $(cat "$work/list")"
    rm -f "$models/office.ini"
    cp "$work/dll.conf.orig" /etc/sane.d/dll.conf

    # Remove: everything but the conffile, the registry file and its link
    # goes; purge takes them too.
    dpkg -r kelmora1-scancore-simulator libsane-kelmora1 >"$work/dpkg" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg")"
    [ -e "$sane_dir/libsane-kelmora1.so.1" ] && fail "backend left after dpkg -r"
    [ -e /etc/sane.d/dll.d/kelmora1 ] || fail "conffile removed by dpkg -r (only purge may)"
    [ -L "$link" ] && [ -s "$etc/bin/zusanenetdevice.cfg" ] || fail "dpkg -r took the registry or its link"
    dpkg -P libsane-kelmora1 kelmora1-scancore-simulator >"$work/dpkg" 2>&1 || fail "dpkg -P failed: $(cat "$work/dpkg")"
    [ -e "$link" ] || [ -L "$link" ] && fail "registry link left after purge"
    dpkg-query -W libsane-kelmora1 >/dev/null 2>&1 && fail "driver still known to dpkg"
    dpkg --audit >"$work/audit" 2>&1; [ -s "$work/audit" ] && fail "dpkg --audit: $(cat "$work/audit")"
    after=$work/after
    (find /usr /etc /opt /lib/udev -xdev 2>/dev/null; find /usr/local/etc/sane.d /opt/kelmora /etc/opt/kelmora) | sort >"$after"
    # Triggers may refresh caches (man-db, ld.so.cache); nothing of ours may stay.
    leftovers=$(comm -13 "$before" "$after" | grep -i 'kelmora' || true)
    [ -z "$leftovers" ] || fail "left after purge: $leftovers"

    # The administrator's own registry under the backend's name: a file put
    # there before the install, or the link pointed elsewhere afterwards,
    # is neither replaced nor purged.
    for own in file link; do
      mkdir -p "$etc"
      [ "$own" = file ] && echo 'DEVICE=own , "ABC-100" , Unknown , IP-ADDRESS=127.0.0.9 ' >"$link"
      dpkg -i "$driver" >"$work/dpkg" 2>&1 || fail "dpkg -i ($own) failed: $(cat "$work/dpkg")"
      if [ "$own" = file ]; then
        [ ! -L "$link" ] && grep -q 'DEVICE=own' "$link" || fail "dpkg -i replaced the administrator's file"
      else
        ln -sfn /srv/registry.cfg "$link"
      fi
      dpkg -P libsane-kelmora1 >"$work/dpkg" 2>&1 || fail "dpkg -P ($own) failed: $(cat "$work/dpkg")"
      if [ "$own" = file ]; then
        [ ! -L "$link" ] && grep -q 'DEVICE=own' "$link" || fail "purge took the administrator's file"
      else
        [ "$(readlink "$link")" = /srv/registry.cfg ] || fail "purge took the administrator's link"
      fi
      rm -f "$link"
    done
    ;;

esac
finish
