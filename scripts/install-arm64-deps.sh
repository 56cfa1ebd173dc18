#!/usr/bin/env bash
# Installs what the aarch64 cross build and its emulated tests need: the
# cross compiler, the user-mode emulator and the arm64 development packages
# of the libraries the project uses.  The arm64 packages are Multi-Arch: same
# and sit beside the amd64 ones; --no-install-recommends keeps apt from
# replacing amd64 packages with their arm64 counterparts.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  crossbuild-essential-arm64
  qemu-user-static
  libsane-dev:arm64
  libusb-1.0-0-dev:arm64
  libavahi-client-dev:arm64
  libgtest-dev:arm64
  nlohmann-json3-dev
  # Debian's arm64 scanimage and saned, unpacked from sane-utils (which
  # cannot be installed for two architectures), run on these.
  libsane1:arm64 libsystemd0:arm64
  file binutils-aarch64-linux-gnu
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

added_arch=
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  added_arch=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ] || [ -n "$added_arch" ]; then
  $SUDO apt-get update
fi
if [ "${#missing[@]}" -gt 0 ]; then
  # Upgrading matching amd64 libraries must not (re)start daemons on the
  # machine's own interfaces.
  added_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    added_policy=1
  fi
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  if [ -n "$added_policy" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
fi
