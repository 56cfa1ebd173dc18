#!/usr/bin/env bash
# The distributions' own builds, from the release tarball, against cpack's
# packages of a build folder:
#   tarball  scripts/dist.sh twice: the same bytes, and its checksum file
#   deb      the Debian source and binary packages, dpkg-buildpackage -us -uc
#            in the unpacked tarball (no .git), the unit tests run by
#            dh_auto_test (deb-nocheck: DEB_BUILD_OPTIONS=nocheck and the
#            nocheck profile); lintian on the .dsc, the .changes and the
#            packages, every finding in its table; the packages against
#            cpack's: the same packages, files (modes, owners, link
#            targets), maintainer scripts, conffiles, descriptions and
#            dependencies
#   rpm      rpmbuild -ta on the tarball, with %check (packaging/rpm/kelmora1.spec;
#            rpm-nocheck: --without check, the unit tests neither built nor run);
#            rpmlint on the RPM recipe and the packages with the table of
#            install.rpm; the packages against cpack -G RPM's: files with
#            their modes and flags, scriptlets, requirements, provides,
#            summaries, descriptions, license
#   autopkgtest  debian/tests on the Debian packages (scripts/run-autopkgtest.sh)
#   cross-ARCH   the Debian packages cross-built, dpkg-buildpackage -a ARCH
#            -Pcross,nocheck, against cpack's
#
# usage: check-packages.sh BUILD_DIR [STEP...]   (root; steps: deb
# deb-nocheck rpm rpm-nocheck autopkgtest cross-ARCH; default deb rpm
# autopkgtest)
# BUILD_DIR is a configured and built build of the packages' architecture
# (scripts/run-tests.sh's "build", or "build-arm64" for cross-arm64); its
# packages are made here with cpack.  KELMORA_PACKAGES_KEEP=1
# keeps the scratch folder.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
src=$(pwd -P)
build=$(cd "$1" && pwd -P)
shift
steps=("$@")
[ "${#steps[@]}" -gt 0 ] || steps=(deb rpm autopkgtest)
jobs=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/kelmora-packages.XXXXXX")
if [ -n "${KELMORA_PACKAGES_KEEP:-}" ]; then
  echo "scratch folder: $work"
else
  trap 'rm -rf "$work"' EXIT
fi
# rpm keeps its database, and rpmlint its cache, under $HOME.
export HOME=$work/home
mkdir -p "$HOME"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# same WHAT EXPECTED GOT: one comparison, failing with the difference.
same() { [ "$2" = "$3" ] || fail "$1 differ (- cpack's, + this build's):
$(diff <(echo "$2") <(echo "$3") | grep '^[<>]' | sed 's/^</-/; s/^>/+/')"; }
# timed NAME COMMAND...: runs COMMAND, its output in $work/NAME.log, and
# prints how long it took.
timed() {
  local name=$1 start rc
  shift
  start=$(date +%s)
  "$@" >"$work/$name.log" 2>&1
  rc=$?
  echo "$name: $(($(date +%s) - start)) s"
  [ "$rc" -eq 0 ] || { fail "$name failed:"; tail -40 "$work/$name.log" >&2; }
  return "$rc"
}
# shellcheck source=../tests/install/lint-tables.sh
source tests/install/lint-tables.sh

echo "=== tarball"
tarball=$(bash scripts/dist.sh "$work/dist-a" 2>/dev/null)
bash scripts/dist.sh "$work/dist-b" >/dev/null 2>&1
name=$(basename "$tarball" .tar.gz)
cmp -s "$tarball" "$work/dist-b/$name.tar.gz" || fail "two runs of dist.sh made different tarballs"
(cd "$work/dist-a" && sha256sum --quiet -c "$name.tar.gz.sha256") || fail "the checksum file does not match"
version=${name#kelmora1-}
tar -xzf "$tarball" -C "$work"
tree=$work/$name
[ ! -e "$tree/.git" ] || fail "the tarball has .git"
grep -qx '[0-9][0-9]*' "$tree/packaging/source-date-epoch" || fail "source-date-epoch not filled: $(cat "$tree/packaging/source-date-epoch")"
echo "$name.tar.gz $(cut -c1-16 "$tarball.sha256")"

# cpack's packages of the build folder, both formats, the simulator's too.
mkdir -p "$work/cpack"
(cd "$work/cpack" && KELMORA_PACKAGE_SIMULATOR=1 cpack --config "$build/CPackConfig.cmake" &&
   KELMORA_PACKAGE_SIMULATOR=1 cpack -G RPM --config "$build/CPackConfig.cmake") \
  >"$work/cpack.log" 2>&1 || { fail "cpack failed"; tail -20 "$work/cpack.log" >&2; }

# deb_files DEB: mode, owner and path of every member, with link targets,
# sorted by path.
deb_files() { dpkg-deb -c "$1" | awk '$6 != "./" { $3 = $4 = $5 = ""; print }' | tr -s ' ' | sort -k3; }
# deb_control DEB MEMBER: a member of the control archive ("" if none),
# without blank lines (debhelper leaves one where #DEBHELPER# stood).
deb_control() { dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2" 2>/dev/null | sed '/^$/d'; }
# deb_depends DEB: its Depends, one a line, sorted.
deb_depends() { dpkg-deb -f "$1" Depends | sed 's/, /\n/g' | sort; }

# check_deb [nocheck]: with nocheck, the build option and profile that
# leave the unit tests out.
check_deb() {
  echo "=== Debian source and binary packages ${1:-}"
  local deb=$work/deb options="parallel=$jobs" profile=()
  [ "${1:-}" = nocheck ] && options+=" nocheck" profile=(-Pnocheck)
  mkdir -p "$deb"
  cp -a "$tree" "$deb/"
  timed dpkg-buildpackage env -C "$deb/$name" DEB_BUILD_OPTIONS="$options" \
    dpkg-buildpackage -us -uc "${profile[@]}" || return
  if [ -z "${1:-}" ]; then
    grep -q '100% tests passed' "$work/dpkg-buildpackage.log" || fail "dh_auto_test ran no tests"
    echo "dh_auto_test: $(grep -o '[0-9]*% tests passed.*' "$work/dpkg-buildpackage.log")"
  fi
  # The .changes names the .dsc and every package: lintian checks them all.
  lint_debian "${lintian_accepted[@]}" "${lintian_source_accepted[@]}" -- "$deb"/kelmora1_"${version}"_*.changes

  compare_debs "$deb"
}

# compare_debs DIR: the two packages in DIR against cpack's.
compare_debs() {
  local p ours theirs member field
  for p in libsane-kelmora1 kelmora1-scancore-simulator; do
    ours=$(ls "$1/${p}_${version}"_*.deb)
    theirs=$(ls "$work/cpack/${p}_${version}"_*.deb)
    same "$p: files" "$(deb_files "$theirs")" "$(deb_files "$ours")"
    for member in preinst postinst prerm postrm conffiles triggers shlibs; do
      same "$p: $member" "$(deb_control "$theirs" "$member")" "$(deb_control "$ours" "$member")"
    done
    for field in Package Version Architecture Section Description; do
      same "$p: $field" "$(dpkg-deb -f "$theirs" "$field")" "$(dpkg-deb -f "$ours" "$field")"
    done
    same "$p: Depends" "$(deb_depends "$theirs")" "$(deb_depends "$ours")"
  done
  # No other packages than these two, besides their debug symbols.
  same "binary packages" "kelmora1-scancore-simulator
libsane-kelmora1" "$(cd "$1" && ls ./*.deb | sed 's|^\./||; s|_.*||' | grep -v -- '-dbgsym$' | sort)"
}

# check_cross ARCH: the Debian packages cross-built for ARCH, without the
# tests, against cpack's of the build folder (a cross build for ARCH).
check_cross() {
  echo "=== Debian packages cross-built for $1"
  local dir=$work/cross-$1
  mkdir -p "$dir"
  cp -a "$tree" "$dir/"
  timed "dpkg-buildpackage-$1" env -C "$dir/$name" DEB_BUILD_OPTIONS="parallel=$jobs nocheck" \
    dpkg-buildpackage -us -uc -b -a "$1" -Pcross,nocheck || return
  compare_debs "$dir"
}

# check_rpm [--without check]: rpmbuild's options.
check_rpm() {
  echo "=== RPM packages from the RPM recipe $*"
  local top=$work/rpmbuild
  mkdir -p "$top"
  # Debian's rpm has no database of what is installed, and the build
  # dependencies are Fedora's package names: --nodeps.  The packager is
  # set as COPR and OBS set it: the maintainers of debian/control.
  local packager
  packager=$(sed -n 's/^Maintainer: //p' debian/control)
  timed rpmbuild rpmbuild -ta --nodeps --define "_topdir $top" --define "packager $packager" \
    --define "_smp_mflags -j$jobs" "$@" "$tarball" || return
  if [ $# -eq 0 ]; then
    grep -q '100% tests passed' "$work/rpmbuild.log" || fail "%check ran no tests"
    echo "%check: $(grep -o '[0-9]*% tests passed.*' "$work/rpmbuild.log")"
  fi
  local arch p ours theirs q
  arch=$(uname -m)
  lint_rpm "${rpmlint_accepted[@]}" "${rpmlint_recipe_accepted[@]}" -- "$src/packaging/rpm/kelmora1.spec" \
    "$top/RPMS/$arch/libsane-kelmora1-$version-1.$arch.rpm" \
    "$top/RPMS/$arch/kelmora1-scancore-simulator-$version-1.$arch.rpm"
  for p in libsane-kelmora1 kelmora1-scancore-simulator; do
    ours=$top/RPMS/$arch/$p-$version-1.$arch.rpm
    theirs=$work/cpack/$p-$version-1.$arch.rpm
    for q in '%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{LICENSE}' '%{SUMMARY}' '%{DESCRIPTION}' \
             '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES} %{FILEFLAGS:fflags} %{FILELINKTOS}\n]' \
             '%{POSTIN}' '%{POSTUN}' '%{PREIN}' '%{PREUN}' '[%{REQUIREFLAGS:deptype} %{REQUIRENEVRS}\n]' \
             '[%{PROVIDENEVRS}\n]'; do
      same "$p: rpm -q --qf '$q'" "$(rpm -qp --qf "$q" "$theirs" | grep -v 'rpmlib(' | sed '/^$/d' | sort)" \
        "$(rpm -qp --qf "$q" "$ours" | grep -v 'rpmlib(' | sed '/^$/d' | sort)"
    done
  done
}

check_autopkgtest() {
  echo "=== autopkgtest"
  local debs
  mapfile -t debs < <(ls "$work"/deb/libsane-kelmora1_"$version"_*.deb "$work"/deb/kelmora1-scancore-simulator_"$version"_*.deb)
  [ "${#debs[@]}" -eq 2 ] || { fail "autopkgtest: the Debian packages are not built"; return; }
  timed autopkgtest bash scripts/run-autopkgtest.sh "$work/deb/$name" "${debs[@]}"
  sed -n '/^scan-simulator /p' "$work/autopkgtest.log"
}

for step in "${steps[@]}"; do
  case $step in
    deb) check_deb ;;
    deb-nocheck) check_deb nocheck ;;
    rpm) check_rpm ;;
    rpm-nocheck) check_rpm --without check ;;
    autopkgtest) check_autopkgtest ;;
    cross-*) check_cross "${step#cross-}" ;;
    *) echo "unknown step $step (deb, deb-nocheck, rpm, rpm-nocheck, autopkgtest, cross-ARCH)" >&2; exit 2 ;;
  esac
done

if [ "$failures" -ne 0 ]; then
  echo "check-packages: $failures failure(s)" >&2
  exit 1
fi
echo "check-packages: ok"
