#!/usr/bin/env python3
"""Randomised frontend: seeded sequences of SANE calls through SANE's dll
loader (libsane.so.1, via ctypes) against the built backend and the scan-core
simulator.  Each sequence plays a random scenario (page delays, jams, cover
open, pages passed over or without data, jobs that never end on their own,
page numbers up to 2147483647) with a random call order: one or two handles
on the device, starts, reads with any buffer size (1 byte, less than a line,
more than a page), mode and resolution changes between pages, cancels (plain,
from a SIGALRM handler, and from a second thread while the main thread is
blocked in sane_start or sane_read), closes, sane_exit with handles open and
sane_init again.

Every sequence runs in a child process of its own, with the backend's
allocation checker (zuscan5_memchk=2) and log (zuscan5_debuglog=1) on:
  - no end within the time bound: a hang;
  - ended by a signal: a crash;
  - "Memory leak" / "memory leak@" on standard error: a leak;
  - the simulator's trace: every UnInitialize with no page outstanding, every
    page handed over given back exactly once.
The child checks each status against a model of what the backend promises:
after a cancel reads return SANE_STATUS_CANCELLED until the next sane_start,
which begins a fresh job; a GOOD read carries 1 to max_length bytes, and the
bytes are the simulator's pattern for the page in the job's mode (whatever
options were set since the job began); EOF comes after exactly the page's
bytes; the batch ends in sane_start (NO_DOCS after the library's end,
IO_ERROR when the job stopped short of it); a second handle's start is
refused with DEVICE_BUSY while the first handle's job holds the scan core.
Where a cancel from another thread or a signal crosses a call, the call may
also return CANCELLED, and the model only narrows again once the outcome is
seen.

usage (inside tests/tools/sandbox.sh):
  random_frontend.py [--count N] [--first-seed S] [--jobs J] BUILD_DIR SIMULATOR_DIR
  random_frontend.py --seed N BUILD_DIR SIMULATOR_DIR      (replay one sequence)
"""
import argparse
import collections
import ctypes
import faulthandler
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tools'))
from simscanner import DEVICE, expected_row, register_simulator_scanner  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SANE_ENV = os.path.normpath(os.path.join(HERE, '..', 'tools', 'sane-env.sh'))
SANDBOX = os.path.normpath(os.path.join(HERE, '..', 'tools', 'sandbox.sh'))
INT32_MAX = 2147483647

# ---------------------------------------------------------------------------
# SANE's C interface
# ---------------------------------------------------------------------------

GOOD, UNSUPPORTED, CANCELLED, DEVICE_BUSY, INVAL, EOF, JAMMED, NO_DOCS, COVER_OPEN, IO_ERROR, NO_MEM, \
    ACCESS_DENIED = range(12)
STATUS_NAMES = ['GOOD', 'UNSUPPORTED', 'CANCELLED', 'DEVICE_BUSY', 'INVAL', 'EOF', 'JAMMED', 'NO_DOCS',
                'COVER_OPEN', 'IO_ERROR', 'NO_MEM', 'ACCESS_DENIED']


def sname(st):
    return STATUS_NAMES[st] if 0 <= st < len(STATUS_NAMES) else 'status%d' % st


def snames(sts):
    return '{%s}' % ','.join(sorted(sname(s) for s in sts))


START_STATUSES = {GOOD, NO_DOCS, IO_ERROR, INVAL, JAMMED, COVER_OPEN, CANCELLED, DEVICE_BUSY}
READ_STATUSES = {GOOD, EOF, CANCELLED, INVAL, NO_DOCS, JAMMED, COVER_OPEN, IO_ERROR}
# A read with no page to deliver: any refusal but a cancel that never came.
NO_PAGE_READ = READ_STATUSES - {GOOD, CANCELLED}

TYPE_INT, TYPE_STRING = 1, 3
CONSTRAINT_WORD_LIST, CONSTRAINT_STRING_LIST = 2, 3
ACTION_GET, ACTION_SET = 0, 1
FRAME_GRAY, FRAME_RGB = 0, 1


class OptionDescriptor(ctypes.Structure):
    _fields_ = [('name', ctypes.c_char_p), ('title', ctypes.c_char_p), ('desc', ctypes.c_char_p),
                ('type', ctypes.c_int), ('unit', ctypes.c_int), ('size', ctypes.c_int), ('cap', ctypes.c_int),
                ('constraint_type', ctypes.c_int), ('constraint', ctypes.c_void_p)]


class Parameters(ctypes.Structure):
    _fields_ = [('format', ctypes.c_int), ('last_frame', ctypes.c_int), ('bytes_per_line', ctypes.c_int),
                ('pixels_per_line', ctypes.c_int), ('lines', ctypes.c_int), ('depth', ctypes.c_int)]


class Device(ctypes.Structure):
    _fields_ = [('name', ctypes.c_char_p), ('vendor', ctypes.c_char_p), ('model', ctypes.c_char_p),
                ('type', ctypes.c_char_p)]


def load_sane():
    lib = ctypes.CDLL('libsane.so.1')
    H = ctypes.c_void_p
    sigs = {
        'sane_init': (ctypes.c_int, [ctypes.POINTER(ctypes.c_int), ctypes.c_void_p]),
        'sane_exit': (None, []),
        'sane_get_devices': (ctypes.c_int, [ctypes.POINTER(ctypes.POINTER(ctypes.POINTER(Device))), ctypes.c_int]),
        'sane_open': (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(H)]),
        'sane_close': (None, [H]),
        'sane_get_option_descriptor': (ctypes.POINTER(OptionDescriptor), [H, ctypes.c_int]),
        'sane_control_option': (ctypes.c_int, [H, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                               ctypes.POINTER(ctypes.c_int)]),
        'sane_get_parameters': (ctypes.c_int, [H, ctypes.POINTER(Parameters)]),
        'sane_start': (ctypes.c_int, [H]),
        'sane_read': (ctypes.c_int, [H, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]),
        'sane_cancel': (None, [H]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


# ---------------------------------------------------------------------------
# Scenarios and the simulator's pattern
# ---------------------------------------------------------------------------

# Scan mode label -> kind of SANE frame
MODES = {'24bit Color[Fast]': 'rgb', 'True Gray': 'gray', 'Black & White': 'bw', 'Gray[Error Diffusion]': 'bw'}
DEFAULT_MODE, DEFAULT_DPI = '24bit Color[Fast]', 100

# Page statuses (ReadImageData's result with the page) and the SANE status
# sane_start turns them into.
ST_JAM, ST_COVER, ST_NODOCS, ST_UNKNOWN_CAUSE, ST_NO_CLASS = 0x0C000091, 0x0C0000A0, 0x0C000090, 0x0C000055, 0x12


def page_sane_status(status):
    if status >> 24 == 0:
        return GOOD
    return {0: GOOD, 0x90: NO_DOCS, 0x91: JAMMED, 0xA0: COVER_OPEN}.get(status & 0xFF, INVAL)


def deliverable(page):
    """The backend hands the frontend a page with an error cause, or one
    with pixels that is not marked to be passed over."""
    st = page.get('status', 0)
    if st >> 24 != 0 and st & 0xFF != 0:
        return True
    return not page.get('skip', False) and not page.get('noData', False)


def make_scenario(rng):
    n = rng.choices([0, 1, 2, 3, 4, 6, 8], weights=[4, 20, 22, 20, 14, 12, 8])[0]
    start = rng.choices([1, 'gaps', 'top', 'high'], weights=[50, 20, 20, 10])[0]
    if start == 'top':
        nums = list(range(INT32_MAX - n + 1, INT32_MAX + 1))
    elif start == 'high':
        nums = sorted(rng.sample(range(INT32_MAX - 1000, INT32_MAX + 1), n))
    elif start == 'gaps':
        nums, p = [], 0
        for _ in range(n):
            p += rng.randint(1, 50)
            nums.append(p)
    else:
        nums = list(range(1, n + 1))
    pages = []
    for num in nums:
        if rng.random() < 0.15:  # a wide page: colour lines longer than small buffers
            w, h = rng.randint(200, 700), rng.randint(1, 5)
        else:
            w, h = rng.randint(1, 48), rng.randint(1, 24)
        page = {'pagenum': num, 'width': w, 'height': h}
        if rng.random() < 0.5:
            page['delayMs'] = rng.randint(1, 300)
        if rng.random() < 0.15:
            page['receivingPolls'] = rng.randint(1, 2)
        r = rng.random()
        if r < 0.04:
            page['status'] = ST_JAM
        elif r < 0.06:
            page['status'] = ST_COVER
        elif r < 0.08:
            page['status'] = ST_NODOCS
        elif r < 0.10:
            page['status'] = ST_UNKNOWN_CAUSE
        elif r < 0.12:
            page['status'] = ST_NO_CLASS
        if rng.random() < 0.08:
            page['noData'] = True
        if rng.random() < 0.06:
            page['skip'] = True
        pages.append(page)
    scen = {'caps': {'category': 2}, 'pages': pages,
            'end': rng.choices(['allend', 'never', 'waitInsertion'], weights=[65, 20, 15])[0]}
    if rng.random() < 0.1:
        scen['results'] = {'StartScanning': 0x70210006}
        if rng.random() < 0.8:
            scen['startFailures'] = rng.randint(1, 2)
    return scen


def line_bytes(kind, width):
    return {'rgb': 3 * width, 'gray': width, 'bw': (width + 7) // 8}[kind]


class PageImage:
    """The bytes of one page and which bits of them count (padding bits at
    the end of a one-bit row carry nothing)."""

    def __init__(self, kind, pagenum, width, height):
        self.data = b''.join(expected_row(kind, pagenum, y, width) for y in range(height))
        self.line = line_bytes(kind, width)
        pad = (8 - width % 8) % 8 if kind == 'bw' else 0
        self.last_mask = (0xFF << pad) & 0xFF

    def mismatch(self, pos, chunk):
        """Offset of the first differing byte of `chunk` read at `pos`, or None."""
        want = self.data[pos:pos + len(chunk)]
        if chunk == want:
            return None
        for i, (a, b) in enumerate(zip(chunk, want)):
            m = self.last_mask if (pos + i) % self.line == self.line - 1 else 0xFF
            if a & m != b & m:
                return pos + i
        return None if len(chunk) == len(want) else pos + len(want)


# ---------------------------------------------------------------------------
# The model of one handle and its job
# ---------------------------------------------------------------------------

class CheckFailed(Exception):
    pass


def time_limit(dpi):
    return 10 if dpi < 300 else (30 if dpi <= 600 else 120)


class Job:
    def __init__(self, scen, kind, dpi):
        self.kind, self.dpi = kind, dpi
        delivered = []
        self.end = 'allend' if scen['end'] == 'allend' else 'never'
        for p in scen['pages']:
            delivered.append(p)
            if p.get('status', 0) != 0:  # ReadImageData's error result: the job stops here
                self.end = 'stopped'
                break
        self.pages = [p for p in delivered if deliverable(p)]
        self.i = -1            # current page (index into self.pages)
        self.pos = 0           # bytes of it read
        self.page_done = False  # its EOF was returned
        self.page_good = False  # sane_start gave it with GOOD
        self.image = None

    def select(self, i):
        self.i, self.pos, self.page_done = i, 0, False
        p = self.pages[i]
        self.page_good = page_sane_status(p.get('status', 0)) == GOOD
        self.image = PageImage(self.kind, p['pagenum'], p['width'], p['height']) if self.page_good else None

    def tail_status(self):
        """What sane_start gives after the last page: NO_DOCS after the
        library's end, IO_ERROR after a stop (error result or time limit)."""
        return NO_DOCS if self.end == 'allend' else IO_ERROR


class Handle:
    def __init__(self, ptr, label):
        self.ptr, self.label = ptr, label
        self.mode, self.dpi = DEFAULT_MODE, DEFAULT_DPI
        self.cancelled = False   # a cancel came since the last sane_start
        self.loose = False       # the model lost track (a cancel crossed a start ...)
        self.job = None
        self.job_exists = False  # True / False / None (unknown): holds the scan core


class Pred:
    """What a call may return, whether it waits without end (until the job
    thread's time limit), and how the model moves on with the result."""

    def __init__(self, statuses, blocks=False, update=None, image=None):
        self.statuses, self.blocks, self.update, self.image = set(statuses), blocks, update, image


# ---------------------------------------------------------------------------
# Cancels from another thread or a signal handler
# ---------------------------------------------------------------------------

class Canceller:
    """sane_cancel of `target` after `delay` seconds from a second thread or
    from a SIGALRM handler.  A thread that must free a call which would
    otherwise wait for the job's time limit repeats its cancel every 100 ms
    until the call is over (a cancel that comes just before sane_start looks
    at the handle only ends the job before it).  `begun` counts the cancels
    that started, `done` those that returned, `seen` those the model took in:
    a call that began after a cancel returned saw it; one that ended before
    a cancel began did not; any other may have met it."""
    armed_signal = None

    def __init__(self, lib, target, route, delay, repeat=False):
        self.lib, self.target, self.route, self.delay, self.repeat = lib, target, route, delay, repeat
        self.begun = self.done = self.seen = 0
        self.stop = False
        self.thread = None

    def _cancel(self):
        self.begun += 1
        self.lib.sane_cancel(self.target.ptr)
        self.done += 1

    def arm(self):
        if self.route == 'thread':
            def run():
                time.sleep(self.delay)
                while True:
                    self._cancel()
                    if not self.repeat or self.stop:
                        break
                    time.sleep(0.1)
            self.thread = threading.Thread(target=run, daemon=True)
            self.thread.start()
        else:
            Canceller.armed_signal = self
            signal.setitimer(signal.ITIMER_REAL, self.delay)

    @staticmethod
    def on_alarm(signum, frame):
        c = Canceller.armed_signal
        if c is not None and c.begun == 0:
            c._cancel()

    def wait(self):
        self.stop = True
        if self.thread is not None:
            self.thread.join(30)
        else:
            deadline = time.monotonic() + 10
            while self.done == 0 and time.monotonic() < deadline:
                time.sleep(0.01)  # the handler runs here
            signal.setitimer(signal.ITIMER_REAL, 0)
            Canceller.armed_signal = None
        if self.done == 0 or self.begun != self.done:
            raise CheckFailed('the %s cancel did not run' % self.route)


# ---------------------------------------------------------------------------
# The child: one sequence
# ---------------------------------------------------------------------------

class Sequence:
    def __init__(self, seed, scen, trace_path):
        self.seed, self.scen, self.trace_path = seed, scen, trace_path
        self.rng = random.Random('calls-%d' % seed)
        self.lib = load_sane()
        self.inited = False
        self.handles = []
        self.canceller = None
        self.calls = 0
        self.waited_for_limit = False
        self.buf = ctypes.create_string_buffer(1 << 17)
        self.opened = 0
        self._quiet_reads = self._quiet_bytes = 0
        self.allow_block = False  # the current call may wait for the job's time limit
        signal.signal(signal.SIGALRM, Canceller.on_alarm)

    # -- output -----------------------------------------------------------
    def log(self, text):
        self.calls += 1
        sys.stdout.write('%3d %s\n' % (self.calls, text))
        sys.stdout.flush()

    def fail(self, text):
        raise CheckFailed(text)

    # -- helpers ----------------------------------------------------------
    def start_failures_left(self):
        """StartScanning calls that still fail: the scenario's count less
        those made since the library's last Initialize (from the trace)."""
        res = self.scen.get('results', {}).get('StartScanning', 0)
        if res == 0:
            return 0
        limit = self.scen.get('startFailures', -1)
        if limit < 0:
            return 1 << 30
        made = 0
        if os.path.exists(self.trace_path):
            with open(self.trace_path) as f:
                for line in f:
                    if '"op":"Initialize"' in line.replace(' ', ''):
                        made = 0
                    elif '"op":"StartScanning"' in line.replace(' ', ''):
                        made += 1
        return max(0, limit - made)

    def others(self, h):
        return [g for g in self.handles if g is not h]

    def apply_cancel(self, h):
        """A cancel that came between two calls of the handle."""
        h.cancelled = True
        h.loose = False

    # -- predictions ------------------------------------------------------
    def predict_fresh(self, h):
        if self.start_failures_left() > 0:
            def upd(st):
                h.job, h.job_exists = None, False
            return Pred({INVAL}, update=upd)
        job = Job(self.scen, MODES[h.mode], h.dpi)
        if not job.pages:
            # Nothing to deliver: ERR1 after the library's end; after a stop
            # (or the time limit of a job that never ends) an I/O error.
            st = INVAL if job.end == 'allend' else IO_ERROR

            def upd(s):
                h.job, h.job_exists = None, False
            return Pred({st}, blocks=job.end == 'never', update=upd)
        first = page_sane_status(job.pages[0].get('status', 0))

        def upd(st):
            job.select(0)
            h.job, h.job_exists = job, True
        return Pred({first}, update=upd)

    def predict_start(self, h):
        if h.loose:
            def upd(st):
                if st == CANCELLED:
                    h.cancelled, h.loose, h.job_exists = True, False, None
                else:
                    h.job_exists = True if st in (GOOD, JAMMED, COVER_OPEN) else None
            return Pred(START_STATUSES, blocks=True, update=upd)
        job = None if h.cancelled else h.job
        if job is None:
            busy = [g.job_exists for g in self.others(h)]
            if True in busy:
                def upd(st):
                    h.cancelled, h.job, h.job_exists = False, None, False
                return Pred({DEVICE_BUSY}, update=upd)
            fresh = self.predict_fresh(h)
            statuses = set(fresh.statuses)
            if None in busy:
                statuses.add(DEVICE_BUSY)

            def upd(st):
                h.cancelled = False
                if st == DEVICE_BUSY:
                    h.job, h.job_exists = None, False
                    for g in self.others(h):
                        if g.job_exists is None:
                            g.job_exists = True
                    return
                for g in self.others(h):
                    g.job_exists = False
                fresh.update(st)
            return Pred(statuses, blocks=fresh.blocks, update=upd)
        if not job.page_done:
            # sane_start again before the page's EOF: the backend does not
            # say what comes; the model lets go until a cancel.
            def upd(st):
                h.loose = True
                h.job_exists = True if st in (GOOD, JAMMED, COVER_OPEN, NO_DOCS, INVAL) else None
            return Pred(START_STATUSES - {CANCELLED, DEVICE_BUSY}, update=upd)
        nxt = job.i + 1
        if nxt < len(job.pages):
            def upd(st):
                job.select(nxt)
            return Pred({page_sane_status(job.pages[nxt].get('status', 0))}, update=upd)

        def upd_end(st):
            h.job, h.job_exists = None, False
        return Pred({job.tail_status()}, update=upd_end)

    def predict_read(self, h, max_len):
        if h.cancelled:
            return Pred({CANCELLED})
        if h.loose:
            return Pred(READ_STATUSES, blocks=True)
        job = h.job
        if job is None or not job.page_good or job.page_done:
            return Pred(NO_PAGE_READ)
        size = len(job.image.data)
        if job.pos < size:
            def upd(st, n=0):
                job.pos += n
            return Pred({GOOD}, update=upd, image=job.image)
        # The EOF waits for the next page or the end of the job; after the
        # last page of a job that never ends, that is the time limit.
        last = job.i == len(job.pages) - 1

        def upd_eof(st, n=0):
            job.page_done = True
        return Pred({EOF}, blocks=last and job.end == 'never', update=upd_eof)

    # -- calls ------------------------------------------------------------
    def before_call(self):
        """Cancels that have returned came before the call."""
        c = self.canceller
        if c is not None and c.done > c.seen:
            c.seen = c.done
            if c.target in self.handles:
                self.apply_cancel(c.target)
                self.log('  (cancel of %s from the %s came)' % (c.target.label, c.route))

    def crossed(self, h):
        """A cancel of `h` began that the model has not taken in: it may
        have met the call that just ended."""
        c = self.canceller
        return c is not None and c.target is h and c.begun > c.seen

    def do_start(self, h):
        self.before_call()
        pred = self.predict_start(h)
        t0 = time.monotonic()
        st = self.lib.sane_start(h.ptr)
        dt = time.monotonic() - t0
        crossed = self.crossed(h)
        self.log('start %s -> %s [%.0f ms]%s' % (h.label, sname(st), dt * 1000, ' (cancel crossed)' if crossed else ''))
        if crossed:
            # The cancel may have come before the start looked at the handle
            # (the start then ends the old job and begins afresh) or after (it
            # sticks): the model lets go unless the start says CANCELLED.
            allowed = START_STATUSES - ({DEVICE_BUSY} if not any(
                g.job_exists is not False for g in self.others(h)) else set())
            if st not in allowed:
                self.fail('start %s: %s while a cancel crossed it, expected one of %s'
                          % (h.label, sname(st), snames(allowed)))
            self.canceller.seen = self.canceller.begun
            if st == CANCELLED:
                h.cancelled, h.loose, h.job_exists = True, False, None
            else:
                h.cancelled, h.loose = False, True
                h.job_exists = True if st in (GOOD, JAMMED, COVER_OPEN) else None
            return st
        if st not in pred.statuses:
            self.fail('start %s: %s, expected %s' % (h.label, sname(st), snames(pred.statuses)))
        if pred.update:
            pred.update(st)
        return st

    def do_read(self, h, max_len):
        self.before_call()
        pred = self.predict_read(h, max_len)
        length = ctypes.c_int(-7)
        t0 = time.monotonic()
        st = self.lib.sane_read(h.ptr, self.buf, max_len, ctypes.byref(length))
        dt = time.monotonic() - t0
        n = length.value
        crossed = self.crossed(h)
        note = ' (cancel crossed)' if crossed else ''
        if st != GOOD or dt > 0.1:
            self.log_quiet_reads()
            self.log('read %s max=%d -> %s len=%d [%.0f ms]%s' % (h.label, max_len, sname(st), n, dt * 1000, note))
        else:
            self._quiet_reads += 1
            self._quiet_bytes += n
        if st == GOOD:
            if not 0 < n <= max_len:
                self.fail('read %s max=%d: GOOD with length %d' % (h.label, max_len, n))
        elif n != 0:
            self.fail('read %s: %s with length %d' % (h.label, sname(st), n))
        allowed = pred.statuses | ({CANCELLED} if crossed else set())
        if st not in allowed:
            self.fail('read %s max=%d: %s, expected %s' % (h.label, max_len, sname(st), snames(allowed)))
        if st == GOOD and pred.image is not None:
            job = h.job
            chunk = self.buf.raw[:n]
            if job.pos + n > len(pred.image.data):
                self.fail('read %s: %d bytes past the end of page %d (%d of %d read)'
                          % (h.label, n, job.pages[job.i]['pagenum'], job.pos, len(pred.image.data)))
            bad = pred.image.mismatch(job.pos, chunk)
            if bad is not None:
                p = job.pages[job.i]
                self.fail('read %s: page %d (%s, %dx%d) differs at byte %d (line %d)'
                          % (h.label, p['pagenum'], job.kind, p['width'], p['height'], bad, bad // pred.image.line))
        if pred.update and st in (GOOD, EOF):
            pred.update(st, n)
        c = self.canceller
        if st == CANCELLED or (crossed and c.done > c.seen):
            # A cancel stays until the next start: from here on reads say so.
            h.cancelled, h.loose = True, False
            if crossed:
                c.seen = c.done
        return st, n

    # -- actions ----------------------------------------------------------
    def act_init(self):
        v = ctypes.c_int(0)
        st = self.lib.sane_init(ctypes.byref(v), None)
        self.log('init -> %s' % sname(st))
        if st != GOOD:
            self.fail('sane_init: %s' % sname(st))
        self.inited = True

    def act_exit(self):
        self.log('exit (%d handles open)' % len(self.handles))
        self.lib.sane_exit()
        self.inited = False
        self.handles = []

    def act_get_devices(self):
        lst = ctypes.POINTER(ctypes.POINTER(Device))()
        st = self.lib.sane_get_devices(ctypes.byref(lst), 0)
        names = []
        if st == GOOD:
            i = 0
            while lst[i]:
                names.append(lst[i].contents.name.decode())
                i += 1
        self.log('get_devices -> %s %s' % (sname(st), names))
        if st != GOOD or DEVICE not in names:
            self.fail('sane_get_devices: %s %s' % (sname(st), names))

    def act_open(self):
        ptr = ctypes.c_void_p()
        st = self.lib.sane_open(DEVICE.encode(), ctypes.byref(ptr))
        self.opened += 1
        label = 'h%d' % self.opened
        self.log('open -> %s %s' % (sname(st), label))
        if st != GOOD:
            self.fail('sane_open: %s' % sname(st))
        self.handles.append(Handle(ptr, label))

    def act_close(self, h):
        self.log('close %s' % h.label)
        self.lib.sane_close(h.ptr)
        self.handles.remove(h)

    def act_cancel(self, h):
        self.log('cancel %s' % h.label)
        self.lib.sane_cancel(h.ptr)
        self.apply_cancel(h)

    def find_option(self, h, name):
        for i in range(1, 64):
            d = self.lib.sane_get_option_descriptor(h.ptr, i)
            if not d:
                return None, None
            if d.contents.name == name.encode():
                return i, d.contents
        return None, None

    def act_option(self, h):
        which = self.rng.choice(['mode', 'resolution'])
        i, d = self.find_option(h, which)
        if i is None:
            self.fail('no option %s' % which)
        info = ctypes.c_int(0)
        if which == 'mode':
            lst = ctypes.cast(d.constraint, ctypes.POINTER(ctypes.c_char_p))
            values = []
            while lst[len(values)]:
                values.append(lst[len(values)].decode())
            value = self.rng.choice(values)
            buf = ctypes.create_string_buffer(value.encode(), max(d.size, len(value) + 1))
            st = self.lib.sane_control_option(h.ptr, i, ACTION_SET, buf, ctypes.byref(info))
            back = ctypes.create_string_buffer(max(d.size, 64))
            gst = self.lib.sane_control_option(h.ptr, i, ACTION_GET, back, None)
            got = back.value.decode()
        else:
            words = ctypes.cast(d.constraint, ctypes.POINTER(ctypes.c_int))
            values = [words[k] for k in range(1, words[0] + 1)]
            value = self.rng.choice(values)
            w = ctypes.c_int(value)
            st = self.lib.sane_control_option(h.ptr, i, ACTION_SET, ctypes.byref(w), ctypes.byref(info))
            back = ctypes.c_int(-1)
            gst = self.lib.sane_control_option(h.ptr, i, ACTION_GET, ctypes.byref(back), None)
            got = back.value
        self.log('set %s %s=%s -> %s (reads back %s)' % (h.label, which, value, sname(st), got))
        if st != GOOD or gst != GOOD or got != value:
            self.fail('setting %s to a listed value %r: %s, reads back %r (%s)'
                      % (which, value, sname(st), got, sname(gst)))
        if which == 'mode':
            h.mode = value
        else:
            h.dpi = value
        job = h.job
        if not h.loose and not h.cancelled and job is not None and job.page_done and job.i + 1 < len(job.pages):
            self.log('  (set between pages of a job)')

    def act_params(self, h):
        p = Parameters()
        st = self.lib.sane_get_parameters(h.ptr, ctypes.byref(p))
        self.log('get_parameters %s -> %s format=%d depth=%d %dx%d bpl=%d'
                 % (h.label, sname(st), p.format, p.depth, p.pixels_per_line, p.lines, p.bytes_per_line))
        if st != GOOD:
            self.fail('sane_get_parameters: %s' % sname(st))
        kinds = {(FRAME_RGB, 8): 'rgb', (FRAME_GRAY, 8): 'gray', (FRAME_GRAY, 1): 'bw'}
        kind = kinds.get((p.format, p.depth))
        if kind is None or p.pixels_per_line < 0 or p.bytes_per_line != line_bytes(kind, p.pixels_per_line):
            self.fail('inconsistent frame parameters')
        job = h.job
        c = self.canceller
        if (not h.loose and not h.cancelled and job is not None and job.page_good and not job.page_done
                and (c is None or c.target is not h or c.begun == c.seen)):
            pg = job.pages[job.i]
            want = (job.kind, pg['width'], pg['height'])
            if (kind, p.pixels_per_line, p.lines) != want:
                self.fail('parameters during page %d: %s %dx%d, expected the job\'s %s %dx%d'
                          % (pg['pagenum'], kind, p.pixels_per_line, p.lines, *want))

    def read_size(self, h):
        line = 0
        if h.job is not None and h.job.image is not None:
            line = h.job.image.line
        r = self.rng.random()
        if r < 0.12:
            return 1
        if r < 0.2:
            return self.rng.randint(2, 7)
        if r < 0.4 and line > 1:
            return self.rng.randint(1, line - 1)
        if r < 0.5 and line > 0:
            return line + self.rng.choice([0, 1, -1 if line > 1 else 0, 33])
        if r < 0.8:
            return self.rng.randint(1, 5000)
        return self.rng.choice([32768, 65536, 1 << 17])

    def act_readloop(self, h, limit):
        """Reads until a status other than GOOD (or `limit` reads); stops
        before a read that would wait for the job's time limit unless a
        thread's cancel is on its way."""
        sizes = self.rng.choice(['one', 'mixed', 'small'])
        fixed = self.read_size(h)
        if sizes == 'small':
            fixed = self.rng.randint(1, 3)
        self._quiet_reads = self._quiet_bytes = 0
        reads = 0
        self.log('read loop %s (%s sizes, at most %d reads)' % (h.label, sizes, limit))
        page_bytes = len(h.job.image.data) if h.job is not None and h.job.image is not None else 0
        bound = page_bytes + 10  # no GOOD read with nothing in it, no read past the page
        while reads < limit:
            self.before_call()
            pred = self.predict_read(h, 1)
            c = self.canceller
            rescue = c is not None and c.route == 'thread' and c.target is h
            if pred.blocks and not rescue and not self.allow_block:
                self.log('  (read loop stops before a read that waits for the time limit)')
                break
            size = fixed if sizes != 'mixed' else self.read_size(h)
            if sizes == 'small' and page_bytes > 4000:
                size = self.rng.randint(64, 4000)
            st, n = self.do_read(h, size)
            reads += 1
            if st != GOOD:
                break
            if reads > bound + 50 and not h.loose:
                self.fail('read %s: %d GOOD reads of a %d-byte page' % (h.label, reads, page_bytes))
        self.log_quiet_reads()

    def log_quiet_reads(self):
        if self._quiet_reads:
            self.log('  (%d GOOD reads, %d bytes in all, not listed)' % (self._quiet_reads, self._quiet_bytes))
        self._quiet_reads = self._quiet_bytes = 0

    def run(self):
        steps = self.rng.randint(10, 40)
        self.act_init()
        for _ in range(steps):
            self.step()
            self.resolve_canceller()
        if self.inited:
            for h in list(self.handles):
                if self.rng.random() < 0.4:
                    self.act_close(h)
            self.act_exit()
        self.log('done')

    def resolve_canceller(self):
        c = self.canceller
        if c is None:
            return
        c.wait()
        if c.done > c.seen and c.target in self.handles:
            self.apply_cancel(c.target)
            self.log('  (cancel of %s from the %s came after the call)' % (c.target.label, c.route))
        self.canceller = None

    def step(self):
        rng = self.rng
        if not self.inited:
            self.act_init()
            return
        acts = {'open': 30 if not self.handles else (6 if len(self.handles) < 2 else 0),
                'init_again': 2, 'exit': 3, 'get_devices': 2}
        if self.handles:
            acts.update({'close': 4, 'option': 8, 'params': 5, 'start': 20, 'read': 8, 'readloop': 24,
                         'cancel': 7})
        h = rng.choice(self.handles) if self.handles else None
        if h is not None and not h.loose and not h.cancelled:
            # Lean towards what a frontend does next: read a page it has,
            # start when it has none.
            job = h.job
            if job is not None and job.page_good and not job.page_done:
                acts['readloop'] += 40
                acts['start'] = 3
            elif job is None or job.page_done:
                acts['start'] += 25
            if job is not None and job.page_done and job.i + 1 < len(job.pages):
                acts['option'] += 25  # between two pages of one job
        act = rng.choices(list(acts), weights=list(acts.values()))[0]
        if act == 'open':
            self.act_open()
        elif act == 'init_again':
            self.act_init()
        elif act == 'exit':
            self.act_exit()
        elif act == 'get_devices':
            self.act_get_devices()
        else:
            if act == 'close':
                self.act_close(h)
            elif act == 'option':
                self.act_option(h)
            elif act == 'params':
                self.act_params(h)
            elif act == 'cancel':
                self.act_cancel(h)
            else:
                self.scan_call(h, act)

    def scan_call(self, h, act):
        """A start, a read or a read loop, perhaps with a cancel on its way
        from a thread or a signal handler."""
        rng = self.rng
        pred = self.predict_start(h) if act == 'start' else self.predict_read(h, 1)
        blocks = pred.blocks or (act == 'readloop' and self.tail_ahead(h))
        route = None
        if blocks:
            job = h.job if act != 'start' else None
            dpi = job.dpi if job is not None else h.dpi
            if (not h.loose and not self.waited_for_limit and time_limit(dpi) == 10 and rng.random() < 0.5
                    and not self.canceller):
                self.waited_for_limit = self.allow_block = True
                self.log('  (this call waits for the job\'s time limit)')
            else:
                route = 'thread'
        elif rng.random() < 0.2:
            route = rng.choice(['thread', 'thread', 'signal'])
        if route is not None:
            target = h
            if len(self.handles) > 1 and rng.random() < 0.15 and not blocks:
                target = rng.choice(self.others(h))
            delay = rng.choice([0.0, rng.uniform(0.001, 0.05), rng.uniform(0.05, 0.5)])
            if route == 'signal':
                delay = max(delay, 0.001)
            self.canceller = Canceller(self.lib, target, route, delay, repeat=blocks)
            self.log('  (cancel of %s armed from the %s in %.0f ms%s)'
                     % (target.label, route, delay * 1000, ', repeated until the call returns' if blocks else ''))
            self.canceller.arm()
        if act == 'start':
            self.do_start(h)
        elif act == 'read':
            self._quiet_reads = self._quiet_bytes = 0
            self.do_read(h, self.read_size(h))
        else:
            self.act_readloop(h, rng.choice([1 << 30, 1 << 30, rng.randint(1, 40)]))
        self.allow_block = False

    def tail_ahead(self, h):
        """A read loop on this handle would reach the EOF of the last page of
        a job that never ends (which waits for the time limit)."""
        job = h.job
        return (not h.loose and not h.cancelled and job is not None and job.end == 'never' and job.page_good
                and not job.page_done and job.i == len(job.pages) - 1)


def child_main(seed):
    faulthandler.enable()
    # A hang shows where Python waits (the parent adds the native stacks).
    faulthandler.dump_traceback_later(int(os.environ.get('RANDOM_FRONTEND_TIMEOUT', '60')) - 5, exit=False)
    with open(os.environ['KELMORA_SIM']) as f:
        scen = json.load(f)
    seq = Sequence(seed, scen, os.environ['KELMORA_SIM_TRACE'])
    sys.stdout.write('seed %d pid %d\n' % (seed, os.getpid()))
    sys.stdout.flush()
    try:
        seq.run()
    except CheckFailed as e:
        sys.stdout.write('FAIL: %s\n' % e)
        sys.stdout.flush()
        os._exit(3)
    sys.stdout.flush()
    return 0


# ---------------------------------------------------------------------------
# The parent: runs sequences in child processes and judges their ends
# ---------------------------------------------------------------------------

def judge_trace(trace_path):
    """Problems the simulator's trace shows: pages not given back, pages
    given back twice or unknown, the library left initialised."""
    problems = []
    lines = []
    if os.path.exists(trace_path):
        with open(trace_path) as f:
            lines = [json.loads(line) for line in f if line.strip()]
    ops = collections.defaultdict(list)
    for t in lines:
        ops[t['op']].append(t)
    got = collections.Counter(t['pagenum'] for t in ops['ReadImageData'] if 'pagenum' in t)
    freed = collections.Counter(t['pagenum'] for t in ops['FreeImageData'] if t['result'] == 0)
    bad = [t for t in ops['FreeImageData'] if t['result'] != 0]
    if bad:
        problems.append('FreeImageData failed: %s' % bad[:5])
    if got != freed:
        problems.append('pages handed over %s but given back %s' % (dict(got), dict(freed)))
    inits = [t for t in ops['Initialize'] if t['result'] == 0]
    if len(inits) != len(ops['UnInitialize']):
        problems.append('%d Initialize but %d UnInitialize' % (len(inits), len(ops['UnInitialize'])))
    for t in ops['UnInitialize']:
        if t.get('outstandingPages') != 0:
            problems.append('pages outstanding at UnInitialize: %s' % t)
    return problems


def native_stacks(pid):
    try:
        out = subprocess.run(['gdb', '-p', str(pid), '-batch', '-ex', 'thread apply all bt'],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return out.stdout.decode(errors='replace')
    except (OSError, subprocess.TimeoutExpired) as e:
        return 'no native stacks: %s' % e


class Child:
    def __init__(self, seed, args, work):
        self.seed, self.args = seed, args
        self.dir = tempfile.mkdtemp(dir=work, prefix='seq%d.' % seed)
        self.scen = make_scenario(random.Random('scenario-%d' % seed))
        scen_path = os.path.join(self.dir, 'scenario.json')
        self.trace = os.path.join(self.dir, 'trace')
        with open(scen_path, 'w') as f:
            json.dump(self.scen, f)
        env = dict(os.environ, KELMORA_SIM=scen_path, KELMORA_SIM_TRACE=self.trace, zuscan5_memchk='2',
                   zuscan5_debuglog='1', RANDOM_FRONTEND_TIMEOUT=str(args.timeout), PYTHONUNBUFFERED='1')
        self.out = open(os.path.join(self.dir, 'calls'), 'w+')
        self.err = open(os.path.join(self.dir, 'stderr'), 'w+')
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(
            [SANE_ENV, args.build, args.simdir, sys.executable, os.path.abspath(__file__), '--child', str(seed)],
            env=env, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL, start_new_session=True)

    def python_pid(self):
        self.out.seek(0)
        first = self.out.readline().split()
        return int(first[3]) if len(first) >= 4 and first[2] == 'pid' else None

    def finish(self):
        """None when the sequence passed, else the failure report."""
        problems = []
        stacks = ''
        if self.proc.poll() is None:  # over time
            pid = self.python_pid()
            if pid is not None:
                stacks = native_stacks(pid)
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            problems.append('hang: no end within %d s' % self.args.timeout)
        rc = self.proc.returncode
        self.out.seek(0)
        calls = self.out.read()
        self.err.seek(0)
        err = self.err.read()
        if not problems:
            if rc >= 128 or rc < 0:
                sig = rc - 128 if rc >= 128 else -rc
                try:
                    name = signal.Signals(sig).name
                except ValueError:
                    name = '?'
                problems.append('crash: ended by signal %d (%s)' % (sig, name))
            elif rc == 3:
                problems.append('check failed: %s' % calls.strip().splitlines()[-1])
            elif rc != 0:
                problems.append('frontend error, exit status %d' % rc)
            if 'Memory leak' in err or 'memory leak@' in err:
                problems.append('leak reported by the allocation checker')
            if rc == 0:
                problems.extend(judge_trace(self.trace))
        self.elapsed = time.monotonic() - self.t0
        self.calls = calls
        if not problems:
            return None
        interesting = [l for l in err.splitlines() if any(k in l for k in (
            'leak', 'bugchk', 'Traceback', 'Error', 'File "', 'Fatal', 'ERROR', 'sanitizer', 'thread'))]
        report = ['=' * 72,
                  'FAILED seed %d: %s' % (self.seed, '; '.join(problems)),
                  'replay: %s %s %s --seed %d %s %s' % (SANDBOX, sys.executable, os.path.abspath(__file__),
                                                        self.seed, self.args.build, self.args.simdir),
                  '--- scenario', json.dumps(self.scen),
                  '--- calls', calls.rstrip(),
                  '--- standard error (selected lines; whole file %s)' % os.path.join(self.dir, 'stderr')]
        report += interesting[-60:]
        if stacks:
            report += ['--- native stacks', stacks]
        return '\n'.join(report)


def parent_main(args):
    if not os.environ.get('KELMORA_IN_SANDBOX'):
        sys.stderr.write('refusing to run outside tests/tools/sandbox.sh\n')
        return 2
    args.build = os.path.abspath(args.build)
    args.simdir = os.path.abspath(args.simdir)
    register_simulator_scanner()
    work = tempfile.mkdtemp(prefix='random-frontend.')
    seeds = [args.seed] if args.seed is not None else list(range(args.first_seed, args.first_seed + args.count))
    pending = list(seeds)
    running = []
    # What the sequences met, for the summary.
    seen = collections.Counter()
    marks = [('-> EOF', 'page ends'), ('-> DEVICE_BUSY', 'busy refusals'), ('-> NO_DOCS', 'NO_DOCS'),
             ('-> IO_ERROR', 'IO_ERROR'), ('-> JAMMED', 'jams'), ('-> CANCELLED', 'CANCELLED'),
             ('cancel crossed', 'calls crossed by a cancel'), ('from the signal came', 'signal cancels'),
             ('from the thread came', 'thread cancels'), ('this call waits', 'time-limit waits'),
             ('exit (', 'exits'), ('set between pages', 'option sets between pages')]
    failures = []
    passed = 0
    t0 = time.monotonic()
    while pending or running:
        while pending and len(running) < args.jobs:
            running.append(Child(pending.pop(0), args, work))
        time.sleep(0.05)
        for c in list(running):
            if c.proc.poll() is None and time.monotonic() - c.t0 < args.timeout:
                continue
            running.remove(c)
            report = c.finish()
            for mark, what in marks:
                seen[what] += c.calls.count(mark)
            if report is None:
                passed += 1
                if args.verbose or args.seed is not None:
                    print('seed %d passed (%.1f s)' % (c.seed, c.elapsed))
                    if args.seed is not None:
                        c.out.seek(0)
                        print(c.out.read().rstrip())
            else:
                failures.append(c.seed)
                print(report)
            sys.stdout.flush()
    print('random frontend: %d sequences in %.0f s%s' % (len(seeds), time.monotonic() - t0,
                                                          ', failing seeds %s' % failures if failures else ''))
    print('met: ' + ', '.join('%s %d' % (what, seen[what]) for _, what in marks))
    print('%d passed, %d failed' % (passed, len(failures)))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--child', type=int, help=argparse.SUPPRESS)
    ap.add_argument('--seed', type=int, help='run this one sequence and show its calls')
    ap.add_argument('--count', type=int, default=80, help='sequences to run (default 80, about 70 s)')
    ap.add_argument('--first-seed', type=int, default=1, help='seed of the first sequence (default 1)')
    ap.add_argument('--jobs', type=int, default=2, help='sequences at a time (default 2)')
    ap.add_argument('--timeout', type=int, default=60, help='seconds a sequence may take (default 60)')
    ap.add_argument('--verbose', action='store_true')
    ap.add_argument('build', nargs='?')
    ap.add_argument('simdir', nargs='?')
    args = ap.parse_args()
    if args.child is not None:
        return child_main(args.child)
    if not args.build or not args.simdir:
        ap.error('BUILD_DIR and SIMULATOR_DIR are needed')
    return parent_main(args)


if __name__ == '__main__':
    sys.exit(main())
