#!/usr/bin/env python3
"""Feeder batches from a device that scans at its own pace, through the real
frontends: scanimage --batch, scanadf and python3-sane (start() and
snap(no_cancel=True), tests/frontends/paced_frontend.py), all through SANE's
dll loader, against the scan-core simulator with "paceMs" (page k is ready
at the job's start plus k paces, however fast the pages are read).

A page is finished at the frontend when its last line is read: its EOF
comes before the device has scanned the next page, so a desktop program
shows it and a Stop is not held up by the next sheet.  The cases compare
the order of two events on one clock (the monotonic clock): the moment the
frontend reported page k done (scanimage's and scanadf's "Scanned ..."
lines, stamped as they arrive on its standard error; python3-sane's own
readings) and the moment the library had page k + 1 ready (the trace's
"readyUs").  Also: the batch counts the frontends report, the pages they
wrote, every page back with the library, and a cancel while sane_start
waits for the next sheet.

usage: paced_cases.py CASE BUILD_DIR SIMULATOR_DIR [SANITIZER]
       paced_cases.py --list [SANITIZER]
Runs inside tests/tools/sandbox.sh.  In a sanitizer build (SANITIZER given)
the tables keep their short rows; the long batches run in the plain build.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
from simscanner import DEVICE, Failure, check, check_page_file, register_simulator_scanner  # noqa: E402

SANE_ENV = os.path.join(HERE, '..', 'tools', 'sane-env.sh')
PYTHON_FRONTEND = os.path.join(HERE, 'paced_frontend.py')
ADF = 'Automatic Document Feeder(left aligned)'
ADF_DUPLEX = 'Automatic Document Feeder(left aligned,Duplex)'

# The device's pace: the backend sees a page within one status poll
# (200 ms) of its readiness, so half a second leaves the page's EOF room
# before the next page however the polls fall.
PACE_MS = 500
# 20 x 20 mm at 100 dpi, grey: 78 x 78 pixels.
SIZE = 78
AREA = ['--mode', 'True Gray', '--resolution', '100', '-x', '20', '-y', '20']
# sheets, source; every side is a page.
TABLE = [(1, ADF), (3, ADF), (20, ADF), (1, ADF_DUPLEX), (3, ADF_DUPLEX), (20, ADF_DUPLEX)]
SHORT_TABLE = [(3, ADF), (3, ADF_DUPLEX)]
# A cancel must end a waiting sane_start within one status poll; this bound
# only keeps a slow machine from failing the case.
CANCEL_BOUND_MS = 1000


class Run:
    """One frontend run: exit status, its output lines stamped with the
    moment they arrived (monotonic microseconds), the simulator's trace and
    the files it left."""

    def __init__(self, rc, lines, trace, folder):
        self.rc, self.lines, self.trace, self.dir = rc, lines, trace, folder
        self.files = sorted(n for n in os.listdir(folder) if n not in ('scenario.json', 'trace'))

    def text(self):
        return '\n'.join(text for _, _, text in self.lines)

    def ops(self, op):
        return [t for t in self.trace if t['op'] == op]

    def job_start_us(self, job=0):
        starts = self.ops('StartScanning')
        check(len(starts) > job, 'no StartScanning for job %d' % (job + 1))
        return starts[job]['monoUs']

    def ready_us(self):
        """{page: readyUs} of the pages the library handed over (first job)."""
        out = {}
        for t in self.ops('ReadImageData'):
            if 'pagenum' in t and t['pagenum'] not in out:
                out[t['pagenum']] = t['readyUs']
        return out

    def dump(self):
        sys.stderr.write('--- exit status %s\n--- output (stream, +ms from the first job start)\n' % self.rc)
        base = self.ops('StartScanning')[0]['monoUs'] if self.ops('StartScanning') else 0
        for us, stream, text in self.lines:
            sys.stderr.write('%s %+9.1f %s\n' % (stream, (us - base) / 1000, text))
        sys.stderr.write('--- trace (no status polls)\n')
        for t in self.trace:
            if t['op'] != 'GetScanStatus':
                sys.stderr.write(json.dumps(t) + '\n')


class Session:
    def __init__(self, build, simdir, sanitizer):
        self.build, self.simdir, self.sanitizer = build, simdir, sanitizer
        self.work = tempfile.mkdtemp(prefix='paced.')
        self.last = None
        register_simulator_scanner()

    def table(self):
        return SHORT_TABLE if self.sanitizer else TABLE

    def run(self, scenario, program, on_line=None):
        """Runs `program` under sane-env.sh in a fresh folder against the
        simulator playing `scenario`.  on_line(proc, us, text) is called for
        every line of standard error as it arrives."""
        folder = tempfile.mkdtemp(dir=self.work, prefix='run.')
        scen = os.path.join(folder, 'scenario.json')
        trace = os.path.join(folder, 'trace')
        with open(scen, 'w') as f:
            json.dump(scenario, f)
        env = dict(os.environ, KELMORA_SIM=scen, KELMORA_SIM_TRACE=trace)
        proc = subprocess.Popen([SANE_ENV, self.build, self.simdir] + program, cwd=folder, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        lines, lock = [], threading.Lock()

        def reader(stream, name):
            for raw in iter(stream.readline, b''):
                us = time.monotonic_ns() // 1000
                text = raw.decode(errors='replace').rstrip('\n')
                with lock:
                    lines.append((us, name, text))
                if on_line is not None and name == 'err':
                    on_line(proc, us, text)

        readers = [threading.Thread(target=reader, args=(proc.stdout, 'out')),
                   threading.Thread(target=reader, args=(proc.stderr, 'err'))]
        for t in readers:
            t.start()
        try:
            proc.wait(timeout=240)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            for t in readers:
                t.join()
        trace_lines = []
        if os.path.exists(trace):
            with open(trace) as f:
                trace_lines = [json.loads(line) for line in f if line.strip()]
        self.last = Run(proc.returncode, sorted(lines, key=lambda x: x[0]), trace_lines, folder)
        return self.last


def pages_of(sheets, source):
    return sheets * (2 if source == ADF_DUPLEX else 1)


def paced(sheets, pace=PACE_MS, **more):
    return dict({'sheets': sheets, 'paceMs': pace}, **more)


def stamped(run, pattern):
    """{page: moment} of the output lines matching `pattern` (its group 1
    is the page number); the first line of each page counts."""
    out = {}
    for us, _, text in run.lines:
        m = re.search(pattern, text)
        if m and int(m.group(1)) not in out:
            out[int(m.group(1))] = us
    return out


def expect_eof_before_next_ready(run, eof, pages, what):
    """Every page was done at the frontend before the library had the next
    one ready (and, as the clocks agree, not before it had that page)."""
    ready = run.ready_us()
    check(sorted(ready) == list(range(1, pages + 1)), '%s: pages handed over %s' % (what, sorted(ready)))
    check(sorted(eof) == list(range(1, pages + 1)), '%s: pages done at the frontend %s' % (what, sorted(eof)))
    t0 = run.job_start_us()
    ms = lambda us: (us - t0) / 1000  # noqa: E731
    late = max(eof[k] - ready[k] for k in range(1, pages + 1)) / 1000
    room = ', at least %.1f ms before the next' % (min(ready[k + 1] - eof[k] for k in range(1, pages)) / 1000) \
        if pages > 1 else ''
    print('%s: page done at most %.1f ms after it was ready%s' % (what, late, room), flush=True)
    for k in range(1, pages + 1):
        check(eof[k] >= ready[k], '%s: page %d done at +%.1f ms, before the library had it (+%.1f ms)'
              % (what, k, ms(eof[k]), ms(ready[k])))
        if k < pages:
            check(eof[k] < ready[k + 1], '%s: page %d done at +%.1f ms, after page %d was ready at +%.1f ms'
                  % (what, k, ms(eof[k]), k + 1, ms(ready[k + 1])))


def expect_all_freed(run, what):
    read = sorted(t['pagenum'] for t in run.ops('ReadImageData') if 'pagenum' in t)
    freed = sorted(t['pagenum'] for t in run.ops('FreeImageData') if t['result'] == 0)
    check(read == freed, '%s: pages handed over %s, given back %s' % (what, read, freed))
    uninit = run.ops('UnInitialize')
    check(uninit and uninit[-1]['outstandingPages'] == 0, '%s: pages outstanding at the end: %s' % (what, uninit))


def expect_files(run, names, what):
    """The files NAME K (any prefix) hold page K."""
    check(run.files == sorted(names), '%s: files %s, expected %s' % (what, run.files, sorted(names)))
    for name in names:
        page = int(re.search(r'(\d+)(\.pnm)?$', name).group(1))
        check_page_file(os.path.join(run.dir, name), 'gray', page, SIZE, SIZE)


# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

def case_paced_scanimage(s):
    """scanimage --batch: page k's "Scanned page k." before page k + 1 is
    ready; the batch ends on the empty feeder with the same count as ever."""
    for sheets, source in s.table():
        pages = pages_of(sheets, source)
        what = 'scanimage, %d sheets, %s' % (sheets, source)
        r = s.run(paced(sheets), ['scanimage', '-v', '-d', DEVICE, '--source', source] + AREA +
                  ['--format=pnm', '--batch=p%d.pnm'])
        check(r.rc == 0, '%s: exit status %d' % (what, r.rc))
        text = r.text()
        want = 'Batch terminated, %d page%s scanned' % (pages, '' if pages == 1 else 's')
        check(want in text, '%s: no "%s"' % (what, want))
        check('sane_start: Document feeder out of documents' in text, '%s: not ended by the empty feeder' % what)
        check('sane_read:' not in text, '%s: a read failed' % what)
        check(len(r.ops('StartScanning')) == 1, '%s: more than one job' % what)
        expect_files(r, ['p%d.pnm' % k for k in range(1, pages + 1)], what)
        expect_eof_before_next_ready(r, stamped(r, r'^Scanned page (\d+)\.'), pages, what)
        expect_all_freed(r, what)


def case_paced_scanadf(s):
    """scanadf: n files for n pages, "Scanned n pages", and each page's
    "Scanned document outK" before the next page is ready."""
    table = [row for row in s.table() if not (row[0] == 20 and row[1] == ADF_DUPLEX)]
    for sheets, source in table:
        pages = pages_of(sheets, source)
        what = 'scanadf, %d sheets, %s' % (sheets, source)
        r = s.run(paced(sheets), ['scanadf', '-v', '-d', DEVICE, '--source', source] + AREA + ['-o', 'out%d'])
        check(r.rc == 0, '%s: exit status %d' % (what, r.rc))
        check('Scanned %d pages' % pages in r.text(), '%s: no "Scanned %d pages"' % (what, pages))
        expect_files(r, ['out%d' % k for k in range(1, pages + 1)], what)
        expect_eof_before_next_ready(r, stamped(r, r'^Scanned document out(\d+)$'), pages, what)
        expect_all_freed(r, what)


def case_paced_python(s):
    """python3-sane, start() and snap(no_cancel=True) page by page: each
    snap() returns before the next page is ready; the batch ends when
    start() reports the empty feeder."""
    for sheets, source in s.table():
        pages = pages_of(sheets, source)
        what = 'python3-sane, %d sheets, %s' % (sheets, source)
        r = s.run(paced(sheets), ['/usr/bin/python3', PYTHON_FRONTEND, DEVICE, '.', source, 'batch'])
        check(r.rc == 0, '%s: exit status %d' % (what, r.rc))
        out = [text.split() for _, stream, text in r.lines if stream == 'out']
        eof = {int(w[1]): int(w[2]) for w in out if w[0] == 'eof'}
        sizes = {w[3] for w in out if w[0] == 'eof'}
        check(sizes == {'%dx%d' % (SIZE, SIZE)}, '%s: page sizes %s' % (what, sizes))
        ends = [' '.join(w[2:]) for w in out if w[0] == 'end']
        check(ends == ['Document feeder out of documents'], '%s: the batch ended with %s' % (what, ends))
        check(len(r.ops('StartScanning')) == 1, '%s: more than one job' % what)
        expect_files(r, ['p%d.pnm' % k for k in range(1, pages + 1)], what)
        expect_eof_before_next_ready(r, eof, pages, what)
        expect_all_freed(r, what)


# The cancel cases: pages 1 and 2 come at the pace, page 3 takes five
# seconds (within the backend's 10 s limit for a page at 100 dpi); the
# frontend has read pages 1 and 2 and waits in sane_start for page 3.
SLOW_THIRD = {'paceMs': 300, 'pages': [{}, {}, {'paceMs': 5000}, {}]}
THIRD_READY_MS = 300 + 300 + 5000


def expect_cancelled_job(r, what, asked_us, returned_us):
    """The waiting sane_start came back within the bound, long before page
    3 would have been ready; the job was aborted, page 3 never handed over,
    every page given back."""
    t0 = r.job_start_us()
    third = t0 + THIRD_READY_MS * 1000
    took = (returned_us - asked_us) / 1000
    check(asked_us < returned_us, '%s: sane_start returned before the cancel' % what)
    check(took < CANCEL_BOUND_MS, '%s: sane_start returned %.1f ms after the cancel' % (what, took))
    check(returned_us < third, '%s: sane_start returned after page 3 was ready' % what)
    aborts = r.ops('AbortScanning')
    check(aborts and aborts[0]['result'] == 1 and asked_us <= aborts[0]['monoUs'],
          '%s: the job was not aborted after the cancel: %s' % (what, aborts))
    handed = [t['pagenum'] for t in r.ops('ReadImageData') if 'pagenum' in t and t['monoUs'] < aborts[0]['monoUs']]
    check(handed == [1, 2], '%s: pages handed over in the cancelled job: %s' % (what, handed))
    expect_all_freed(r, what)
    print('%s: sane_start returned %.1f ms after the cancel' % (what, took), flush=True)


def case_paced_cancel_python(s):
    """python3-sane: another thread calls cancel() while start() waits for
    page 3; start() raises CANCELLED within one poll, and a new job then
    scans its page 1."""
    what = 'python3-sane'
    r = s.run(SLOW_THIRD, ['/usr/bin/python3', PYTHON_FRONTEND, DEVICE, '.', ADF, 'cancel', '2', '500'])
    check(r.rc == 0, '%s: exit status %d' % (what, r.rc))
    ev = {}
    for _, stream, text in r.lines:
        w = text.split()
        if stream == 'out' and w and w[0] not in ev:
            ev[w[0]] = w
    for key in ('waiting', 'cancel', 'cancelled', 'start', 'again'):
        check(key in ev, '%s: no "%s" event' % (what, key))
    status = ' '.join(ev['start'][2:])
    check(re.fullmatch(r'Operation was cancell?ed', status), '%s: the waiting start() gave "%s"' % (what, status))
    check(int(ev['waiting'][1]) < int(ev['cancel'][1]), '%s: cancelled before start() was called' % what)
    expect_cancelled_job(r, what, int(ev['cancel'][1]), int(ev['start'][1]))
    check(' '.join(ev['again'][2:]) == 'GOOD', '%s: the next job\'s start() gave %s' % (what, ev['again'][2:]))
    check(len(r.ops('StartScanning')) == 2, '%s: not a new job after the cancel' % what)
    expect_files(r, ['p1.pnm', 'p2.pnm', 'q1.pnm'], what)


def case_paced_cancel_scanimage(s):
    """scanimage --batch, Ctrl-C while it waits in sane_start for page 3
    (its handler calls sane_cancel): sane_start reports the cancel within
    one poll; pages 1 and 2 are kept."""
    what = 'scanimage'
    moments = {}

    def on_line(proc, us, text):
        if text == 'Scanning page 3' and 'signal' not in moments:
            # scanimage prints this just before its sane_start of page 3.
            time.sleep(0.5)
            moments['signal'] = time.monotonic_ns() // 1000
            os.killpg(proc.pid, signal.SIGINT)
        elif 'sane_start: Operation was cancel' in text and 'returned' not in moments:
            moments['returned'] = us

    r = s.run(SLOW_THIRD, ['scanimage', '-d', DEVICE, '--source', ADF] + AREA +
              ['--format=pnm', '--batch=p%d.pnm'], on_line=on_line)
    check('signal' in moments, '%s: never reached "Scanning page 3"' % what)
    check('returned' in moments, '%s: no "sane_start: Operation was cancelled"' % what)
    check(r.rc != 0, '%s: exit status 0 after Ctrl-C' % what)
    expect_cancelled_job(r, what, moments['signal'], moments['returned'])
    check(len(r.ops('StartScanning')) == 1, '%s: more than one job' % what)
    expect_files(r, ['p1.pnm', 'p2.pnm'], what)


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith('case_')}


def main():
    if sys.argv[1:2] == ['--list']:
        print('\n'.join(CASES))
        return 0
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in CASES:
        sys.stderr.write('usage: paced_cases.py {%s} BUILD_DIR SIMULATOR_DIR [SANITIZER]\n' % ','.join(CASES))
        return 2
    if not os.environ.get('KELMORA_IN_SANDBOX'):
        sys.stderr.write('refusing to run outside tests/tools/sandbox.sh\n')
        return 2
    s = Session(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else '')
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
