# shellcheck shell=bash disable=SC2034,SC2154
# A scan server and a client on a small network of their own, set up the way
# an office shares a scanner: saned on the server, started per connection by
# socket activation as Debian's saned.socket starts it, and SANE's net backend
# on the client.  Sourced by the network test cases and by
# bench/network-inner.sh, inside tests/tools/sandbox.sh (private mount and
# network namespaces, private /run); needs $work (a scratch folder), $build
# (this build) and $core (the scan-core folder).
#
#   server (network namespace kserver)      client (network namespace kclient)
#   192.0.2.1/24 on veth ks0  <----------->  192.0.2.2/24 on veth kc0
#
# Both namespaces are created inside the sandbox's own, with `ip netns` on
# the sandbox's private /run: they end with the sandbox.  192.0.2.0/24 is a
# documentation network; no route leads anywhere else.
#
# Server side, in $work/server (the administrator's files):
#   dll.conf      kelmora1
#   saned.conf    data_portrange and the access list, which names the
#                 client's address
#   saned-conn    what saned@.service is to saned.socket: one saned per
#                 connection, with the environment of the unit; it reads
#                 $work/server/scenario (a KELMORA_SIM path) when it starts,
#                 so a case can change the device between clients
#   saned.PID.log saned's messages (-e -d 3), one file per connection
#   trace.PID     the scan-core simulator's trace of that connection
#   activate.log  systemd-socket-activate's own lines ("Spawned ... as PID N")
# Client side, in $work/client: dll.conf (net) and net.conf (the server).

server_ns=kserver client_ns=kclient
server_ip=192.0.2.1 client_ip=192.0.2.2
data_ports='10000 - 10100'
# The simulator's scanner as the client's net backend lists it.
net_dev="net:$server_ip:kelmora1:net1;dev0"
activate_pid=''

in_server() { ip netns exec "$server_ns" "$@"; }
in_client() { ip netns exec "$client_ns" "$@"; }

# net_link_up: the two namespaces and the veth pair between them; the client
# reaches the server.  Names are looked up in files only: nothing in here
# can reach a name server.
net_link_up() {
  local ns
  ip netns add "$server_ns" && ip netns add "$client_ns" || return 1
  ip link add ks0 type veth peer name kc0 || return 1
  ip link set ks0 netns "$server_ns" && ip link set kc0 netns "$client_ns" || return 1
  ip -n "$server_ns" addr add "$server_ip/24" dev ks0 || return 1
  ip -n "$client_ns" addr add "$client_ip/24" dev kc0 || return 1
  for ns in "$server_ns" "$client_ns"; do
    ip -n "$ns" link set lo up && ip -n "$ns" link set "$([ "$ns" = "$server_ns" ] && echo ks0 || echo kc0)" up || return 1
  done
  # The sandbox's mount namespace is private: these cover the machine's
  # files for this test only.
  # saned looks its own host name up (here the machine's, as the namespaces
  # share it), as on any server.
  printf '127.0.0.1 localhost\n127.0.1.1 %s\n%s scan-server\n%s desk\n' \
    "$(uname -n)" "$server_ip" "$client_ip" >"$work/hosts"
  printf 'options attempts:1 timeout:1\n' >"$work/resolv.conf"
  mount --bind "$work/hosts" /etc/hosts && mount --bind "$work/resolv.conf" /etc/resolv.conf || return 1
  in_client ping -q -c 1 -W 5 "$server_ip" >/dev/null || { echo "net-lib: the client does not reach $server_ip" >&2; return 1; }
}

# serve_scanner: the server's configuration and saned behind a socket on
# $server_ip:6566 that starts one saned per connection; returns once the
# socket listens.
serve_scanner() {
  local srv=$work/server
  mkdir -p "$srv"
  echo kelmora1 >"$srv/dll.conf"
  printf '# saned.conf of the scan server\ndata_portrange = %s\n# the desk that may scan\n%s\n' \
    "$data_ports" "$client_ip" >"$srv/saned.conf"
  : >"$srv/scenario"
  cat >"$srv/saned-conn" <<EOF
#!/bin/bash
# One connection's saned (its pid is this script's: exec).
export SANE_CONFIG_DIR=$srv LD_LIBRARY_PATH=$build/backend:$core
export KELMORA_SIM_TRACE=$srv/trace.\$\$ KELMORA_SIM=\$(cat $srv/scenario)
exec /usr/sbin/saned -e -d 3 2>>$srv/saned.\$\$.log
EOF
  chmod +x "$srv/saned-conn"
  # (ip execs the program: $! is its pid.)
  ip netns exec "$server_ns" systemd-socket-activate --listen="$server_ip:6566" --accept "$srv/saned-conn" \
    </dev/null >/dev/null 2>"$srv/activate.log" &
  activate_pid=$!
  local _
  for _ in $(seq 100); do
    grep -q '^Listening on' "$srv/activate.log" 2>/dev/null && return 0
    kill -0 "$activate_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "net-lib: the scan server's socket does not listen" >&2
  cat "$srv/activate.log" >&2
  return 1
}

# stop_scanner: ends the socket and every saned it started.
stop_scanner() {
  local pid
  [ -n "$activate_pid" ] && kill "$activate_pid" 2>/dev/null && wait "$activate_pid" 2>/dev/null
  activate_pid=''
  for pid in $(connections); do kill "$pid" 2>/dev/null; done
}

# connections: the pids of the saned processes started so far, oldest first.
connections() {
  sed -n 's/^Spawned .* as PID \([0-9]*\)\.$/\1/p' "$work/server/activate.log" 2>/dev/null
}

# new_connection AFTER SECONDS: waits for a saned started after the first
# AFTER connections and prints its pid.
new_connection() {
  local deadline=$((SECONDS + $2)) pid
  while [ "$SECONDS" -le "$deadline" ]; do
    pid=$(connections | sed -n "$(($1 + 1))p")
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.05
  done
  return 1
}

# client_conf: the desk's SANE configuration: the net backend only, and the
# scan server in net.conf.
client_conf() {
  mkdir -p "$work/client"
  echo net >"$work/client/dll.conf"
  printf '# net.conf of the desk\n%s\n' "$server_ip" >"$work/client/net.conf"
}

# client COMMAND...: COMMAND on the desk with its SANE configuration.
client() { in_client env SANE_CONFIG_DIR="$work/client" "$@"; }
