#!/usr/bin/python3
"""A scripting frontend (Debian's python3-sane) reads a feeder batch page by
page with multi_scan, as its users do, and saves each page as PNM.

usage: python_batch.py DEVICE OUT_DIR [scan N]
Prints one "page N WIDTHxHEIGHT MODE" line per page.  With "scan N" it
calls scan() N times instead: each call starts a job, reads its first page
and cancels the job, so every image is page 1 of a job of its own.
"""
import sys

import sane

device, out = sys.argv[1], sys.argv[2]
sane.init()
names = [d[0] for d in sane.get_devices()]
if device not in names:
    sys.exit(f"{device} not listed: {names}")
dev = sane.open(device)
dev.source = "Automatic Document Feeder(left aligned)"
dev.mode = "True Gray"
dev.resolution = 100
dev.br_x = 25.4
dev.br_y = 50.8
if len(sys.argv) > 3 and sys.argv[3] == "scan":
    images = (dev.scan() for _ in range(int(sys.argv[4])))
else:
    images = dev.multi_scan()
n = 0
for image in images:
    n += 1
    image.save(f"{out}/p{n}.pnm")
    print(f"page {n} {image.size[0]}x{image.size[1]} {image.mode}")
dev.close()
sane.exit()
