#!/usr/bin/env python3
"""End-to-end scan cases: the real scanimage loads the built backend through
SANE's dll loader, the backend drives the scan-core simulator, and every image
file scanimage writes is compared byte for byte with the pattern the simulator
paints (see simulator/README.md), regenerated here independently.  The
simulator's call trace tells what the backend asked for (the ScanParam record
of StartScanning) and whether every page went back to the library.

usage: scan_e2e.py CASE BUILD_DIR SIMULATOR_DIR [SCAN_FRONTEND]
Runs inside tests/tools/sandbox.sh (private /tmp, settings and catalogue paths).
"""
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

DEVICE = 'kelmora1:net1;dev0'
HERE = os.path.dirname(os.path.abspath(__file__))
SANE_ENV = os.path.join(HERE, '..', 'tools', 'sane-env.sh')
SETTINGS = '/usr/local/etc/sane.d/kelmora1.ini'

# A document scanner: the backend never hands the source to the device (no
# push scan), so the selected source is what the library is asked for.
DOCSCANNER = {'caps': {'category': 2}}

FLATBED = 'FlatBed'
ADF = 'Automatic Document Feeder(left aligned)'
ADF_DUPLEX = 'Automatic Document Feeder(left aligned,Duplex)'
ADF_CENTRE = 'Automatic Document Feeder(center aligned)'

# Scan mode label -> (PNM kind, depth of the library's page)
MODES = {
    '24bit Color[Fast]': ('rgb', 24),
    'True Gray': ('gray', 8),
    'Black & White': ('bw', 1),
    'Gray[Error Diffusion]': ('bw', 1),
}


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---------------------------------------------------------------------------
# The pattern and the image files
# ---------------------------------------------------------------------------

def expected_row(kind, page, y, width):
    """Row y of page `page` as SANE delivers it."""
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


def check_page_file(path, kind, page, width, height):
    """The file holds exactly page `page`'s pattern at width x height."""
    check(os.path.exists(path), 'no image file %s' % os.path.basename(path))
    got_kind, w, h, raster = read_pnm(path)
    name = os.path.basename(path)
    check(got_kind == kind, '%s: %s image, expected %s' % (name, got_kind, kind))
    check((w, h) == (width, height), '%s: %dx%d, expected %dx%d' % (name, w, h, width, height))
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


def pixels(mm, dpi):
    """Pixels the library makes of a length of whole millimetres."""
    return mm * 100 * dpi // 2540


# ---------------------------------------------------------------------------
# Running scanimage
# ---------------------------------------------------------------------------

class Run:
    def __init__(self, rc, out, err, trace, files):
        self.rc, self.out, self.err, self.trace, self.files = rc, out, err, trace, files

    def ops(self, op):
        return [t for t in self.trace if t['op'] == op]

    def start_param(self):
        starts = self.ops('StartScanning')
        check(starts, 'no StartScanning call')
        return starts[-1]

    def dump(self):
        sys.stderr.write('--- exit status %s\n--- stdout\n%s\n--- stderr\n%s\n--- trace (no status polls)\n'
                         % (self.rc, self.out[-4000:], self.err[-8000:]))
        for t in self.trace:
            if t['op'] != 'GetScanStatus':
                sys.stderr.write(json.dumps(t) + '\n')


class Session:
    def __init__(self, build, simdir):
        self.build, self.simdir = build, simdir
        self.work = tempfile.mkdtemp(prefix='scan-e2e.')
        self.last = None
        self.frontend_path = None
        os.makedirs('/opt/kelmora/scanner/kelmora1/models', exist_ok=True)
        os.makedirs('/etc/opt/kelmora/scanner/kelmora1', exist_ok=True)
        with open('/opt/kelmora/scanner/kelmora1/models/models.ini', 'w') as f:
            f.write('[Support Model]\n0x0101,1,0,"KS-100"\n')
        with open('/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg', 'w') as f:
            f.write('DEVICE=office , "KS-100" , Unknown , IP-ADDRESS=127.0.0.1 \n')

    def settings(self, text):
        with open(SETTINGS, 'w') as f:
            f.write(text)

    def outdir(self):
        d = tempfile.mkdtemp(dir=self.work, prefix='out.')
        return d

    def frontend(self, scenario, steps, env=None):
        """Runs tests/e2e/scan_frontend's steps on one handle."""
        check(self.frontend_path, 'no scan_frontend given')
        return self.scanimage(scenario, steps, env=env, program=[self.frontend_path, DEVICE])

    def scanimage(self, scenario, args, env=None, on_start=None, program=None):
        """Runs scanimage against the simulator playing `scenario` (a dict)
        in a fresh output folder, which is also scanimage's working folder."""
        out_dir = self.outdir()
        scen = os.path.join(out_dir, 'scenario.json')
        trace = os.path.join(out_dir, 'trace')
        with open(scen, 'w') as f:
            json.dump(scenario, f)
        full_env = dict(os.environ, KELMORA_SIM=scen, KELMORA_SIM_TRACE=trace)
        full_env.update(env or {})
        program = program or ['scanimage', '-d', DEVICE]
        proc = subprocess.Popen([SANE_ENV, self.build, self.simdir] + program + args,
                                cwd=out_dir, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        if on_start is not None:
            on_start(proc, out_dir, trace)
        out, err = proc.communicate(timeout=300)
        lines = []
        if os.path.exists(trace):
            with open(trace) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        files = sorted(n for n in os.listdir(out_dir) if n.endswith(('.pnm', '.pbm', '.pgm', '.ppm')))
        self.last = Run(proc.returncode, out.decode(errors='replace'), err.decode(errors='replace'), lines,
                        files)
        self.last.dir = out_dir
        return self.last


def pages_read(run):
    """Page numbers, sizes and results ReadImageData handed over, in order."""
    return [t for t in run.ops('ReadImageData') if 'pagenum' in t]


def expect_all_freed(run):
    """Every page the library handed over went back exactly once, and nothing
    was outstanding when the library was shut down."""
    got = collections.Counter(t['pagenum'] for t in pages_read(run))
    freed = collections.Counter(t['pagenum'] for t in run.ops('FreeImageData') if t['result'] == 0)
    bad = [t for t in run.ops('FreeImageData') if t['result'] != 0]
    check(not bad, 'FreeImageData failed: %s' % bad)
    check(got == freed, 'pages read %s but freed %s' % (dict(got), dict(freed)))
    uninit = run.ops('UnInitialize')
    check(uninit, 'the library was never uninitialised')
    check(uninit[-1].get('outstandingPages') == 0, 'pages outstanding at UnInitialize: %s' % uninit[-1])


def expect_batch(run, kind, count, first_page=1):
    """One file per page, page%d.pnm numbered from 1, each the right page."""
    names = ['page%d.pnm' % i for i in range(1, count + 1)]
    check(run.files == sorted(names), 'files %s, expected %d pages' % (run.files, count))
    read = {t['pagenum']: t for t in pages_read(run)}
    for i, name in enumerate(names):
        page = first_page + i
        check(page in read, 'page %d never read from the library' % page)
        t = read[page]
        check_page_file(os.path.join(run.dir, name), kind, page, t['width'], t['height'])


def batch_args(mode, source, dpi, x, y, extra=()):
    return ['--source', source, '--mode', mode, '--resolution', str(dpi), '-x', str(x), '-y', str(y),
            '--format=pnm', '--batch=page%d.pnm'] + list(extra)


# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

def case_flatbed_modes(s):
    """One flatbed page in every offered mode at several resolutions and
    areas: the file is the page's pattern at the page's size."""
    table = [  # mode, dpi, tl-x, tl-y, br-x, br-y (whole mm)
        ('24bit Color[Fast]', 100, 0, 0, 50, 40),
        ('24bit Color[Fast]', 300, 10, 20, 37, 29),
        ('True Gray', 150, 0, 0, 61, 33),
        ('True Gray', 600, 5, 5, 17, 11),
        ('Black & White', 100, 0, 0, 50, 40),
        ('Black & White', 200, 3, 7, 44, 19),     # width not a multiple of 8
        ('Gray[Error Diffusion]', 300, 0, 0, 23, 15),
        ('Gray[Error Diffusion]', 400, 12, 0, 31, 9),
    ]
    for mode, dpi, l, t, x, y in table:
        kind, depth = MODES[mode]
        r = s.scanimage(DOCSCANNER, ['--source', FLATBED, '--mode', mode, '--resolution', str(dpi),
                                     '-l', str(l), '-t', str(t), '-x', str(x - l), '-y', str(y - t),
                                     '--format=pnm', '-o', 'flat.pnm'])
        check(r.rc == 0, '%s %d dpi: exit status %d' % (mode, dpi, r.rc))
        p = r.start_param()
        check(p['paperSource'] == 1 and p['pages'] == 1, 'not a one-page flatbed job: %s' % p)
        read = pages_read(r)
        check(len(read) == 1 and read[0]['depth'] == depth, 'pages read: %s' % read)
        w, h = pixels(x - l, dpi), pixels(y - t, dpi)
        check((read[0]['width'], read[0]['height']) == (w, h), 'library page %s, expected %dx%d' % (read[0], w, h))
        check_page_file(os.path.join(r.dir, 'flat.pnm'), kind, 1, w, h)
        expect_all_freed(r)


def case_feeder_batches(s):
    """scanimage --batch over feeders of 1, 3 and 20 sheets, one and both
    sides: one file per page, each the right page, ending on an empty feeder."""
    table = [  # sheets, source, mode, dpi
        (1, ADF, 'True Gray', 100),
        (1, ADF_DUPLEX, 'Black & White', 100),
        (3, ADF, '24bit Color[Fast]', 100),
        (3, ADF_DUPLEX, 'Gray[Error Diffusion]', 150),
        (20, ADF, 'Black & White', 100),
        (20, ADF_DUPLEX, 'True Gray', 100),
    ]
    for sheets, source, mode, dpi in table:
        kind, _ = MODES[mode]
        pages = sheets * (2 if source == ADF_DUPLEX else 1)
        r = s.scanimage(dict(DOCSCANNER, sheets=sheets), batch_args(mode, source, dpi, 30, 25))
        check(r.rc == 0, '%d sheets %s: exit status %d' % (sheets, source, r.rc))
        check('Document feeder out of documents' in r.err, 'the batch did not end on an empty feeder')
        check(r.start_param()['pages'] == pages, 'library planned %s pages' % r.start_param()['pages'])
        expect_batch(r, kind, pages)
        expect_all_freed(r)


def case_page_errors(s):
    """Pages that carry a device error turn into SANE statuses; what was
    scanned before stays, and every page goes back to the library."""
    jam = dict(DOCSCANNER, pages=[{'pagenum': 1}, {'pagenum': 2, 'status': 0x0C000091, 'noData': True},
                                  {'pagenum': 3}], end='allend')
    r = s.scanimage(jam, batch_args('True Gray', ADF, 100, 20, 20))
    check(r.rc != 0, 'a jam ended with exit status 0')
    check('Document feeder jammed' in r.err, 'no jam reported')
    expect_batch(r, 'gray', 1)
    expect_all_freed(r)

    for status, text in [(0x0C0000A0, 'Scanner cover is open'), (0x0C000090, 'Document feeder out of documents')]:
        scen = dict(DOCSCANNER, pages=[{'pagenum': 1, 'status': status, 'noData': True}], end='allend')
        r = s.scanimage(scen, batch_args('True Gray', ADF, 100, 20, 20))
        check(text in r.err, 'status %x: no "%s"' % (status, text))
        check('sane_start: ' + text in r.err, 'status %x not reported by sane_start' % status)
        check(r.files == [], 'files written: %s' % r.files)
        expect_all_freed(r)

    # An error class with an unknown cause: an invalid-argument failure.
    scen = dict(DOCSCANNER, pages=[{'pagenum': 1, 'status': 0x0C000055, 'noData': True}], end='allend')
    r = s.scanimage(scen, batch_args('True Gray', ADF, 100, 20, 20))
    check('sane_start: Invalid argument' in r.err, 'unknown cause not refused')
    expect_all_freed(r)

    # A nonzero status without an error class is delivered like any page.
    scen = dict(DOCSCANNER, pages=[{'pagenum': 1, 'status': 0x00000012}, {'pagenum': 2}], end='allend')
    r = s.scanimage(scen, batch_args('True Gray', ADF, 100, 20, 20))
    expect_batch(r, 'gray', 1)
    expect_all_freed(r)

    # ALLEND before any page: nothing to scan.
    r = s.scanimage(dict(DOCSCANNER, pages=[], end='allend'), batch_args('True Gray', ADF, 100, 20, 20))
    check('sane_start: Invalid argument' in r.err, 'a job without pages was not refused')
    check(r.files == [], 'files written: %s' % r.files)
    expect_all_freed(r)


def case_odd_pages(s):
    """Pages passed over and page numbers out of sequence."""
    scen = dict(DOCSCANNER, pages=[{'pagenum': 1, 'skip': True}, {'pagenum': 2}, {'pagenum': 3, 'noData': True},
                                   {'pagenum': 4}], end='allend')
    r = s.scanimage(scen, batch_args('True Gray', ADF, 100, 20, 20))
    check(r.rc == 0, 'exit status %d' % r.rc)
    read = {t['pagenum']: t for t in pages_read(r)}
    check(r.files == ['page1.pnm', 'page2.pnm'], 'files %s' % r.files)
    check_page_file(os.path.join(r.dir, 'page1.pnm'), 'gray', 2, read[2]['width'], read[2]['height'])
    check_page_file(os.path.join(r.dir, 'page2.pnm'), 'gray', 4, read[4]['width'], read[4]['height'])
    expect_all_freed(r)

    scen = dict(DOCSCANNER, pages=[{'pagenum': 1}, {'pagenum': 5}, {'pagenum': 6}], end='allend')
    r = s.scanimage(scen, batch_args('24bit Color[Fast]', ADF, 100, 20, 20))
    check(r.files == ['page1.pnm', 'page2.pnm', 'page3.pnm'], 'files %s' % r.files)
    read = {t['pagenum']: t for t in pages_read(r)}
    for name, page in [('page1.pnm', 1), ('page2.pnm', 5), ('page3.pnm', 6)]:
        check_page_file(os.path.join(r.dir, name), 'rgb', page, read[page]['width'], read[page]['height'])
    expect_all_freed(r)


def case_cancel_batch(s):
    """A frontend that stops after two of ten pages: the job runs out in the
    background, every later page goes straight back, nothing leaks."""
    env = {'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'}
    # Pages keep arriving while the frontend is done with the batch.
    scen = dict(DOCSCANNER, pages=[{'pagenum': n, 'delayMs': 100} for n in range(1, 11)], end='allend')
    for source in [ADF, ADF_DUPLEX]:
        r = s.scanimage(scen, batch_args('True Gray', source, 100, 20, 20, ['--batch-count=2']), env=env)
        check(r.rc == 0, 'exit status %d' % r.rc)
        expect_batch(r, 'gray', 2)
        check(len(pages_read(r)) == 10, 'the job did not run out: %d pages read' % len(pages_read(r)))
        check('qksdkwrapper_FreeImageData (after sane_cancel)' in r.err, 'no page handed back after the cancel')
        check('bugchk_start MEMCHK=2' in r.err, 'the allocation checker was not on')
        check('Memory leak' not in r.err and 'memory leak@' not in r.err, 'leak reported')
        expect_all_freed(r)


def case_memchk(s):
    """The allocation checker finds nothing left over after whole batches,
    a jam and a failed start."""
    env = {'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'}
    runs = [
        (dict(DOCSCANNER, sheets=3), batch_args('24bit Color[Fast]', ADF_DUPLEX, 100, 20, 20)),
        (dict(DOCSCANNER, pages=[{'pagenum': 1}, {'pagenum': 2, 'status': 0x0C000091, 'noData': True}],
              end='allend'), batch_args('Black & White', ADF, 100, 20, 20)),
        (dict(DOCSCANNER, results={'StartScanning': 0x70210006}), batch_args('True Gray', ADF, 100, 20, 20)),
    ]
    for scen, args in runs:
        r = s.scanimage(scen, args, env=env)
        check('bugchk_start MEMCHK=2' in r.err, 'the allocation checker was not on')
        check('<<< sane_exit end >>>' in r.err, 'the session did not end')
        check('Memory leak' not in r.err and 'memory leak@' not in r.err, 'leak reported')
        expect_all_freed(r)


def case_padded_onebit(s):
    """One-bit pages whose rows carry padding bytes beyond (width + 7) / 8:
    the file has the announced line length and is not skewed."""
    for mode, width, bpl in [('Black & White', 100, 20), ('Gray[Error Diffusion]', 64, 9),
                             ('Black & White', 77, 16)]:
        scen = dict(DOCSCANNER, pages=[{'pagenum': 1, 'width': width, 'height': 40, 'bytesPerLine': bpl},
                                       {'pagenum': 2, 'width': width, 'height': 24, 'bytesPerLine': bpl}],
                    end='allend')
        r = s.scanimage(scen, batch_args(mode, ADF, 100, 50, 50))
        check(r.rc == 0, 'exit status %d' % r.rc)
        read = pages_read(r)
        check(all(t['bytesPerLine'] == bpl for t in read), 'library rows not padded: %s' % read)
        expect_batch(r, 'bw', 2)
        expect_all_freed(r)


def case_buffer_sizes(s):
    """scanimage's buffer size changes how many lines a read carries, not
    the image: 1 KiB (one colour line of 300 pixels per read) up to 1 MiB."""
    for kb in [1, 3, 32, 1024]:
        for mode, x in [('24bit Color[Fast]', 76), ('True Gray', 76), ('Black & White', 200)]:
            kind, _ = MODES[mode]
            r = s.scanimage(dict(DOCSCANNER, sheets=2),
                            batch_args(mode, ADF, 100, x, 60, ['--buffer-size=%d' % kb]))
            check(r.rc == 0, '-B %d %s: exit status %d' % (kb, mode, r.rc))
            expect_batch(r, kind, 2)
            expect_all_freed(r)


def case_sigint(s):
    """scanimage interrupted in the middle of a feeder batch: it stops, and
    every page still goes back to the library."""
    scen = dict(DOCSCANNER, sheets=6, pages=[{'pagenum': n, 'delayMs': 150} for n in range(1, 7)], end='allend')

    def interrupt(proc, out_dir, trace):
        # Once the second page has been handed over, page 1 is complete.
        while proc.poll() is None:
            if os.path.exists(trace):
                with open(trace) as f:
                    if any('"ReadImageData"' in line and '"pagenum":2' in line for line in f):
                        break
            time.sleep(0.05)
        # scanimage runs under a shell script: the whole group gets it.
        os.killpg(proc.pid, signal.SIGINT)

    r = s.scanimage(scen, batch_args('True Gray', ADF, 100, 20, 20), on_start=interrupt)
    check('received signal' in r.err, 'scanimage was not interrupted')
    check('page1.pnm' in r.files, 'page 1 lost')
    check_page_file(os.path.join(r.dir, 'page1.pnm'), 'gray', 1, pixels(20, 100), pixels(20, 100))
    expect_all_freed(r)


def start_param_of(s, scen, args, settings=''):
    s.settings(settings)
    r = s.scanimage(scen, args + ['--format=pnm', '-o', 'page.pnm'])
    return r, r.start_param()


def expect_fields(p, want, what):
    diff = {k: (p.get(k), v) for k, v in want.items() if p.get(k) != v}
    check(not diff, '%s: ScanParam fields (got, expected): %s' % (what, diff))


def case_scanparam(s):
    """The ScanParam record StartScanning receives, for the source, area,
    alignment, margin and push-scan rules."""
    area = ['-l', '0', '-t', '0', '-x', '210', '-y', '100']
    base = ['--mode', 'True Gray', '--resolution', '100']
    centre_feeder = {'caps': {'category': 2, 'flatbed': False, 'adf': True, 'adfDuplex': False,
                              'adfAlignment': 2, 'adfWidth': 21600, 'adfHeight': 35560}, 'sheets': 1}
    cases = [
        # what, scenario, arguments, settings file, expected fields
        ('centre alignment in a 216 mm feeder', centre_feeder, base + ['--source', ADF_CENTRE] + area, '',
         {'paperSource': 2, 'duplextype': 0, 'scanAreaInfo.papertype': 26, 'scanAreaInfo.areaSelected': 1,
          'scanAreaInfo.customPaperSize.size.x': 21600, 'scanAreaInfo.customPaperSize.size.y': 35560,
          'scanAreaInfo.selectArea.offsetX': 300, 'scanAreaInfo.selectArea.width': 21000,
          'scanAreaInfo.selectArea.offsetY': 0, 'scanAreaInfo.selectArea.height': 10000,
          'scanAreaInfo.customPaperSize.unit': 1, 'scanAreaInfo.selectArea.unit': 1,
          'resolutionX': 100, 'resolutionY': 100, 'colortype': 3}),
        ('left margin of 3 mm', {'caps': {'category': 2, 'marginLeft': 300, 'marginTop': 200}},
         base + ['--source', FLATBED] + area, '',
         {'paperSource': 1, 'scanAreaInfo.selectArea.offsetX': 0, 'scanAreaInfo.selectArea.width': 20700,
          'scanAreaInfo.selectArea.offsetY': 0, 'scanAreaInfo.selectArea.height': 9800,
          'scanAreaInfo.customPaperSize.size.x': 21590, 'scanAreaInfo.customPaperSize.size.y': 29700}),
        ('document scanner: no push scan', {'caps': {'category': 2}}, base + ['--source', ADF_DUPLEX] + area, '',
         {'paperSource': 2, 'duplextype': 1, 'scanAreaInfo.customPaperSize.size.x': 21000,
          'scanAreaInfo.customPaperSize.size.y': 10000}),
        ('other category with a feeder: push scan', {'caps': {'category': 1}}, base + ['--source', ADF] + area,
         '', {'paperSource': 0, 'duplextype': 0}),
        ('document scanner with SKEYDSENABLE=1: push scan', {'caps': {'category': 2}},
         base + ['--source', ADF] + area, 'SKEYDSENABLE=1\n', {'paperSource': 0}),
        ('SKEYAPP names another program: no push scan', {'caps': {'category': 1}},
         base + ['--source', ADF] + area, 'SKEYAPP=/usr/bin/xsane\nSKEYDSENABLE=1\n', {'paperSource': 2}),
        ('SKEYAPP names scanimage: push scan', {'caps': {'category': 2}}, base + ['--source', ADF] + area,
         'SKEYAPP=%s\nSKEYDSENABLE=1\n' % os.path.realpath(subprocess.check_output(
             ['sh', '-c', 'command -v scanimage']).decode().strip()), {'paperSource': 0}),
        ('no feeder: never push', {'caps': {'category': 1, 'adf': False, 'adfDuplex': False}},
         base + ['--source', FLATBED] + area, 'SKEYDSENABLE=1\n', {'paperSource': 1}),
        ('push scan, device says duplex, left-aligned feeder',
         {'caps': {'category': 1, 'adfAlignment': 0, 'adfDuplexWidth': 21400, 'adfDuplexHeight': 30000},
          'sheets': 1,
          'push': {'present': True, 'duplex': 1}},
         base + ['--source', ADF] + area, '',
         {'paperSource': 0, 'duplextype': 1, 'scanAreaInfo.customPaperSize.size.x': 21000,
          'scanAreaInfo.customPaperSize.size.y': 10000, 'scanAreaInfo.selectArea.offsetX': 0, 'pages': 2}),
        ('push scan, device says duplex, centre-aligned feeder',
         {'caps': {'category': 1, 'adfAlignment': 2, 'adfDuplexWidth': 21200, 'adfDuplexHeight': 30000},
          'sheets': 1, 'push': {'present': True, 'duplex': 1}},
         base + ['--source', ADF_CENTRE] + area, '',
         {'paperSource': 0, 'duplextype': 1, 'scanAreaInfo.customPaperSize.size.x': 21200,
          'scanAreaInfo.customPaperSize.size.y': 30000, 'scanAreaInfo.selectArea.offsetX': 100, 'pages': 2}),
        ('paper-size detection with the feeder', {'caps': {'category': 2, 'fbWidth': 21000, 'fbHeight': 29000}},
         base + ['--source', ADF, '--AutoDocumentSize=yes'] + area, '',
         {'paperSource': 2, 'scanAreaInfo.papertype': 0, 'scanAreaInfo.areaSelected': 0,
          'scanAreaInfo.customPaperSize.size.x': 21000, 'scanAreaInfo.customPaperSize.size.y': 29000}),
        ('card slot', {'caps': {'category': 2, 'cardSlot': True, 'flatbed': False}},
         base + ['--source', 'Card Slot', '-l', '0', '-t', '0', '-x', '86', '-y', '54'], '',
         {'paperSource': 3, 'duplextype': 0, 'scanAreaInfo.areaSelected': 0,
          'scanAreaInfo.customPaperSize.size.x': 8600, 'scanAreaInfo.customPaperSize.size.y': 5400}),
    ]
    for what, scen, args, settings, want in cases:
        r, p = start_param_of(s, scen, args, settings)
        if not p.get('result', 1) == 0:
            raise Failure('%s: StartScanning failed: %s' % (what, p))
        expect_fields(p, want, what)
        expect_all_freed(r)
    s.settings('')


def case_start_fails(s):
    """StartScanning refused: scanimage reports it, nothing is left behind."""
    r = s.scanimage(dict(DOCSCANNER, results={'StartScanning': 0x70210006}),
                    batch_args('True Gray', ADF, 100, 20, 20), env={'zuscan5_debuglog': '1'})
    check('sane_start: Invalid argument' in r.err, 'failed start not reported')
    check('StartScanning(pScanParam);ERR 70210006' in r.err, 'no log line of the failed start')
    check(r.files == [], 'files written: %s' % r.files)
    expect_all_freed(r)


def case_frontend_steps(s):
    """Start, read, cancel and close orders that scanimage never makes."""
    env = {'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'}
    slow = dict(DOCSCANNER, pages=[{'pagenum': n, 'delayMs': 100} for n in range(1, 6)], end='allend')
    table = [
        # what, scenario, steps, expected output lines
        ('StartScanning fails once, the next start works',
         dict(DOCSCANNER, results={'StartScanning': 0x70210006}, startFailures=1, sheets=1),
         ['start', 'read', '1', 'start', 'readpage', 'readpage', 'cancel'],
         ['start: Invalid argument', 'read: Invalid argument 0', 'start: Success',
          'readpage: End of file', 'readpage: Document feeder out of documents 0']),
        ('cancel after a few reads, then a new job from page 1', slow,
         ['start', 'read', '2', 'cancel', 'read', '1', 'start', 'readpage', 'cancel'],
         ['start: Success', 'read: Success', 'cancel', 'read: Operation was canceled 0', 'start: Success',
          'readpage: End of file']),
        ('cancel twice, and before any start', slow,
         ['cancel', 'start', 'read', '1', 'cancel', 'cancel', 'read', '1'],
         ['cancel', 'start: Success', 'read: Success', 'cancel', 'cancel', 'read: Operation was canceled 0']),
        ('close during a job', slow, ['start', 'read', '1', 'close'], ['start: Success', 'close']),
    ]
    for what, scen, steps, want in table:
        r = s.frontend(scen, steps, env=env)
        lines = r.out.splitlines()
        check(r.rc == 0, '%s: exit status %d' % (what, r.rc))
        missing = [w for w in want if not any(l.startswith(w) for l in lines)]
        check(not missing, '%s: output lacks %s' % (what, missing))
        check('Memory leak' not in r.err and 'memory leak@' not in r.err, '%s: leak reported' % what)
        expect_all_freed(r)
        # Every job started was started afresh with page 1.
        for t in r.ops('StartScanning'):
            check(t['result'] != 0 or t['pages'] >= 1, '%s: %s' % (what, t))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith('case_')}


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in CASES:
        sys.stderr.write('usage: scan_e2e.py {%s} BUILD_DIR SIMULATOR_DIR [SCAN_FRONTEND]\n'
                         % ','.join(sorted(CASES)))
        return 2
    if not os.environ.get('KELMORA_IN_SANDBOX'):
        sys.stderr.write('refusing to run outside tests/tools/sandbox.sh\n')
        return 2
    s = Session(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 5:
        s.frontend_path = sys.argv[4]
    try:
        CASES[sys.argv[1]](s)
    except Failure as e:
        sys.stderr.write('FAIL [%s]: %s\n' % (sys.argv[1], e))
        if s.last is not None:
            s.last.dump()
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
