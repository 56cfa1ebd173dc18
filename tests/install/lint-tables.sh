# shellcheck shell=bash disable=SC2034
# The linters' findings that stay, each with its reason, and the check that
# uses them.  Sourced by install_cases.sh (cpack's packages) and
# scripts/check-packages.sh (the packages of the Debian source package and
# of the RPM recipe): the same packages must meet the same tables.

# accepted_findings LINTER TABLE...: every finding in $findings must match a
# pattern of the table ("PATTERN|reason"), and every pattern a finding: an
# entry the linter no longer reports must leave the table.
accepted_findings() {
  local linter=$1 f i ok
  shift
  local -a table=("$@") seen=()
  for f in "${findings[@]}"; do
    ok=
    for i in "${!table[@]}"; do
      # shellcheck disable=SC2053  # the table holds glob patterns
      if [[ $f == ${table[i]%%|*} ]]; then
        ok=1
        seen[i]=1
      fi
    done
    [ -n "$ok" ] || fail "$linter: $f"
  done
  for i in "${!table[@]}"; do
    [ -n "${seen[i]:-}" ] || fail "$linter no longer reports '${table[i]%%|*}': drop it from the table"
  done
}

# lint_debian TABLE... -- FILE...: lintian at its default level (errors and
# warnings) on the packages, .dsc and .changes FILEs; every finding must be
# in TABLE, and every entry found.
lint_debian() {
  local -a table=()
  while [ "$1" != -- ]; do table+=("$1"); shift; done
  shift
  lintian --allow-root --tag-display-limit 0 "$@" >"$work/lint" 2>&1
  # Anything but a tag line means lintian itself failed.
  grep -qv '^[EWIPNXCO]: ' "$work/lint" && fail "lintian failed: $(cat "$work/lint")"
  mapfile -t findings < <(sed -n 's/^[EW]: \(.*\)$/\1/p' "$work/lint")
  accepted_findings lintian "${table[@]}"
}

# lint_rpm TABLE... -- FILE...: rpmlint on the packages and recipes
# FILEs, as lint_debian.  Man pages are compressed with gzip, as rpm's
# brp-compress leaves them on Fedora and openSUSE (rpmlint's own default is
# bz2); the license is checked against SPDX names, as the configurations of
# Fedora's and openSUSE's rpmlint do (Debian's names no valid license).
lint_rpm() {
  local -a table=()
  local recipes packages
  while [ "$1" != -- ]; do table+=("$1"); shift; done
  shift
  recipes=$(printf '%s\n' "$@" | grep -c '\.spec$')
  packages=$(($# - recipes))
  printf 'CompressExtension = "gz"\nValidLicenses = ["MIT"]\n' >"$work/rpmlint.toml"
  rpmlint -c "$work/rpmlint.toml" "$@" >"$work/lint" 2>&1
  grep -q " $packages packages and $recipes specfiles checked" "$work/lint" \
    || fail "rpmlint did not check the $# files: $(cat "$work/lint")"
  mapfile -t findings < <(sed -n 's/^\([^ :]*\)\.[^.: ]*\(:[0-9]*\)\?: [EW]: \(.*\)$/\1 \3/p' "$work/lint")
  accepted_findings rpmlint "${table[@]}"
}

# lintian, at its default level (errors and warnings).  Every finding
# must be one of these, and each of these must still be found:
#   "PACKAGE: TAG DETAIL" (globs) | why it stays
lintian_accepted=(
  "*: dir-or-file-in-opt \[opt/kelmora/*|the backend reads the maker's model catalogue at this fixed path, which both packages fill"
  "*: bogus-mail-host Maintainer kelmora1@localhost|the project has no mail address yet: whoever publishes the packages sets theirs (CPACK_PACKAGE_CONTACT, debian/control and debian/changelog)"
  "*: bogus-mail-host-in-debian-changelog kelmora1@localhost *|the same address, in the changelog's entry"
)

# rpmlint.  Every finding must be one of these, and each of these must
# still be found:
#   "PACKAGE CHECK DETAIL" (globs) | why it stays
rpmlint_accepted=(
  "* no-signature|packages are signed by whoever publishes them (rpmsign with their key), not by the build"
  "* no-url-tag|the project has no web page to name"
  "* dir-or-file-in-opt /opt/kelmora*|the backend reads the maker's model catalogue at this fixed path, which both packages fill"
  "libsane-kelmora1 outside-libdir-files /usr/s*|rpmlint names the first file outside the library folder (the tool, or the license in /usr/share/licenses); the package is named like SANE's backends (libsane-NAME) and the Debian package; the rule keeps 32- and 64-bit library packages installable side by side, and no 32-bit package is made"
  "libsane-kelmora1 no-manual-page-for-binary kelmorascan1config|kelmorascan1config.8.gz is in the package; rpmlint 2.4 compares programs with man sections, not page names"
  "libsane-kelmora1 dangerous-command-in-%post ln|makes the registry link, only where the name is free"
  "libsane-kelmora1 dangerous-command-in-%postun rm|takes that link away on erase, only while it is still the package's"
)

# lintian's further findings on the Debian source package (.dsc, .changes)
# and its build, beyond those of the packages above.
lintian_source_accepted=(
  "kelmora1 changes: bogus-mail-host Changed-By kelmora1@localhost|the changelog entry's address (see bogus-mail-host above), which the .changes names as Changed-By"
)

# rpmlint's further findings on the RPM recipe (packaging/rpm/kelmora1.spec).
rpmlint_recipe_accepted=(
  "kelmora1 no-buildroot-tag|rpm sets the build root itself since 4.6; Fedora's guidelines leave the tag out"
  "kelmora1 lib-package-without-%mklibname|a Mandriva naming rule; the package is named like SANE's backends (libsane-NAME) and the Debian package"
  "kelmora1 invalid-url Source0: kelmora1-*.tar.gz|the project has no web page to download from: the tarball is scripts/dist.sh's"
  "kelmora1 hardcoded-library-path in %{_prefix}/lib/udev/rules.d|the recipe's own %_udevrulesdir where rpm lacks systemd's macros (Debian's rpm): udev's rules folder is /usr/lib/udev/rules.d on every architecture"
)
