#!/usr/bin/env bash
# Runs a command with SANE's dll loader pointed at this build's backend:
#   - SANE_CONFIG_DIR: a fresh temporary folder whose dll.conf names only
#     kelmora1 (no trailing colon, so no other folder is searched);
#   - LD_LIBRARY_PATH: the backend folder first (the dll loader searches
#     $LD_LIBRARY_PATH before its own backend folder for
#     libsane-kelmora1.so.1), then the scan-core folder, if any.
#
# usage: sane-env.sh BUILD_DIR SCANCORE_DIR|- command [args...]
#   SCANCORE_DIR "-" leaves the scan-core library off the path.
# Meant to run inside tests/tools/sandbox.sh; it changes no system file.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR SCANCORE_DIR|- command [args...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd -P)
scancore=$2
shift 2

backend_dir=$build/backend
if [ ! -e "$backend_dir/libsane-kelmora1.so.1" ]; then
  echo "sane-env: no libsane-kelmora1.so.1 in $backend_dir" >&2
  exit 2
fi

config=$(mktemp -d "${TMPDIR:-/tmp}/sane-env.XXXXXX")
trap 'rm -rf "$config"' EXIT
echo kelmora1 > "$config/dll.conf"

libpath=$backend_dir
if [ "$scancore" != "-" ]; then
  libpath=$libpath:$(cd "$scancore" && pwd -P)
fi

# A sanitizer build of the backend needs its runtime loaded first, since
# the frontend itself is not built with it.
for runtime in asan tsan; do
  if readelf -d "$backend_dir/libsane-kelmora1.so.1" | grep -q "lib$runtime\.so"; then
    export LD_PRELOAD=$(${CC:-gcc} -print-file-name=lib$runtime.so)
    # The frontend's own allocations are not ours to judge.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
  fi
done

export SANE_CONFIG_DIR=$config
export LD_LIBRARY_PATH=$libpath
"$@"
