#!/usr/bin/env bash
# Installs from Debian's packages what is missing:
#   install-deps.sh           building, and the demonstration (scripts/demo.sh)
#   install-deps.sh --tests   that and everything the test suite adds
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# Building the backend, the tool and the simulator (with the test suite
# left out), and the demonstration: scanimage, the sandbox (unshare, mount,
# ip for the loopback interface) and its page check (python3).
build_packages=(
  build-essential g++ cmake ninja-build pkg-config
  libsane-dev sane-utils
  libusb-1.0-0-dev
  libavahi-client-dev
  nlohmann-json3-dev
  iproute2 util-linux mount
  python3
)

# What the test suite adds.
test_packages=(
  clang file
  # the format check and static analysis (scripts/check-format.sh,
  # scripts/run-clang-tidy.sh)
  clang-format-14 clang-tidy-14
  # the fuzz corpus's coverage report (scripts/fuzz-coverage.sh: llvm-profdata-14,
  # llvm-cov-14; clang brings only the compiler)
  llvm-14
  avahi-daemon avahi-utils
  libgtest-dev googletest libgmock-dev
  libbenchmark-dev
  umockdev libumockdev-dev
  iputils-ping
  python3-sane sane
  dpkg-dev valgrind strace time
  # RPM packages for Fedora and openSUSE, made and checked with Debian's rpm tools
  rpm rpm2cpio cpio rpmlint
  # the manual pages' formatting check (tests/docs: groff -man -ww)
  groff-base
  # the Debian packages' policy and hardening checks (tests/install)
  lintian devscripts
  # the Debian source package's build and its autopkgtest, and the clean
  # build root that proves its build dependencies (scripts/check-packages.sh,
  # scripts/check-build-deps.sh)
  debhelper autopkgtest mmdebstrap
  # GNOME Document Scanner driven under a virtual X server (tests/frontends)
  simple-scan xvfb xdotool x11-utils xauth dbus dbus-x11 dconf-cli libglib2.0-bin
  poppler-utils imagemagick
  # saned started per connection as Debian's saned.socket starts it
  # (tests/network: systemd-socket-activate)
  systemd
  # the coverage report (scripts/coverage.sh)
  gcovr
)

packages=("${build_packages[@]}")
case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  # Installing must not start daemons (avahi-daemon, dbus) on the machine's
  # own interfaces: the tests start their own inside private namespaces.
  added_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    added_policy=1
  fi
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  if [ -n "$added_policy" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
fi
