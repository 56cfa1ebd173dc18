#!/usr/bin/env bash
# The main job: installs what is missing, builds the backend, the tool and the
# scan-core simulator, registers the simulator's network scanner with the
# tool, and scans with the real scanimage through SANE's dll loader: a
# three-sheet duplex batch from the document feeder and a flatbed page.
#
# Everything runs in private mount and network namespaces (needs root), so
# the machine's own SANE and scanner configuration is never touched.  The
# images are written to ./out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
# A build folder of its own, without the test suite, whose packages the demo
# does not install; the developers' and the tests' folder `build` keeps its
# own settings.
build=$root/build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

out=$root/out
rm -rf "$out"
mkdir -p "$out"
KELMORA_BUILD_DIR=$build tests/tools/sandbox.sh bash scripts/demo-scan.sh "$build" "$out"

echo
echo "== every feeder page holds the simulator's pattern for its page number"
# (the feeder's full 215.9 x 355.6 mm at 100 dpi is 850 x 1400 pixels)
for p in 1 2 3 4 5 6; do
  python3 tests/frontends/pnm_check.py "$out/feeder-page$p.pnm" "$p" 850 1400
  echo "feeder-page$p.pnm: 850 x 1400, page $p of the pattern, every byte as expected"
done

echo
echo "Scanned images are in $out:"
ls -l "$out"
