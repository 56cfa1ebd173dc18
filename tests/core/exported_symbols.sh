#!/usr/bin/env bash
# The shared backend exports exactly the 13 prefixed entry points, the 13
# plain SANE names, sane_strstatus and the three code tables (with their
# sizes), nothing else; and its soname is libsane-kelmora1.so.1.
set -euo pipefail
lib=$1

expected=$(cat <<'LIST'
sane_cancel T
sane_close T
sane_control_option T
sane_exit T
sane_get_devices T
sane_get_option_descriptor T
sane_get_parameters T
sane_get_select_fd T
sane_init T
sane_kelmora1_cancel T
sane_kelmora1_close T
sane_kelmora1_control_option T
sane_kelmora1_exit T
sane_kelmora1_get_devices T
sane_kelmora1_get_option_descriptor T
sane_kelmora1_get_parameters T
sane_kelmora1_get_select_fd T
sane_kelmora1_init T
sane_kelmora1_open T
sane_kelmora1_read T
sane_kelmora1_set_io_mode T
sane_kelmora1_start T
sane_open T
sane_read T
sane_set_io_mode T
sane_start T
sane_strstatus T
tblColorTypeToBpp R c
tblPaperList R 12c
tblResolutionList R 2c
LIST
)

# nm -S prints "address size type name" for sized symbols; functions keep
# only type and name, the tables also their size (hexadecimal: 12, 300 and
# 44 bytes).
actual=$("${NM:-nm}" -D --defined-only -S "$lib" | awk '
  NF == 4 && $3 == "R" { size = $2; sub(/^0+/, "", size); print $4, "R", size; next }
  NF == 4 { print $4, $3; next }
  { print $NF, $(NF-1) }' | sort)

if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the expected list:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libsane-kelmora1.so.1" ]; then
  echo "soname is '$soname'" >&2
  exit 1
fi
echo "exported symbols: ok"
