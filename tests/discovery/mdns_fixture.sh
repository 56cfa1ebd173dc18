# mDNS fixture for the discovery tests, sourced by mdns_cases.sh inside
# tests/tools/sandbox.sh (private network namespace with only lo up, private
# /run and /tmp).  It adds a veth pair to that namespace, starts a private
# D-Bus "system" bus and an avahi-daemon on lo and one end of the pair (so
# every service is seen on two interfaces), and publishes services with
# avahi-publish-service.  Every process is tracked by its id and ended by it.

mdns_dir=$(mktemp -d /tmp/mdns.XXXXXX)
mdns_pids=()
declare -A publisher_pid

mdns_stop_all() {
  local pid
  for pid in "${publisher_pid[@]}" "${mdns_pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${publisher_pid[@]}" "${mdns_pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  publisher_pid=()
  mdns_pids=()
}

# wait_for_text FILE TEXT SECONDS: bounded wait for TEXT to appear in FILE.
wait_for_text() {
  local file=$1 text=$2 tenths=$(($3 * 10))
  while [ "$tenths" -gt 0 ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
    tenths=$((tenths - 1))
  done
  return 1
}

mdns_start() {
  ip link add kmdns0 type veth peer name kmdns1 &&
    ip addr add 198.51.100.1/24 dev kmdns0 &&
    ip link set kmdns0 up && ip link set kmdns1 up ||
    { echo "can't set up the veth pair" >&2; return 1; }

  cat >"$mdns_dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$mdns_dir/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$mdns_dir/bus.conf" --nofork --nopidfile >"$mdns_dir/dbus.log" 2>&1 &
  mdns_pids+=($!)
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$mdns_dir/bus.socket
  local tries=50
  while [ ! -S "$mdns_dir/bus.socket" ] && [ "$tries" -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
  [ -S "$mdns_dir/bus.socket" ] || { echo "dbus-daemon did not start" >&2; cat "$mdns_dir/dbus.log" >&2; return 1; }

  cat >"$mdns_dir/avahi.conf" <<CONF
[server]
host-name=kelmora-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo,kmdns0
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
CONF
  mkdir -p /run/avahi-daemon
  avahi-daemon -f "$mdns_dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    >"$mdns_dir/avahi.log" 2>&1 &
  mdns_pids+=($!)
  wait_for_text "$mdns_dir/avahi.log" "Server startup complete" 10 ||
    { echo "avahi-daemon did not start" >&2; cat "$mdns_dir/avahi.log" >&2; return 1; }
}

# publish KEY NAME HOST|- [TXT...]: announces a _scanner._tcp service (on
# HOST, an address published with publish_address, or on this host).
publish() {
  local key=$1 name=$2 host=$3
  shift 3
  local args=()
  [ "$host" != - ] && args+=(-H "$host")
  avahi-publish-service "${args[@]}" "$name" _scanner._tcp 9100 "$@" >"$mdns_dir/pub.$key" 2>&1 &
  publisher_pid[$key]=$!
  wait_for_text "$mdns_dir/pub.$key" "Established" 10 ||
    { echo "publisher $key not established" >&2; cat "$mdns_dir/pub.$key" >&2; return 1; }
}

# publish_address KEY HOST ADDRESS: an address record for HOST.
publish_address() {
  local key=$1
  avahi-publish-address -R "$2" "$3" >"$mdns_dir/pub.$key" 2>&1 &
  publisher_pid[$key]=$!
  wait_for_text "$mdns_dir/pub.$key" "Established" 10 ||
    { echo "address $key not established" >&2; cat "$mdns_dir/pub.$key" >&2; return 1; }
}

unpublish() {
  local key=$1 pid=${publisher_pid[$1]}
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset "publisher_pid[$key]"
}
