#!/usr/bin/python3
"""Checks a PNM image that scanimage wrote against the scan-core simulator's
page pattern (simulator/README.md): page p, pixel (x, y):
  colour R = (x + p) % 256, G = (y + 2p) % 256, B = (x + y + 3p) % 256
  grey   (x + y + p) % 256
  one bit: white when x div 8 + y div 8 + p is even (PBM: 1 is black)

usage: pnm_check.py FILE PAGE WIDTH HEIGHT
Prints nothing and exits 0 when the image matches; else says what differs.
"""
import sys


def read_pnm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    want = 3
    while len(fields) < want + 1:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end].decode())
        pos = end
        if fields[0] == "P4":
            want = 2
    pos += 1
    return fields[0], int(fields[1]), int(fields[2]), data[pos:]


def main():
    path, page, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    magic, w, h, pixels = read_pnm(path)
    if (w, h) != (width, height):
        sys.exit(f"{path}: {w}x{h}, expected {width}x{height}")
    p = page
    if magic == "P6":
        expect = bytearray()
        for y in range(h):
            for x in range(w):
                expect += bytes(((x + p) % 256, (y + 2 * p) % 256, (x + y + 3 * p) % 256))
    elif magic == "P5":
        expect = bytes((x + y + p) % 256 for y in range(h) for x in range(w))
    elif magic == "P4":
        expect = bytearray()
        for y in range(h):
            row = bytearray((w + 7) // 8)
            for x in range(w):
                if (x // 8 + y // 8 + p) % 2 == 1:
                    row[x // 8] |= 0x80 >> (x % 8)
            expect += row
        # Padding bits at the end of a row carry no pixel: ignore them.
        rowbytes = (w + 7) // 8
        pad = (0xFF >> (w % 8)) if w % 8 else 0
        pixels = bytearray(pixels)
        for y in range(h):
            if y * rowbytes + rowbytes <= len(pixels):
                pixels[y * rowbytes + rowbytes - 1] &= ~pad & 0xFF
    else:
        sys.exit(f"{path}: unexpected format {magic}")
    if bytes(pixels) != bytes(expect):
        first = next((i for i, (a, b) in enumerate(zip(pixels, expect)) if a != b), min(len(pixels), len(expect)))
        sys.exit(f"{path}: pixels differ from page {page}'s pattern at byte {first} "
                 f"(sizes {len(pixels)} / {len(expect)})")


main()
