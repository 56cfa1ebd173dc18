#!/usr/bin/env python3
"""Hand-built seeds for scancore_fuzz, written into fuzz/corpus/scancore.

An input of scancore_fuzz is read through libFuzzer's FuzzedDataProvider
twice over: the target takes a length from the input's end and that many
bytes from its front as the hostile scan core's script, then draws the
frontend's steps from the end of what is left; the scan core draws its
answers from the end of its script.  FuzzedDataProvider takes a number in
[lo, hi] as the fewest little-endian bytes that hold hi - lo, read from the
end backwards.  The classes below write those bytes, one draw at a time in
the order the target and the scan core make them (fuzz/scancore_fuzz.cpp,
fuzz/hostile_scancore.cpp).  Once its script is used up the scan core
reports ALLEND: a script ends where its job should end.

Run KELMORA_HOSTILE_TRACE=1 tests/tools/sandbox.sh build-fuzz/fuzz/scancore_fuzz
fuzz/corpus/scancore/seed-... to see a seed's calls and the script bytes left.

usage: make-scancore-seeds.py [OUTDIR]   (default fuzz/corpus/scancore)
"""
import os
import sys

INT32 = (-(2**31), 2**31 - 1)


class Draws:
    """Numbers drawn from the end of a FuzzedDataProvider's data."""

    def __init__(self):
        self.chunks = []

    def range(self, lo, hi, value):
        assert lo <= value <= hi, (lo, hi, value)
        span = hi - lo
        n = 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        self.chunks.append((value - lo).to_bytes(n, "little"))
        return self

    def u8(self, value):
        return self.range(0, 255, value)

    def i32(self, value):
        return self.range(*INT32, value)

    def bool(self, value):
        return self.u8(1 if value else 0)

    def data(self):
        return b"".join(reversed(self.chunks))


# The scan core's answers (hostile_scancore.cpp): each method draws what
# the call of the same name draws, the plain answer unless told otherwise.
XFERREADY, ALLEND, RECEIVING, WAITINGNEXTPAGE = 0, 10, 11, 12
OK, FEEDER_EMPTY, JAMMED, COVER_OPEN, ODD_RESULT = 0, 12, 13, 14, 15
ODD_RESULTS = 7  # kOddResults: 0x0C000000, 0x0C000001, 0x0D000090, 1, kLoadFailed, ~0, 0xFF


class Script(Draws):
    def __init__(self, ignore_abort=False, stall=False):
        super().__init__()
        self.u8((0xF0 if stall else 0) | (0x0F if ignore_abort else 0))

    def result(self, one_in):  # a plain success
        return self.range(0, one_in - 1, 0)

    def open_device(self):
        """Initialize at sane_init, then sane_open's calls: the plain
        flatbed with a duplex feeder."""
        self.result(24)  # Initialize
        self.result(24)  # SelectDevice
        self.range(0, 31, 0)  # CheckConnection: connected
        self.result(32)  # GetSelectedDevInfo
        self.result(24).range(0, 23, 0)  # QueryDeviceCapabilities, record written
        self.range(0, 3, 0)  # the plain record
        return self

    def start(self):
        return self.result(16)  # StartScanning

    def status(self, s):
        return self.range(0, 15, s)

    def page(self, width=16, height=4, onebit=False, result=OK, odd=None, fill=0x80):
        """XFERREADY, then ReadImageData: a page numbered on from the last
        with a block of exactly its rows, or a status without a page."""
        self.status(XFERREADY)
        self.range(0, 15, result)
        if result == ODD_RESULT:
            self.bool(True).range(0, ODD_RESULTS - 1, odd)
        if result in (FEEDER_EMPTY, JAMMED, COVER_OPEN, ODD_RESULT):
            return self.range(0, 15, 13)  # nothing written
        self.range(0, 15, 0)  # a page
        self.range(0, 15, 0)  # the next number
        self.range(0, 3, 0)  # in the job's layout
        self.range(0, 11, 0).range(1, 96, width)
        self.range(0, 11, 0).range(1, 48, height)
        if onebit:
            self.range(0, 3, 0)  # no row padding
        self.range(0, 11, 0)  # the stride and block as the rows need
        self.range(0, 23, 0)  # with a block
        self.u8(fill)
        return self.range(0, 15, 0)  # not to be skipped

    def waits(self, status, count):
        for _ in range(count):
            self.status(status)
        return self


# The frontend's steps (scancore_fuzz.cpp).
SET, GET, PARAMETERS, START, READ_PAGE, READ, CANCEL, REOPEN = range(8)
CANCEL_FROM_THREAD, SECOND_HANDLE, OTHER_ENTRY_POINTS = 0xF8, 0xF9, 0xFA
READ_SIZES = [1, 2, 3, 7, 32, 33, 34, 35, 64, 100, 255, 1024, 4096, 32768, 65536]
OPT_MODE, OPT_SOURCE = 2, 4


class Frontend(Draws):
    def __init__(self, list_devices=False):
        super().__init__()
        self.bool(list_devices)  # sane_get_devices first
        self.range(0, 15, 1)  # the scanner's own name

    def step(self, s):
        return self.u8(s)

    def read_size(self, size):
        return self.range(0, 7, 1).range(0, len(READ_SIZES) - 1, READ_SIZES.index(size))

    def set_choice(self, option, index, count):
        """Sets a string option to entry `index` of its list of `count`."""
        self.step(SET).range(1, 16, option)
        return self.range(0, 5, 1).range(0, count - 1, index)

    def start(self):
        return self.step(START)

    def read_page(self, size=32768):
        return self.step(READ_PAGE).read_size(size)

    def read(self, size, reads):
        return self.step(READ).read_size(size).range(1, 4, reads)

    def cancel(self):
        return self.step(CANCEL)

    def cancel_from_thread(self, delay_us, start=True, size=4096, reads=4):
        self.step(CANCEL_FROM_THREAD).range(0, 3000, delay_us).bool(start)
        return self.read_size(size).range(0, 8, reads)

    def second_handle(self, size=32768, reads=8, cancel=False):
        """Opens a second handle; its reads are drawn only if it started."""
        self.step(SECOND_HANDLE)
        self._second = (size, reads, cancel)
        return self

    def second_started(self):
        size, reads, _ = self._second
        return self.read_size(size).range(1, 64, reads)

    def second_done(self):
        return self.bool(self._second[2])

    def other_entry_points(self, non_blocking, status, action, option):
        self.step(OTHER_ENTRY_POINTS).bool(non_blocking).range(-1, 13, status)
        return self.range(0, 2, action).range(-2, 40, option)


def seed(script, frontend):
    """The input: the script in front, the length of the script drawn first
    from the end, then the frontend's steps.  The steps run while bytes are
    left; then sane_exit closes the handle."""
    s = script.data()
    steps = frontend.data()
    for n in (1, 2):
        total = len(s) + len(steps) + n
        if total < 256**n:
            return s + steps + len(s).to_bytes(n, "little")
    raise ValueError("seed too long")


# The source and mode lists of the plain record, as the options give them.
SOURCES = ["FlatBed", "ADF left", "ADF centre", "ADF left duplex", "ADF centre duplex"]
MODES = ["24bit Color[Fast]", "Black & White", "True Gray", "Gray[Error Diffusion]"]


def batch(pages, end, **page):
    """A feeder batch of `pages` plain pages ended by `end` (a page result,
    or ALLEND)."""
    sc = Script().open_device().start()
    for _ in range(pages):
        sc.page(**page)
    if end != ALLEND:
        sc.page(result=end)
    return sc


def seeds():
    out = {}
    # One flatbed page read whole, then sane_start past it: NO_DOCS.
    sc = Script().open_device().start().page()
    fe = Frontend().start().read_page().start()
    out["flatbed-page-then-no-docs"] = seed(sc, fe)

    # Feeder batches that end in each page status class the backend maps:
    # the empty feeder (NO_DOCS), a jam, the cover open, and a status of
    # the class with an unknown cause.
    for name, end in [("feeder-empty", FEEDER_EMPTY), ("jam", JAMMED), ("cover-open", COVER_OPEN)]:
        fe = Frontend().set_choice(OPT_SOURCE, 2, len(SOURCES))
        for _ in range(3):
            fe.start().read_page()
        out[f"adf-two-pages-then-{name}"] = seed(batch(2, end), fe)
    sc = Script().open_device().start().page()
    sc.page(result=ODD_RESULT, odd=1)  # 0x0C000001: the class, a cause unknown
    fe = Frontend().start().read_page().start().read_page()
    out["page-then-unknown-cause"] = seed(sc, fe)

    # A duplex batch in one-bit black and white: four sides, read in small
    # pieces so that lines are split across reads.
    sc = Script().open_device().start()
    for _ in range(4):
        sc.page(width=40, height=6, onebit=True)
    fe = Frontend().set_choice(OPT_SOURCE, 4, len(SOURCES)).set_choice(OPT_MODE, MODES.index("Black & White"), len(MODES))
    for _ in range(5):
        fe.start().read(33, 4).read_page(7)
    out["duplex-onebit-four-sides"] = seed(sc, fe)

    # The scan core waits (RECEIVING, the next page, the document) before
    # each page; the frontend cancels after the first page.
    sc = Script().open_device().start().waits(RECEIVING, 3).page().waits(WAITINGNEXTPAGE, 2).page()
    fe = Frontend().set_choice(OPT_SOURCE, 1, len(SOURCES)).start().read_page().cancel().start()
    out["adf-waits-then-cancel"] = seed(sc, fe)

    # A cancel from another thread while sane_start waits for the first
    # page (the scan core stalls: RECEIVING until AbortScanning), then one
    # while the second page is being read, and a new job after both.
    sc = Script(stall=True).open_device().start().waits(RECEIVING, 40)
    fe = Frontend().cancel_from_thread(300).start().read_page()
    out["cancel-from-thread-while-start-waits"] = seed(sc, fe)
    sc = Script().open_device().start().page().page(width=96, height=48).waits(RECEIVING, 30)
    fe = Frontend().start().read_page().cancel_from_thread(50, size=1, reads=8)
    out["cancel-from-thread-while-reading"] = seed(sc, fe)
    # A read after the page's EOF waits for the job to say whether another
    # page follows (the scan core stalls); the cancel comes meanwhile.
    sc = Script(stall=True).open_device().start().page().waits(RECEIVING, 30)
    fe = Frontend().start().read_page().cancel_from_thread(200, start=False, size=64, reads=2)
    out["cancel-from-thread-while-read-waits-past-eof"] = seed(sc, fe)

    # A second handle while the first one's job holds the scan core
    # (DEVICE_BUSY): the job has delivered its two pages and said ALLEND
    # (the read after the last page's EOF waits for that, so the second
    # handle's sane_open draws after the job thread's last draw), and it
    # holds the scan core until its next sane_start.  Then a second handle
    # with the scan core free, whose own job runs.
    sc = Script().open_device().start().page().page().status(ALLEND)
    sc.result(24).range(0, 31, 0).result(32).result(24).range(0, 23, 0).range(0, 3, 0)  # second sane_open
    fe = Frontend().start().read_page().start().read_page().read(1024, 1).second_handle(cancel=True)
    fe.second_done().start()
    out["second-handle-while-job-holds-core"] = seed(sc, fe)
    sc = Script().open_device()
    sc.result(24).range(0, 31, 0).result(32).result(24).range(0, 23, 0).range(0, 3, 0)
    sc.start().page()
    fe = Frontend().second_handle().second_started().second_done().start()
    out["second-handle-own-job"] = seed(sc, fe)

    # The entry points around a scan: I/O mode both ways, the select
    # descriptor, status texts, descriptors and SET_AUTO and unknown
    # actions for options in and out of range.
    sc = Script().open_device()
    fe = Frontend()
    options = [2, 0, -2, 17, 40, 4]
    for status in range(-1, 14):  # every status text, and an unknown code
        fe.other_entry_points(status % 2, status, status % 3, options[status % len(options)])
    out["other-entry-points"] = seed(sc, fe)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "corpus", "scancore")
    os.makedirs(outdir, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(outdir, "seed-" + name), "wb") as f:
            f.write(data)
        print(f"seed-{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
