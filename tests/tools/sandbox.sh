#!/usr/bin/env bash
# Runs a command in private mount and network namespaces, with empty
# temporary directories over every fixed path the driver reads or writes:
#   /usr/local/etc/sane.d  (backend settings file)
#   /opt/kelmora           (backend's model catalogue and registry file)
#   /etc/opt/kelmora       (the configuration tool's files)
#   /tmp                   (log file, temporary files)
#   /run                   (sockets of daemons a test starts)
# Inside, only the loopback interface exists and it is up.  The project
# folder stays reachable at its own path even when it lies under /tmp.
#
# usage: sandbox.sh command [args...]
# Needs root (unshare).  Nothing of the machine's own configuration changes.
set -euo pipefail

if [ -z "${KELMORA_IN_SANDBOX:-}" ]; then
  export KELMORA_IN_SANDBOX=1
  exec unshare --mount --net --propagation private "$0" "$@"
fi

here=$(cd "$(dirname "$0")/../.." && pwd -P)
keep=("$here")
[ -n "${KELMORA_BUILD_DIR:-}" ] && keep+=("$(cd "$KELMORA_BUILD_DIR" && pwd -P)")

ip link set lo up 2>/dev/null || true

# Park the folders we must keep before covering their parents.
# /run is private too, so daemons a test starts (D-Bus, avahi-daemon) never
# meet the machine's own.
mount -t tmpfs -o mode=0755 tmpfs /run
hold=/run/kelmora-hold
mkdir -p "$hold"
i=0
for k in "${keep[@]}"; do
  mkdir -p "$hold/$i"
  mount --rbind "$k" "$hold/$i"
  i=$((i + 1))
done

cover() {  # cover a directory with an empty tmpfs (its parent if it does not exist)
  local d=$1
  while [ ! -d "$d" ]; do d=$(dirname "$d"); done
  mount -t tmpfs -o mode=0755 tmpfs "$d"
}
cover /usr/local/etc/sane.d
cover /opt/kelmora
cover /etc/opt/kelmora
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /usr/local/etc/sane.d /opt/kelmora/scanner/kelmora1/models /etc/opt/kelmora/scanner/kelmora1

# Put the parked folders back where they were.
i=0
for k in "${keep[@]}"; do
  if [ ! -d "$k" ]; then
    mkdir -p "$k"
    mount --rbind "$hold/$i" "$k"
  fi
  i=$((i + 1))
done

exec "$@"
