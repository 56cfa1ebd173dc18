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
#   rpm   the RPM packages (cpack -G RPM) for Fedora and openSUSE, checked
#         with Debian's rpm and rpmlint: the exact files with their modes and
#         flags, requirements, provides and scriptlets; rpmlint with every
#         finding left justified in a table; then installed into private
#         roots (rpm --root, over an overlay of this system's /usr, so that
#         the scriptlets find a shell), used through SANE's dll loader and
#         erased.  rpm's database and temporary files stay in this namespace.
#
# usage: install_cases.sh CASE BUILD_DIR | --list   (inside tests/tools/sandbox.sh)
set -uo pipefail

cases=(tree)
# The package of a sanitizer build would need the sanitizer runtime on the
# system it is installed on.
plain_build_cases=(deb rpm)
# shellcheck source=../tools/case-lib.sh
source "$(dirname "$0")/../tools/case-lib.sh"
build=$(cd "$2" && pwd -P)
src=$(cd "$(dirname "$0")/../.." && pwd -P)

sane_dir=$(pkg-config --variable=libdir sane-backends)/sane
udev_dir=$(pkg-config --variable=udevdir udev)
[ -n "$udev_dir" ] || udev_dir=/lib/udev
vendor=$(sed -n 's/.*kMakerUsbVendorId *= *0x\([0-9a-fA-F]*\).*/\1/p' "$src/backend/discovery/enumdev.h" | tr A-F a-f)

# The linters' tables of accepted findings, and accepted_findings.
# shellcheck source=lint-tables.sh
source "$(dirname "$0")/lint-tables.sh"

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
    echo "${prefix#/}/share/man/man5/sane-kelmora1.5.gz"
    echo "${prefix#/}/share/doc/libsane-kelmora1/copyright"
    echo "${prefix#/}/share/doc/libsane-kelmora1/changelog.gz"
    if [ -e "$build/netconfig/kelmorascan1config" ]; then
      echo "${prefix#/}/sbin/kelmorascan1config"
      echo "${prefix#/}/share/man/man8/kelmorascan1config.8.gz"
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
    # Man pages, compressed without a name or time in them (gzip -n): no
    # roff warnings, no placeholders left, paths filled in.
    for page in $(cd "$dest" && find . -path '*/man/man*/*' -type f); do
      [[ $page == *.gz ]] || fail "man page not compressed: $page"
      [ "$(od -An -tu4 -j4 -N4 "$dest/$page" | tr -d ' ')" = 0 ] || fail "$page records a time"
      (( $(od -An -tu1 -j3 -N1 "$dest/$page") & 8 )) && fail "$page records a file name"
      zcat "$dest/$page" >"$work/page"
      groff -man -ww -z "$work/page" 2>"$work/groff" || fail "groff failed on $page"
      [ -s "$work/groff" ] && fail "groff warnings on $page: $(cat "$work/groff")"
      grep -q '@[A-Z_]*@' "$work/page" && fail "placeholder left in $page"
    done
    zgrep -qF "$sane_dir/libsane" "$dest/usr/share/man/man5/sane-kelmora1.5.gz" || fail "man page lacks the backend path"
    # The license, as a machine-readable copyright file, and the changelog.
    copyright=$dest/usr/share/doc/libsane-kelmora1/copyright
    head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      || fail "copyright file is not machine-readable: $(head -1 "$copyright")"
    grep -qx 'License: Expat' "$copyright" || fail "copyright file names no MIT (Expat) license"
    [ "$(sed -n '/^ Permission/,$p' "$copyright" | sed 's/^ //; s/^\.$//')" = "$(sed -n '/^Permission/,$p' "$src/LICENSE")" ] \
      || fail "copyright file's license text differs from LICENSE"
    zcat "$dest/usr/share/doc/libsane-kelmora1/changelog.gz" | head -1 | grep -q '^kelmora1 (' \
      || fail "changelog.gz is not the Debian changelog of kelmora1"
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
    # Each package has the copyright file and the changelog in its own
    # documentation folder.
    for p in "$driver" "$sim"; do
      name=$(dpkg-deb -f "$p" Package)
      listing=$(dpkg-deb -c "$p")
      for f in copyright changelog.gz; do
        grep -q " \./usr/share/doc/$name/$f\$" <<<"$listing" || fail "$name has no /usr/share/doc/$name/$f"
      done
    done

    # The packaged binaries are built with the distributions' hardening.
    unpacked=$work/unpacked
    dpkg-deb -x "$driver" "$unpacked"
    bash "$src/scripts/check-hardening.sh" "$unpacked/$sane_dir/libsane-kelmora1.so.1.0.0" \
      "$unpacked/usr/sbin/kelmorascan1config" >"$work/hardening" 2>&1 || fail "not hardened: $(cat "$work/hardening")"

    # lintian, with every finding in its table (lint-tables.sh).
    lint_debian "${lintian_accepted[@]}" -- "$driver" "$sim"

    overlay_system || exit 1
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

  rpm)
    # Debian's rpm keeps its database in $HOME/.rpmdb, rpmlint its cache
    # under $HOME, and other programs their files in $TMPDIR: all go to the
    # scratch folder, so the machine's own rpm state stays as it is.  cpack's
    # rpmbuild has its temporary folder in the build's package folder, and
    # rpm --root in the private root's /var/tmp.  No folder is covered: the
    # project and its build may lie anywhere, /var/tmp included.
    export HOME=$work/home TMPDIR=$work/tmp
    mkdir -p "$HOME" "$TMPDIR"
    pkgs=$work/rpms
    KELMORA_PACKAGE_SIMULATOR=1 cpack -G RPM --config "$build/CPackConfig.cmake" -B "$pkgs" >"$work/log" 2>&1 \
      || fail "cpack -G RPM failed: $(tail -20 "$work/log")"
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
    arch=$(uname -m)
    isa=$(rpm --eval '%{_isa}')
    driver=$pkgs/libsane-kelmora1-$version-1.$arch.rpm
    sim=$pkgs/kelmora1-scancore-simulator-$version-1.$arch.rpm
    if [ ! -e "$driver" ] || [ ! -e "$sim" ]; then
      fail "packages missing: $(ls "$pkgs")"
      finish
    fi

    # same WHAT EXPECTED GOT: one check of a list, failing with the difference.
    same() { [ "$2" = "$3" ] || fail "$1 differ (- expected, + got):
$(diff <(echo "$2") <(echo "$3") | grep '^[<>]' | sed 's/^</-/; s/^>/+/')"; }
    # manifest RPM: mode, owner, path and rpm's flags of every file
    # (c config, n noreplace, d documentation).
    manifest() {
      rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES} %{FILEFLAGS:fflags}\n]' "$1" | sed 's/ *$//'
    }
    # requirements RPM: kind and requirement, rpm's own rpmlib() features
    # left out; a symbol version (libc.so.6(GLIBC_2.34)(64bit)) counts as its
    # library, so the list names libraries, not the symbols of this build.
    requirements() {
      rpm -qp --qf '[%{REQUIREFLAGS:deptype} %{REQUIRENEVRS}\n]' "$1" | grep -v '^rpmlib ' \
        | sed 's/^\(auto [^ (]*\)([^)][^)]*)(64bit)$/\1()(64bit)/' | sort -u
    }

    same "driver package" "libsane-kelmora1 $version 1 $arch" "$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH}' "$driver")"
    same "simulator package" "kelmora1-scancore-simulator $version 1 $arch" "$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH}' "$sim")"
    want=$(cat <<EOT
-rw-r--r-- root:root /etc/sane.d/dll.d/kelmora1 cn
drwxr-xr-x root:root /opt/kelmora
drwxr-xr-x root:root /opt/kelmora/scanner
drwxr-xr-x root:root /opt/kelmora/scanner/kelmora1
drwxr-xr-x root:root /opt/kelmora/scanner/kelmora1/models
-rw-r--r-- root:root /usr/lib/udev/rules.d/60-libsane-kelmora1.rules
lrwxrwxrwx root:root /usr/lib64/sane/libsane-kelmora1.so.1
-rw-r--r-- root:root /usr/lib64/sane/libsane-kelmora1.so.1.0.0
-rwxr-xr-x root:root /usr/sbin/kelmorascan1config
drwxr-xr-x root:root /usr/share/licenses/libsane-kelmora1
-rw-r--r-- root:root /usr/share/licenses/libsane-kelmora1/LICENSE l
-rw-r--r-- root:root /usr/share/man/man5/sane-kelmora1.5.gz d
-rw-r--r-- root:root /usr/share/man/man8/kelmorascan1config.8.gz d
EOT
)
    same "driver files" "$want" "$(manifest "$driver")"
    same "driver file list" "$(echo "$want" | cut -d' ' -f3)" "$(rpm -qlp "$driver")"
    scenarios=$(cd "$src/tests/scenarios" && find . -type f | LC_ALL=C sort \
      | sed 's|^\./|-rw-r--r-- root:root /usr/share/kelmora1/simulator/scenarios/|')
    want=$(cat <<EOT
drwxr-xr-x root:root /opt/kelmora
drwxr-xr-x root:root /opt/kelmora/scanner
drwxr-xr-x root:root /opt/kelmora/scanner/kelmora1
drwxr-xr-x root:root /opt/kelmora/scanner/kelmora1/models
-rw-r--r-- root:root /opt/kelmora/scanner/kelmora1/models/kelmora-simulator.ini
drwxr-xr-x root:root /usr/lib64/kelmora1
drwxr-xr-x root:root /usr/lib64/kelmora1/simulator
lrwxrwxrwx root:root /usr/lib64/kelmora1/simulator/libLxQkScanCoreApi.so.3
-rw-r--r-- root:root /usr/lib64/kelmora1/simulator/libLxQkScanCoreApi.so.3.0.0
drwxr-xr-x root:root /usr/share/kelmora1
drwxr-xr-x root:root /usr/share/kelmora1/simulator
-rw-r--r-- root:root /usr/share/kelmora1/simulator/README.md d
drwxr-xr-x root:root /usr/share/kelmora1/simulator/scenarios
$scenarios
-rw-r--r-- root:root /usr/share/kelmora1/simulator/simulator-catalogue.ini
drwxr-xr-x root:root /usr/share/licenses/kelmora1-scancore-simulator
-rw-r--r-- root:root /usr/share/licenses/kelmora1-scancore-simulator/LICENSE l
EOT
)
    # Both carry the project's license, in the header and as %license.
    for p in "$driver" "$sim"; do
      same "license of $(basename "$p")" MIT "$(rpm -qp --qf '%{LICENSE}' "$p")"
      cmp -s <(rpm2cpio "$p" | cpio -i --quiet --to-stdout '*/LICENSE') "$src/LICENSE" || fail "$(basename "$p"): LICENSE differs"
    done
    same "simulator files" "$want" "$(manifest "$sim")"

    # What the packages need: the libraries the backend and the tool link
    # against, by rpm's own soname requirements (any distribution's package
    # that provides them will do), SANE's dll loader by its soname, and the
    # scriptlets' shell and coreutils.  Nothing names a Debian package.
    want=$(cat <<EOT
auto libavahi-client.so.3()(64bit)
auto libavahi-common.so.3()(64bit)
auto libc.so.6()(64bit)
auto libgcc_s.so.1()(64bit)
auto libstdc++.so.6()(64bit)
auto libusb-1.0.so.0()(64bit)
auto rtld(GNU_HASH)
config config(libsane-kelmora1) = $version-1
manual libsane.so.1()(64bit)
post coreutils
post,interp /bin/sh
postun coreutils
postun,interp /bin/sh
EOT
)
    # The x86-64 program loader has versioned symbols of its own (TLS).
    [ "$arch" = x86_64 ] && want+=$'\nauto ld-linux-x86-64.so.2()(64bit)'
    same "driver requirements" "$(sort <<<"$want")" "$(requirements "$driver")"
    want="auto libc.so.6()(64bit)
auto libgcc_s.so.1()(64bit)
auto libstdc++.so.6()(64bit)
auto rtld(GNU_HASH)
manual libsane-kelmora1 = $version"
    same "simulator requirements" "$(sort <<<"$want")" "$(requirements "$sim")"
    want="config(libsane-kelmora1) = $version-1
libsane-kelmora1 = $version-1
libsane-kelmora1$isa = $version-1
libsane-kelmora1.so.1()(64bit)"
    same "driver provides" "$(sort <<<"$want")" "$(rpm -qp --provides "$driver" | sort)"
    # The simulator never stands in for the maker's library in a dependency.
    want="kelmora1-scancore-simulator = $version-1
kelmora1-scancore-simulator$isa = $version-1"
    same "simulator provides" "$(sort <<<"$want")" "$(rpm -qp --provides "$sim" | sort)"
    # The scriptlets are packaging/rpm/post and postun, run by /bin/sh; there
    # are no others, and the simulator has none.
    same "driver scriptlets" "postinstall scriptlet (using /bin/sh):
postuninstall scriptlet (using /bin/sh):" "$(rpm -qp --scripts "$driver" | grep '^[a-z]* scriptlet (using')"
    for script in post:POSTIN postun:POSTUN; do
      same "%${script%:*} and packaging/rpm/${script%:*}" "$(sed '/^$/d' "$src/packaging/rpm/${script%:*}")" \
        "$(rpm -qp --qf "%{${script#*:}}" "$driver" | sed '/^$/d')"
    done
    same "simulator scriptlets" "" "$(rpm -qp --scripts "$sim")"

    # rpmlint, with every finding in its table (lint-tables.sh).
    lint_rpm "${rpmlint_accepted[@]}" -- "$driver" "$sim"

    # Private roots: an overlay of this system's /usr (its shell and
    # coreutils run the scriptlets, which rpm runs chrooted into the root),
    # the merged-/usr links, and the folders that the filesystem, SANE and
    # udev packages own on Fedora; rpm's database inside.  They live in this
    # namespace's /run, and go with it.
    roots=$(mktemp -d /run/rpm-roots.XXXXXX)
    new_root() {
      root=$roots/$1
      mkdir -p "$root/usr" "$roots/$1-up" "$roots/$1-wk"
      mount -t overlay overlay -o "lowerdir=/usr,upperdir=$roots/$1-up,workdir=$roots/$1-wk" "$root/usr" \
        || { fail "overlay for the root $1"; finish; }
      for d in bin sbin lib lib64; do
        [ -L "/$d" ] || { fail "/$d is not a link into /usr (merged /usr expected)"; finish; }
        ln -s "$(readlink "/$d")" "$root/$d"
      done
      mkdir -p "$root"/{etc/opt,etc/sane.d/dll.d,opt,var/lib,var/tmp,usr/lib64/sane,usr/share/licenses}
      rpmr --initdb || fail "rpm --initdb in the root $1"
    }
    rpmr() { rpm --root "$root" --dbpath /var/lib/rpm "$@"; }
    # rpmr_ok WHAT ARGS...: an rpm transaction in the root that must succeed,
    # with every scriptlet.
    rpmr_ok() {
      local what=$1
      shift
      rpmr "$@" >"$work/rpm.log" 2>&1 || fail "$what failed: $(cat "$work/rpm.log")"
      ! grep -q 'scriptlet failed' "$work/rpm.log" || fail "$what: $(cat "$work/rpm.log")"
    }
    # root_state NAME: the root's paths outside /usr and, in /usr, whatever
    # the overlay holds beyond this system's own folders; rpm's database aside.
    root_state() {
      (cd "$root" && find . -path ./usr -prune -o -path ./var/lib/rpm -prune -o -print)
      (cd "$roots/$1-up" && find . -mindepth 1 | while read -r p; do
         [ -d "$p" ] && [ ! -L "$p" ] && [ -d "/usr/${p#./}" ] || echo "./usr/${p#./}"
       done)
    }

    # A fresh install, used as on Fedora: the scriptlet's tool folder and
    # registry link, the catalogue from the simulator package, one
    # registration with the installed tool, and SANE's dll loader, told of
    # the root's /etc/sane.d (dll.d alone) and /usr/lib64/sane, lists the
    # scanner and scans a duplex feeder batch with the installed backend.
    new_root main
    before=$(root_state main | sort)
    rpmr_ok "rpm -i" --nodeps -i "$driver" "$sim"
    rpmr -q libsane-kelmora1 kelmora1-scancore-simulator >/dev/null || fail "packages not installed"
    rpmr -V --nodeps libsane-kelmora1 kelmora1-scancore-simulator >"$work/verify" 2>&1 || fail "rpm -V: $(cat "$work/verify")"
    [ -d "$root$etc/bin" ] || fail "no tool folder after rpm -i"
    [ "$(readlink "$root$link")" = bin/zusanenetdevice.cfg ] || fail "no registry link after rpm -i: $(ls -l "$root$link" 2>&1)"
    zcat "$root/usr/share/man/man5/sane-kelmora1.5.gz" >"$work/man5"
    grep -qF '/usr/lib64/sane/libsane\-kelmora1.so.1' "$work/man5" && grep -qF '/usr/lib/udev/rules.d/60\-libsane\-kelmora1.rules' "$work/man5" \
      || fail "sane-kelmora1(5) does not name the package's paths"
    cmp -s "$root/usr/lib/udev/rules.d/60-libsane-kelmora1.rules" "$build/packaging/60-libsane-kelmora1.rules" || fail "udev rule differs from the build's"
    # The backend reads its fixed paths, which are the root's here.
    mount --bind "$root/etc/opt/kelmora" /etc/opt/kelmora && mount --bind "$root/opt/kelmora" /opt/kelmora || fail "bind mounts"
    tool=$root/usr/sbin/kelmorascan1config
    "$tool" -a name=office model=SIM-100 ip=127.0.0.1 >"$work/tool" 2>&1 || fail "kelmorascan1config -a failed: $(cat "$work/tool")"
    "$tool" -s:backup >"$work/tool" 2>&1 || fail "kelmorascan1config -s:backup failed: $(cat "$work/tool")"
    in_root_sane() {
      SANE_CONFIG_DIR=$root/etc/sane.d LD_LIBRARY_PATH=$root/usr/lib64/sane:$root/usr/lib64/kelmora1/simulator \
        KELMORA_SIM=$root/usr/share/kelmora1/simulator/scenarios/default.json "$@"
    }
    SANE_DEBUG_DLL=3 in_root_sane scanimage -f '%d|%v|%m|%t%n' -L >"$work/list" 2>"$work/err" || fail "scanimage -L failed: $(tail "$work/err")"
    grep -qx "$sim_device|kelmora|office|SIM-100" "$work/list" || fail "registered scanner not listed: $(cat "$work/list")"
    grep -qF "dlopen()ing \`$root/usr/lib64/sane/libsane-kelmora1.so.1'" "$work/err" || fail "the dll loader did not take the root's backend: $(grep dlopen "$work/err")"
    mkdir "$work/pages"
    (cd "$work/pages" && in_root_sane scanimage -d "$sim_device" --source "Automatic Document Feeder(center aligned,Duplex)" \
      --mode "24bit Color[Fast]" --resolution 100 --format=pnm --batch='page%d.pnm') >"$work/scan" 2>&1 \
      || fail "feeder batch failed: $(tail "$work/scan")"
    [ "$(find "$work/pages" -name 'page*.pnm' | wc -l)" -eq 6 ] || fail "feeder batch: $(ls "$work/pages"), expected 6 frames"
    [ "$(head -c 2 "$work/pages/page1.pnm")" = P6 ] || fail "feeder batch: page1.pnm is not a colour PNM"
    umount /etc/opt/kelmora /opt/kelmora
    # The administrator's own line in the dll.d file; a reinstall (an
    # upgrade to rpm: %postun runs with 1) keeps it and the link.
    echo '# kept by the administrator' >>"$root/etc/sane.d/dll.d/kelmora1"
    rpmr_ok "rpm -U --replacepkgs" --nodeps -U --replacepkgs "$driver"
    [ "$(readlink "$root$link")" = bin/zusanenetdevice.cfg ] || fail "reinstall took the registry link"
    grep -q 'kept by the administrator' "$root/etc/sane.d/dll.d/kelmora1" || fail "reinstall replaced the edited dll.d file"
    # Erase: only the administrator's files stay (registry file, its lock,
    # the saved configuration, the edited dll.d file as .rpmsave); nothing
    # of the root's own went.
    rpmr_ok "rpm -e" -e kelmora1-scancore-simulator libsane-kelmora1
    [ -z "$(rpmr -qa)" ] || fail "rpm -e left packages: $(rpmr -qa)"
    after=$(root_state main | sort)
    want="./etc/opt/kelmora
./etc/opt/kelmora/scanner
./etc/opt/kelmora/scanner/kelmora1
./etc/opt/kelmora/scanner/kelmora1/bin
./etc/opt/kelmora/scanner/kelmora1/bin/backup.zusaneconfig5
./etc/opt/kelmora/scanner/kelmora1/bin/zusanenetdevice.cfg
./etc/opt/kelmora/scanner/kelmora1/bin/zusanenetdevice.cfg.lock
./etc/sane.d/dll.d/kelmora1.rpmsave"
    same "paths left after rpm -e" "$want" "$(comm -13 <(echo "$before") <(echo "$after"))"
    same "paths gone after rpm -e" "" "$(comm -23 <(echo "$before") <(echo "$after"))"
    umount "$root/usr"

    # The administrator's own registry under the backend's name (a file
    # there before the install, the link pointed elsewhere afterwards) is
    # neither replaced nor erased; a file where the scriptlets' folder
    # should be makes them fail, never the transaction.
    for own in file link blocked; do
      new_root "$own"
      case $own in
        file)
          mkdir -p "$root$etc"
          echo 'DEVICE=own , "ABC-100" , Unknown , IP-ADDRESS=127.0.0.9 ' >"$root$link" ;;
        blocked) echo 'not a folder' >"$root/etc/opt/kelmora" ;;
      esac
      rpmr_ok "rpm -i ($own)" --nodeps -i "$driver"
      rpmr -q libsane-kelmora1 >/dev/null || fail "not installed ($own)"
      [ "$own" = link ] && ln -sfn /srv/registry.cfg "$root$link"
      rpmr_ok "rpm -e ($own)" -e libsane-kelmora1
      case $own in
        file) [ ! -L "$root$link" ] && grep -q 'DEVICE=own' "$root$link" || fail "the administrator's file was replaced or erased" ;;
        link) [ "$(readlink "$root$link")" = /srv/registry.cfg ] || fail "rpm -e took the administrator's link" ;;
        blocked) [ "$(cat "$root/etc/opt/kelmora")" = 'not a folder' ] || fail "the blocking file changed" ;;
      esac
      [ -z "$(rpmr -qa)" ] || fail "rpm -e ($own) left packages"
      umount "$root/usr"
    done
    ;;

esac
finish
