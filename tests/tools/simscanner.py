"""The scan-core simulator's scanner as the end-to-end tests meet it through
the backend: its registration (the same catalogue and registry lines as
tests/support/simscanner.h and register_simulator_scanner in
tests/tools/case-lib.sh), the page pattern it paints (simulator/README.md),
regenerated here independently, and the PNM files frontends write of it.

Imported by tests/e2e/scan_e2e.py, tests/frontends/random_frontend.py and
tests/frontends/pnm_check.py.
"""
import os

# Its name through SANE's dll loader.
DEVICE = 'kelmora1:net1;dev0'
CATALOGUE = '/opt/kelmora/scanner/kelmora1/models/models.ini'
REGISTRY = '/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg'


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def register_simulator_scanner():
    """The simulator's network scanner DEVICE: its model in the backend's
    catalogue and its line in the registry file (sandbox paths)."""
    for path in (CATALOGUE, REGISTRY):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(CATALOGUE, 'w') as f:
        f.write('[Support Model]\n0x0101,1,0,"KS-100"\n')
    with open(REGISTRY, 'w') as f:
        f.write('DEVICE=office , "KS-100" , Unknown , IP-ADDRESS=127.0.0.1 \n')


def expected_row(kind, page, y, width):
    """Row y of page `page` as SANE delivers it (kind 'rgb', 'gray' or 'bw')."""
    if kind == 'rgb':
        out = bytearray(3 * width)
        out[0::3] = bytes((x + page) & 255 for x in range(width))
        out[1::3] = bytes([(y + 2 * page) & 255]) * width
        out[2::3] = bytes((x + y + 3 * page) & 255 for x in range(width))
        return bytes(out)
    if kind == 'gray':
        return bytes((x + y + page) & 255 for x in range(width))
    # One bit: the library paints white (1) where x div 8 + y div 8 + page is
    # even; SANE uses 1 for black.  All eight pixels of one byte share x div 8.
    return bytes(0xFF if (b + y // 8 + page) % 2 else 0x00 for b in range((width + 7) // 8))


def read_pnm(path):
    """(kind, width, height, raster) of a binary PNM file."""
    with open(path, 'rb') as f:
        data = f.read()
    magic = data[:2]
    kinds = {b'P4': 'bw', b'P5': 'gray', b'P6': 'rgb'}
    check(magic in kinds, '%s: not a binary PNM file' % path)
    fields, pos = [], 2
    want = 2 if magic == b'P4' else 3
    while len(fields) < want:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            pos = data.index(b'\n', pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(int(data[start:pos]))
    pos += 1  # the single whitespace before the raster
    if magic != b'P4':
        check(fields[2] == 255, '%s: maxval %d' % (path, fields[2]))
    return kinds[magic], fields[0], fields[1], data[pos:]


def check_raster(name, raster, kind, page, w, h):
    """The raw SANE lines of page `page`'s pattern at w x h."""
    bpl = {'rgb': 3 * w, 'gray': w, 'bw': (w + 7) // 8}[kind]
    check(len(raster) == bpl * h, '%s: %d raster bytes, expected %d' % (name, len(raster), bpl * h))
    pad = (8 - w % 8) % 8
    for y in range(h):
        row = raster[y * bpl:(y + 1) * bpl]
        want = expected_row(kind, page, y, w)
        if kind == 'bw' and pad:
            # Padding bits at the end of a row carry nothing.
            mask = (0xFF << pad) & 0xFF
            row = row[:-1] + bytes([row[-1] & mask])
            want = want[:-1] + bytes([want[-1] & mask])
        if row != want:
            x = next(i for i in range(bpl) if row[i] != want[i])
            raise Failure('%s (page %d): row %d differs at byte %d: %02x, expected %02x'
                          % (name, page, y, x, row[x], want[x]))


def check_page_file(path, kind, page, width, height):
    """The file holds exactly page `page`'s pattern at width x height, a
    `kind` image (any kind when None)."""
    name = os.path.basename(path)
    check(os.path.exists(path), 'no image file %s' % name)
    got_kind, w, h, raster = read_pnm(path)
    check(kind is None or got_kind == kind, '%s: %s image, expected %s' % (name, got_kind, kind))
    check((w, h) == (width, height), '%s: %dx%d, expected %dx%d' % (name, w, h, width, height))
    check_raster(name, raster, got_kind, page, w, h)
