#!/usr/bin/env bash
# Makes the release tarball kelmora1-VERSION.tar.gz of a commit (default
# HEAD) and its checksum file kelmora1-VERSION.tar.gz.sha256, in OUT_DIR
# (default dist/).  The version is the project's (CMakeLists.txt, project()).
#
# The tarball is `git archive` of the committed tree, so uncommitted changes
# are not in it; git fills packaging/source-date-epoch with the commit's
# time (.gitattributes: export-subst), which a build without .git takes as
# its SOURCE_DATE_EPOCH.  Every member has that time, root as owner and
# git's modes, and gzip records no name and no time: two runs on one commit
# give the same bytes.
#
# usage: dist.sh [--rev COMMIT] [OUT_DIR]
# Prints the tarball's path.
set -euo pipefail
cd "$(dirname "$0")/.."

rev=HEAD
out=dist
while [ $# -gt 0 ]; do
  case $1 in
    --rev) rev=$2; shift 2 ;;
    -*) echo "usage: $0 [--rev COMMIT] [OUT_DIR]" >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done

version=$(git show "$rev:CMakeLists.txt" | sed -n 's/^project(kelmora1 VERSION \([0-9][0-9.]*\)[ )].*/\1/p')
[ -n "$version" ] || { echo "dist.sh: no project(kelmora1 VERSION ...) in CMakeLists.txt at $rev" >&2; exit 1; }
if [ "$rev" = HEAD ] && ! git diff --quiet HEAD --; then
  echo "dist.sh: uncommitted changes are left out of the tarball" >&2
fi

name=kelmora1-$version
mkdir -p "$out"
tarball=$out/$name.tar.gz
git archive --format=tar --prefix="$name/" "$rev" | gzip -9 -n >"$tarball.tmp"
mv "$tarball.tmp" "$tarball"
(cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
echo "$tarball"
