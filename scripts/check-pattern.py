#!/usr/bin/env python3
"""Checks that colour PNM pages hold exactly the scan-core simulator's test
pattern: page p, pixel (x, y) is R = x + p, G = y + 2p, B = x + y + 3p
(mod 256).  usage: check-pattern.py FILE PAGE [FILE PAGE ...]"""
import sys


def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"{path}: not an 8-bit colour PNM")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:]


def expected_row(width, y, p):
    row = bytearray(3 * width)
    row[0::3] = bytes((x + p) % 256 for x in range(width))
    row[1::3] = bytes([(y + 2 * p) % 256]) * width
    row[2::3] = bytes((x + y + 3 * p) % 256 for x in range(width))
    return bytes(row)


def main(args):
    if len(args) < 2 or len(args) % 2:
        print(__doc__)
        return 2
    bad = 0
    for path, page in zip(args[0::2], args[1::2]):
        width, height, raster = read_pnm(path)
        p = int(page)
        ok = len(raster) == 3 * width * height and all(
            raster[3 * width * y:3 * width * (y + 1)] == expected_row(width, y, p) for y in range(height))
        print(f"{path}: {width}x{height}, page {p}: {'pattern exact' if ok else 'WRONG'}")
        bad += not ok
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
