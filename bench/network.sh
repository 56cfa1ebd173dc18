#!/usr/bin/env bash
# Scanning over the network against scanning locally, in one run on this
# machine: a 20-sheet feeder batch from a device that scans at its own pace
# (500 ms a page, the scan-core simulator's paceMs), grey, 300 dpi,
# 200 x 200 mm, with scanimage
#   local     on the scan server, through SANE's dll loader and this backend;
#   network   on a client host, through SANE's net backend and saned on the
#             scan server (socket-activated per connection, as Debian's
#             saned.socket does), over a veth link between two network
#             namespaces (tests/network/net-lib.sh);
# the wall time of each batch, the time beyond the device's own (its last
# page's readiness after the job's start, from the simulator's trace), the
# CPU of scanimage and of saned on the server; the median of several runs
# taken in turn (local, network, local, ...).  Goal: the network batch
# within one status poll (200 ms) of the local one.
# usage: bench/network.sh [BUILD_DIR]   (root; runs inside tests/tools/sandbox.sh)
# KELMORA_BENCH_RUNS sets the number of runs of each (3).  Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$root/build}" && pwd -P)
KELMORA_BUILD_DIR=$build exec "$root/tests/tools/sandbox.sh" bash "$root/bench/network-inner.sh" "$build"
