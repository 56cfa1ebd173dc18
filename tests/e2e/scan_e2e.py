#!/usr/bin/env python3
"""End-to-end scan cases: the real scanimage and scanadf, python3-sane and
scan_frontend (the steps scanimage never takes) load the built backend through
SANE's dll loader, the backend drives the scan-core simulator, and every image
a frontend writes is compared byte for byte with the pattern the simulator
paints (see simulator/README.md), regenerated here independently.  The
simulator's call trace tells what the backend asked for (the ScanParam record
of StartScanning), whether a job was aborted and whether every page went back
to the library.

usage: scan_e2e.py CASE BUILD_DIR SIMULATOR_DIR [SCAN_FRONTEND]
       scan_e2e.py --list     (the cases: every function case_NAME below)
Runs inside tests/tools/sandbox.sh (private /tmp, settings and catalogue paths).
"""
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
from simscanner import (DEVICE, Failure, check, check_page_file, check_raster,  # noqa: E402
                        expected_row, register_simulator_scanner)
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
        register_simulator_scanner()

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

    def scanimage(self, scenario, args, env=None, on_start=None, program=None, prepare=None):
        """Runs scanimage against the simulator playing `scenario` (a dict)
        in a fresh output folder, which is also scanimage's working folder.
        prepare(out_dir) runs before scanimage starts; on_start(proc,
        out_dir, trace) while it runs."""
        out_dir = self.outdir()
        if prepare is not None:
            prepare(out_dir)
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
        # The output is collected all along, so that on_start may wait for
        # the program without its pipes filling up.
        collected = {}
        readers = [threading.Thread(target=lambda k=k, f=f: collected.__setitem__(k, f.read()))
                   for k, f in (('out', proc.stdout), ('err', proc.stderr))]
        for t in readers:
            t.start()
        try:
            if on_start is not None:
                on_start(proc, out_dir, trace)
            proc.wait(timeout=300)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            for t in readers:
                t.join()
        out, err = collected.get('out', b''), collected.get('err', b'')
        lines = []
        if os.path.exists(trace):
            with open(trace) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        files = sorted(n for n in os.listdir(out_dir) if n not in ('scenario.json', 'trace'))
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


def expect_batch_end(run, pages):
    """scanimage ended an n-page batch the way it ends a full feeder: the
    next sane_start said the feeder is empty, no read failed, exit 0."""
    check(run.rc == 0, 'exit status %d' % run.rc)
    want = 'Batch terminated, %d page%s scanned' % (pages, '' if pages == 1 else 's')
    check(want in run.err, 'no "%s"' % want)
    check('sane_start: Document feeder out of documents' in run.err, 'the batch did not end on an empty feeder')
    check('sane_read:' not in run.err, 'a read failed at the end of the batch')


def case_feeder_batches(s):
    """scanimage --batch and scanadf over feeders of 1, 3 and 20 sheets, one
    and both sides: one file per page, each the right page; the batch ends
    when sane_start reports the empty feeder, with exit status 0."""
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
        what = '%d sheets %s' % (sheets, source)
        r = s.scanimage(dict(DOCSCANNER, sheets=sheets), batch_args(mode, source, dpi, 30, 25))
        expect_batch_end(r, pages)
        check(r.start_param()['pages'] == pages, '%s: library planned %s pages' % (what, r.start_param()['pages']))
        check(len(r.ops('StartScanning')) == 1, '%s: more than one job' % what)
        expect_batch(r, kind, pages)
        expect_all_freed(r)

        # scanadf (which also reads the option descriptors, group ones
        # included, as it opens the device) writes out1, out2, ...
        r = s.scanimage(dict(DOCSCANNER, sheets=sheets),
                        ['--source', source, '--mode', mode, '--resolution', str(dpi), '-x', '30', '-y', '25',
                         '-o', 'out%d'], program=['scanadf', '-d', DEVICE])
        check(r.rc == 0, 'scanadf, %s: exit status %d' % (what, r.rc))
        names = ['out%d' % i for i in range(1, pages + 1)]
        check(r.files == sorted(names), 'scanadf, %s: files %s, expected %d' % (what, r.files, pages))
        check('Scanned %d pages' % pages in r.err, 'scanadf, %s: no "Scanned %d pages"' % (what, pages))
        read = {t['pagenum']: t for t in pages_read(r)}
        for page, name in enumerate(names, 1):
            check_page_file(os.path.join(r.dir, name), kind, page, read[page]['width'], read[page]['height'])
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


PYTHON_FRONTEND = os.path.join(HERE, 'python_frontend.py')


def python_frontend(s, scenario, script, env=None, extra=()):
    """Runs a script of tests/e2e/python_frontend.py (python3-sane)."""
    return s.scanimage(scenario, list(extra), env=env,
                       program=['/usr/bin/python3', PYTHON_FRONTEND, script, DEVICE])


def step_times(run):
    """{step: milliseconds} of the "STEP (N ms)" lines a frontend printed."""
    out = {}
    for line in run.out.splitlines():
        if line.endswith(' ms)') and ' (' in line:
            step, ms = line[:-4].rsplit(' (', 1)
            out[step] = int(ms)
    return out


def expect_no_leak(run, what):
    check('bugchk_start MEMCHK=2' in run.err, '%s: the allocation checker was not on' % what)
    check('Memory leak' not in run.err and 'memory leak@' not in run.err, '%s: leak reported' % what)


def case_cancel_batch(s):
    """A frontend that is done with a batch before the feeder is: the
    cancel stops the job (AbortScanning), every page the library handed
    over goes back, nothing leaks, and neither the cancel nor the close
    waits for the rest of the feeder."""
    env = {'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'}
    # Pages keep arriving while the frontend is done with the batch; had the
    # job run out, all ten would have been read.
    scen = dict(DOCSCANNER, pages=[{'pagenum': n, 'delayMs': 100} for n in range(1, 11)], end='allend')
    for source in [ADF, ADF_DUPLEX]:
        r = s.scanimage(scen, batch_args('True Gray', source, 100, 20, 20, ['--batch-count=2']), env=env)
        check(r.rc == 0, 'exit status %d' % r.rc)
        expect_batch(r, 'gray', 2)
        check(len(r.ops('AbortScanning')) == 1, 'the job was not aborted once: %s' % r.ops('AbortScanning'))
        check(len(pages_read(r)) < 10, 'the job ran out: %d pages read' % len(pages_read(r)))
        check('qksdkwrapper_AbortScanning (sane_cancel)' in r.err, 'the abort was not the cancel\'s')
        expect_no_leak(r, source)
        expect_all_freed(r)

    # python3-sane reads page 1 of twenty without cancelling, then cancels
    # and closes: both return well before the feeder could run out (6 s).
    scen = dict(DOCSCANNER, pages=[{'pagenum': n, 'delayMs': 300} for n in range(1, 21)], end='allend')
    r = python_frontend(s, scen, 'cancel_after_page', env=env)
    check(r.rc == 0, 'python3-sane: exit status %d' % r.rc)
    check(r.out.startswith('page 1 78x78\n'), 'python3-sane: page 1 not read')
    times = step_times(r)
    check(times.get('cancel', 9999) < 1000, 'sane_cancel took %s ms' % times.get('cancel'))
    check(times.get('close', 9999) < 3000, 'sane_close after the cancel took %s ms' % times.get('close'))
    check(len(r.ops('AbortScanning')) == 1, 'python3-sane: the job was not aborted once')
    check(len(pages_read(r)) < 20, 'python3-sane: the job ran out')
    expect_no_leak(r, 'python3-sane')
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


def trace_ops(trace):
    """The calls traced so far (a line being written is left out)."""
    if not os.path.exists(trace):
        return []
    with open(trace) as f:
        lines = f.read().split('\n')[:-1]
    return [json.loads(line) for line in lines if line.strip()]


def wait_until(proc, cond, what, limit=30):
    """Polls cond() while the program runs."""
    end = time.monotonic() + limit
    while proc.poll() is None and time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    raise Failure('never came to pass: %s' % what)


def case_sigint(s):
    """Ctrl-C on scanimage --batch (its handler calls sane_cancel) while it
    waits for page 1, in the middle of a page and while it waits for page 3:
    scanimage stops within 3 s of the signal with a non-zero status, the one
    job is aborted, the pages finished before stay, and every page the
    library handed over is back before it is uninitialised."""
    # A 4-page feeder; the page scanimage waits for is 5 s away, far longer
    # than any of the steps below take.
    def feeder(slow_page):
        return dict(DOCSCANNER, pages=[{'pagenum': n, 'delayMs': 5000 if n == slow_page else 0}
                                       for n in range(1, 5)], end='allend')

    def after(op, page=None, pause=0.3):
        def ready(proc, out_dir, trace):
            wait_until(proc, lambda: any(t['op'] == op and t.get('pagenum', page) == page for t in trace_ops(trace)),
                       '%s %s' % (op, page or ''))
            time.sleep(pause)
        return ready

    # In the middle of page 1: page1.pnm.part, where scanimage writes the
    # page, is a pipe; the test reads 100 KB of the 620 KB page and stops, so
    # scanimage is held mid-page until the signal, then drains the rest.
    reader = {}

    def make_pipe(out_dir):
        os.mkfifo(os.path.join(out_dir, 'page1.pnm.part'))

    def mid_page(proc, out_dir, trace):
        fd = os.open(os.path.join(out_dir, 'page1.pnm.part'), os.O_RDONLY)
        got = 0
        while got < 100000:
            chunk = os.read(fd, 100000 - got)
            check(chunk, 'page 1 ended early')
            got += len(chunk)
        time.sleep(0.3)
        reader['fd'] = fd

    def drain():
        if 'fd' in reader:
            while os.read(reader['fd'], 65536):
                pass
            os.close(reader.pop('fd'))

    table = [
        # what, slow page, area (mm), pipe, wait before the signal, kept files, pages the library handed over
        ('waiting for page 1', 1, 20, None, after('StartScanning'), [], []),
        ('in the middle of page 1', 2, 200, make_pipe, mid_page, [], [1]),
        # Page 2 is complete at its last line; the sane_start that waits
        # for page 3 returns CANCELLED, and both pages stay.
        ('waiting for page 3', 3, 20, None, after('ReadImageData', 2), ['page1.pnm', 'page2.pnm'], [1, 2]),
    ]
    for what, slow, mm, prepare, ready, kept, handed in table:
        timing = {}

        def interrupt(proc, out_dir, trace):
            ready(proc, out_dir, trace)
            timing['signal'] = time.monotonic()
            # scanimage runs under a shell script: the whole group gets it.
            os.killpg(proc.pid, signal.SIGINT)
            drain()
            proc.wait(timeout=60)
            timing['end'] = time.monotonic()

        r = s.scanimage(feeder(slow), batch_args('True Gray', ADF, 100, mm, mm), on_start=interrupt,
                        prepare=prepare, env={'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'})
        took = timing['end'] - timing['signal']
        check('received signal 2' in r.err, '%s: scanimage was not interrupted' % what)
        check(r.rc != 0, '%s: exit status 0' % what)
        check(took < 3, '%s: scanimage ended %.1f s after the signal' % (what, took))
        check(len(r.ops('StartScanning')) == 1, '%s: %d jobs' % (what, len(r.ops('StartScanning'))))
        check(len(r.ops('AbortScanning')) == 1, '%s: the job was not aborted once' % what)
        check([t['pagenum'] for t in pages_read(r)] == handed,
              '%s: pages handed over %s, expected %s' % (what, [t['pagenum'] for t in pages_read(r)], handed))
        check(r.files == kept, '%s: files %s, expected %s' % (what, r.files, kept))
        for i, name in enumerate(kept, 1):
            check_page_file(os.path.join(r.dir, name), 'gray', i, pixels(mm, 100), pixels(mm, 100))
        expect_no_leak(r, what)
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


def expect_lines(run, want, what):
    """The frontend's output, after the first handle's open, is `want` line
    by line (each entry the start of its line)."""
    lines = run.out.splitlines()
    check(lines[:1] == ['open: Success'], '%s: the device did not open' % what)
    got = lines[1:]
    bad = [(g, w) for g, w in zip(got, want) if not g.startswith(w)]
    check(len(got) == len(want) and not bad,
          '%s: output %s, expected %s' % (what, got, want))


# Steps that set up a small grey feeder job: 20 x 20 mm at 100 dpi are
# 78 x 78 library pixels.
FEEDER_STEPS = ['set', 'source', ADF, 'set', 'mode', 'True Gray', 'set', 'resolution', '100',
                'set', 'br-x', '20', 'set', 'br-y', '20']
FEEDER_SET = ['set source: Success', 'set mode: Success', 'set resolution: Success', 'set br-x: Success',
              'set br-y: Success']


def case_frontend_steps(s):
    """Start, read, cancel and close orders that scanimage never makes."""
    env = {'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'}
    slow = dict(DOCSCANNER, pages=[{'pagenum': n, 'delayMs': 100} for n in range(1, 6)], end='allend')
    table = [
        # what, scenario, steps, expected output lines
        ('StartScanning fails once, the next start works; the batch ends at sane_start',
         dict(DOCSCANNER, results={'StartScanning': 0x70210006}, startFailures=1, sheets=1),
         ['start', 'read', '1', 'start', 'readpage', 'start', 'start', 'readpage', 'cancel'],
         ['start: Invalid argument', 'read: Invalid argument 0', 'start: Success',
          'readpage: End of file', 'start: Document feeder out of documents', 'start: Success',
          'readpage: End of file', 'cancel']),
        ('cancel after a few reads, then a new job from page 1', slow,
         ['start', 'read', '2', 'cancel', 'read', '1', 'start', 'readpage', 'cancel'],
         ['start: Success', 'read: Success', 'cancel', 'read: Operation was canceled 0', 'start: Success',
          'readpage: End of file', 'cancel']),
        ('cancel twice, and before any start', slow,
         ['cancel', 'start', 'read', '1', 'cancel', 'cancel', 'read', '1'],
         ['cancel', 'start: Success', 'read: Success', 'cancel', 'cancel', 'read: Operation was canceled 0']),
        ('close during a job', slow, ['start', 'read', '1', 'close'], ['start: Success', 'read: Success', 'close']),
    ]
    for what, scen, steps, want in table:
        r = s.frontend(scen, steps, env=env)
        check(r.rc == 0, '%s: exit status %d' % (what, r.rc))
        expect_lines(r, want, what)
        expect_no_leak(r, what)
        expect_all_freed(r)
        # Every job started was started afresh with page 1.
        for t in r.ops('StartScanning'):
            check(t['result'] != 0 or t['pages'] >= 1, '%s: %s' % (what, t))


def case_mode_change(s):
    """The mode and area set between two pages of one job change neither
    page 2 nor the frame the job reports; the next job takes them."""
    table = [  # mode of the job, mode set between pages
        ('True Gray', '24bit Color[Fast]'),
        ('Black & White', '24bit Color[Fast]'),   # one-bit rows read as colour would overrun
        ('24bit Color[Fast]', 'Black & White'),
    ]
    # What sane_get_parameters reports: the frame kind, and a 78 x 78 page.
    frame = {'rgb': 'format=RGB depth=8', 'gray': 'format=GRAY depth=8', 'bw': 'format=GRAY depth=1'}
    page_size = {'rgb': 'ppl=78 bpl=234 lines=78', 'gray': 'ppl=78 bpl=78 lines=78', 'bw': 'ppl=78 bpl=10 lines=78'}
    for job_mode, later_mode in table:
        kind, _ = MODES[job_mode]
        later_kind, _ = MODES[later_mode]
        what = '%s, then %s' % (job_mode, later_mode)
        steps = FEEDER_STEPS + ['set', 'mode', job_mode, 'start', 'params', 'savepage', 'p1',
                                'set', 'mode', later_mode, 'set', 'br-x', '40', 'params',
                                'start', 'params', 'savepage', 'p2', 'start', 'params']
        r = s.frontend(dict(DOCSCANNER, sheets=2), steps, env={'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'})
        on_page = 'params: Success %s %s' % (frame[kind], page_size[kind])
        saved = 'savepage: End of file reached %d' % (len(expected_row(kind, 1, 0, 78)) * 78)
        expect_lines(r, FEEDER_SET + [
            'set mode: Success', 'start: Success', on_page, saved, 'set mode: Success', 'set br-x: Success',
            # Between pages the job's frame, at the estimate of the job's area.
            'params: Success %s' % frame[kind],
            'start: Success', on_page, saved, 'start: Document feeder out of documents',
            # The job is over: the frame of the options set.
            'params: Success %s' % frame[later_kind]], what)
        for page in (1, 2):
            with open(os.path.join(r.dir, 'p%d' % page), 'rb') as f:
                check_raster('%s, page %d' % (what, page), f.read(), kind, page, 78, 78)
        check(len(r.ops('StartScanning')) == 1, '%s: more than one job' % what)
        expect_no_leak(r, what)
        expect_all_freed(r)


def case_time_limit(s):
    """Page 2 of 3 comes later than the 10 s a page may take at 100 dpi: the
    job stops (AbortScanning), page 1 is kept, the next sane_start reports
    an I/O error, and a new job on the same handle works."""
    scen = dict(DOCSCANNER, pages=[{'pagenum': 1}, {'pagenum': 2, 'delayMs': 13000}, {'pagenum': 3}],
                end='allend')
    # scanimage and scan_frontend wait out the limit side by side.
    runs = {}
    threads = [
        threading.Thread(target=lambda: runs.__setitem__('scanimage', s.scanimage(
            scen, batch_args('True Gray', ADF, 100, 20, 20)))),
        threading.Thread(target=lambda: runs.__setitem__('frontend', s.frontend(
            scen, FEEDER_STEPS + ['start', 'readpage', 'start', 'start', 'read', '1', 'close'],
            env={'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'}))),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    r = s.last = runs['scanimage']
    check(r.rc != 0, 'scanimage: exit status 0')
    check('sane_start: Error during device I/O' in r.err, 'scanimage: no I/O error from sane_start')
    check('sane_read:' not in r.err, 'scanimage: page 1 did not end with its EOF')
    check([t['pagenum'] for t in pages_read(r)] == [1], 'scanimage: pages read %s' % pages_read(r))
    check(len(r.ops('AbortScanning')) == 1, 'scanimage: the stopped job was not aborted once')
    expect_batch(r, 'gray', 1)
    expect_all_freed(r)

    r = s.last = runs['frontend']
    expect_lines(r, FEEDER_SET + ['start: Success', 'readpage: End of file reached 6084',
                                  'start: Error during device I/O', 'start: Success', 'read: Success', 'close'],
                 'scan_frontend')
    check(len(r.ops('StartScanning')) == 2, 'scan_frontend: %d jobs' % len(r.ops('StartScanning')))
    # One abort for the time limit, one for the close during the new job.
    check(len(r.ops('AbortScanning')) == 2, 'scan_frontend: %d aborts' % len(r.ops('AbortScanning')))
    expect_no_leak(r, 'scan_frontend')
    expect_all_freed(r)


def case_exit_with_handles(s):
    """sane_exit with handles still open, idle or with a job running, and a
    second sane_init without sane_exit: the jobs are aborted, the pages go
    back, nothing crashes afterwards and nothing leaks."""
    env = {'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'}
    slow = dict(DOCSCANNER, pages=[{'pagenum': n, 'delayMs': 300} for n in range(1, 11)], end='allend')
    table = [
        # what, frontend, expected output lines (scan_frontend: after the first open), jobs aborted
        ('python3-sane, job running', 'exit_running', ['start', 'exit (', 'alive'], 1),
        ('python3-sane, two idle handles', 'exit_idle', ['exit (', 'alive'], 0),
        ('scan_frontend, job running and an idle handle',
         ['open', 'use', '0'] + FEEDER_STEPS + ['start', 'read', '1', 'exit', 'sleep', '1000'],
         ['open: Success'] + FEEDER_SET + ['start: Success', 'read: Success', 'exit'], 1),
        # SANE's loader unloads the backend at sane_exit and loads it again.
        ('scan_frontend, a new session after sane_exit',
         ['start', 'exit', 'init', 'open', 'use', '1'] + FEEDER_STEPS + ['start', 'readpage'],
         ['start: Success', 'exit', 'init: Success', 'open: Success'] + FEEDER_SET +
         ['start: Success', 'readpage: End of file reached 6084'], 2),
        # SANE's loader never calls a backend's sane_init twice: the library
        # itself, through ctypes.  The second init ends the first's job.
        ('sane_init twice', 'reinit',
         ['init: Success', 'get_devices: Success', 'open: Success', 'start: Success', 'init: Success',
          'get_devices: Success', 'open: Success', 'start: Success', 'read 3570000 read: End of file', 'exit'], 2),
    ]
    for what, frontend, want, aborts in table:
        if isinstance(frontend, list):
            r = s.frontend(slow, frontend, env=env)
            expect_lines(r, want, what)
        else:
            extra = [os.path.join(s.build, 'backend', 'libsane-kelmora1.so.1')] if frontend == 'reinit' else []
            r = python_frontend(s, slow, frontend, env=env, extra=extra)
            lines = r.out.splitlines()
            check(len(lines) == len(want) and all(l.startswith(w) for l, w in zip(lines, want)),
                  '%s: output %s, expected %s' % (what, lines, want))
            if 'exit (' in want:
                check(step_times(r)['exit'] < 3000, '%s: sane_exit took %d ms' % (what, step_times(r)['exit']))
        check(r.rc == 0, '%s: exit status %d' % (what, r.rc))
        check(len(r.ops('AbortScanning')) == aborts, '%s: %d aborts' % (what, len(r.ops('AbortScanning'))))
        check(r.ops('UnInitialize') and all(t['outstandingPages'] == 0 for t in r.ops('UnInitialize')),
              '%s: pages outstanding at UnInitialize: %s' % (what, r.ops('UnInitialize')))
        expect_no_leak(r, what)
        expect_all_freed(r)


def case_two_handles(s):
    """Two handles on one device: while one handle's job holds the scan
    core, the other's sane_start reports the device busy; once that job
    has ended, the other handle scans."""
    table = [
        # what, steps after the first handle's set-up and a second open, expected lines
        ('A cancelled and closed, then B scans',
         ['use', '0', 'start', 'use', '1', 'start', 'use', '0', 'cancel', 'read', '1', 'close',
          'use', '1', 'start', 'savepage', 'b1'],
         ['start: Success', 'start: Device busy', 'cancel', 'read: Operation was canceled 0', 'close',
          'start: Success', 'savepage: End of file reached 6084'], 2),
        ('A\'s batch ends, then B scans',
         ['use', '0', 'start', 'use', '1', 'start', 'use', '0', 'readpage', 'start', 'use', '1', 'start',
          'savepage', 'b1'],
         ['start: Success', 'start: Device busy', 'readpage: End of file reached 6084',
          'start: Document feeder out of documents', 'start: Success', 'savepage: End of file reached 6084'], 2),
        ('A cancelled, A starts again: B still busy',
         ['use', '0', 'start', 'cancel', 'start', 'use', '1', 'start', 'use', '0', 'readpage'],
         ['start: Success', 'cancel', 'start: Success', 'start: Device busy', 'readpage: End of file reached 6084'],
         2),
    ]
    for what, steps, want, jobs in table:
        # Both handles set up alike: handle 1 is set first, then handle 0.
        r = s.frontend(dict(DOCSCANNER, sheets=1), ['open'] + FEEDER_STEPS + ['use', '0'] + FEEDER_STEPS + steps,
                       env={'zuscan5_memchk': '2', 'zuscan5_debuglog': '1'})
        check(r.rc == 0, '%s: exit status %d' % (what, r.rc))
        expect_lines(r, ['open: Success'] + FEEDER_SET + FEEDER_SET + want, what)
        check(len(r.ops('StartScanning')) == jobs, '%s: %d jobs' % (what, len(r.ops('StartScanning'))))
        if 'b1' in steps:
            with open(os.path.join(r.dir, 'b1'), 'rb') as f:
                check_raster('%s, handle B' % what, f.read(), 'gray', 1, 78, 78)
        expect_no_leak(r, what)
        expect_all_freed(r)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith('case_')}


def main():
    if sys.argv[1:2] == ['--list']:
        print('\n'.join(CASES))
        return 0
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
