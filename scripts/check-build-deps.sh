#!/usr/bin/env bash
# Proves debian/control's Build-Depends complete: the source package of the
# committed HEAD (from scripts/dist.sh's tarball) is built in a clean
# Debian 12 build root made from Debian's archive, into which nothing but
# the declared build dependencies is installed.
#
#   1. mmdebstrap --variant=buildd bookworm: the Essential packages, apt
#      and build-essential, as sbuild's and pbuilder's roots hold
#   2. apt-get build-dep on the .dsc, inside the root (with --arch arm64:
#      the arm64 architecture added, crossbuild-essential-arm64, and the
#      build dependencies for the host arm64 with the profiles cross,nocheck)
#   3. dpkg-buildpackage -us -uc (-a arm64 -Pcross,nocheck) inside the root,
#      as root: the unit tests run in private mount and network namespaces
#      (tests/tools/sandbox.sh)
#
# usage: check-build-deps.sh [--arch arm64] [--mirror URL] [--tree DIR] [--keep]
# --tree DIR: the source tree DIR (an unpacked tarball) instead of HEAD's.
# Needs root, mmdebstrap and the network path to the mirror (default: the
# first Debian mirror in this machine's apt sources).  Takes a few minutes;
# the root is made afresh each run, in a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=
mirror=
keep=
tree=
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --mirror) mirror=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --tree) tree=$(cd "$2" && pwd -P); shift 2 ;;
    *) echo "usage: $0 [--arch arm64] [--mirror URL] [--tree DIR] [--keep]" >&2; exit 2 ;;
  esac
done
if [ -z "$mirror" ]; then
  mirror=$( (grep -hoE 'https?://[^ ]*/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
              /etc/apt/sources.list.d/*.sources 2>/dev/null || true) | head -1 | tr -d ' ')
fi
[ -n "$mirror" ] || { echo "no Debian mirror in the apt sources: give --mirror URL" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelmora-buildroot.XXXXXX")
root=$scratch/root
cleanup() {
  umount -R "$root" 2>/dev/null || true
  if [ -n "$keep" ]; then echo "build root kept in $root"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
step() { echo "=== $1 ($(date -u +%T))"; }

step "source package"
if [ -n "$tree" ]; then
  name=$(basename "$tree")
  cp -a "$tree" "$scratch/"
else
  tarball=$(bash scripts/dist.sh "$scratch" 2>/dev/null)
  name=$(basename "$tarball" .tar.gz)
  tar -xzf "$tarball" -C "$scratch"
fi
(cd "$scratch" && dpkg-source -b "$name" >/dev/null)
dsc=$(cd "$scratch" && ls kelmora1_*.dsc)

step "build root: mmdebstrap --variant=buildd bookworm $mirror"
start=$(date +%s)
mmdebstrap --variant=buildd --quiet bookworm "$root" "deb $mirror bookworm main" "deb $mirror bookworm-updates main"
echo "made in $(($(date +%s) - start)) s: $(chroot "$root" dpkg-query -W | wc -l) packages"

mkdir -p "$root/build"
cp "$scratch/$dsc" "$scratch"/kelmora1_*.tar.* "$root/build/"
# The root is a mount point of its own, as sbuild's and pbuilder's are:
# the tests' private mount namespaces need one.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
# Unmounting them at the end must not reach the machine's own.
mount --make-rslave "$root/sys"
mount --make-rslave "$root/dev"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }

build_args=(-us -uc)
dep_args=()
# mmdebstrap leaves the root without package lists.
[ -z "$arch" ] || in_root dpkg --add-architecture "$arch"
in_root apt-get update -q >"$scratch/update.log"
if [ -n "$arch" ]; then
  in_root apt-get install -y -q --no-install-recommends "crossbuild-essential-$arch" >"$scratch/cross-tools.log"
  dep_args=(--host-architecture "$arch" -P "cross,nocheck")
  build_args+=(-a "$arch" "-Pcross,nocheck")
fi

step "apt-get build-dep ./$dsc ${dep_args[*]}"
before=$(in_root dpkg-query -W -f '${Package}\n' | sort)
in_root sh -c "cd /build && apt-get build-dep -y -q --no-install-recommends ${dep_args[*]} ./$dsc" >"$scratch/build-dep.log"
echo "installed: $(comm -13 <(echo "$before") <(in_root dpkg-query -W -f '${Package}\n' | sort) | tr '\n' ' ')"

step "dpkg-buildpackage ${build_args[*]}"
start=$(date +%s)
if in_root sh -c "cd /build && dpkg-source -x $dsc src >/dev/null && cd src &&
                  DEB_BUILD_OPTIONS=parallel=$(nproc)${arch:+' nocheck'} dpkg-buildpackage ${build_args[*]}" \
    >"$scratch/build.log" 2>&1; then
  echo "built in $(($(date +%s) - start)) s:"
  (cd "$root/build" && ls ./*.deb ./*.changes | sed 's|^\./|  |')
  grep -o '[0-9]*% tests passed.*' "$scratch/build.log" || true
else
  echo "dpkg-buildpackage failed in the clean build root:" >&2
  tail -40 "$scratch/build.log" >&2
  keep=1
  exit 1
fi
