#!/usr/bin/python3
"""A feeder batch through Debian's python3-sane the way a scripting user
reads one page by page without cancelling between pages: start(), then
snap(no_cancel=True), until start() reports the empty feeder.  (scan()
would cancel the job after every page.)  Run under tests/tools/sane-env.sh.

Every event is printed with the moment it happened, in microseconds on the
monotonic clock the scan-core simulator's trace uses (time.monotonic_ns),
so that the test can set them beside the library's page-ready times.

usage: paced_frontend.py DEVICE OUT_DIR SOURCE batch
         "eof K US WxH" once page K has been read to its end (saved as
         OUT_DIR/pK.pnm when the batch is over); "end US STATUS" for the
         start() that ended the batch
       paced_frontend.py DEVICE OUT_DIR SOURCE cancel K WAIT_MS
         reads pages 1..K like batch, then calls start() for page K + 1
         while another thread waits WAIT_MS and calls cancel():
         "waiting US" just before that start(), "cancel US" just before
         cancel(), "cancelled US" after it returned, "start US STATUS" when
         the waiting start() returned; then a new job: "again US STATUS" and
         "eof 1 US WxH" for its first page (saved as OUT_DIR/q1.pnm)
"""
import sys
import threading
import time

import sane
# snap() imports PIL.Image on its first call and a first save() loads PIL's
# file plugins: both are done here, so that neither delays a page.
from PIL import Image

Image.init()


def now_us():
    return time.monotonic_ns() // 1000


def say(*words):
    print(*words, flush=True)


# Pages read, saved when the batch is over: (file name, image).
kept = []


def read_page(dev, k, name='p'):
    image = dev.snap(no_cancel=True)
    t = now_us()
    kept.append(('%s%d.pnm' % (name, k), image))
    say('eof', k, t, '%dx%d' % image.size)


def start(dev):
    """start(); "GOOD" or the SANE status text it raised."""
    try:
        dev.start()
        return 'GOOD'
    except sane._sane.error as e:
        return str(e)


def main():
    device, out, source, mode = sys.argv[1:5]
    sane.init()
    dev = sane.open(device)
    dev.source = source
    dev.mode = 'True Gray'
    dev.resolution = 100
    dev.br_x = 20
    dev.br_y = 20
    if mode == 'batch':
        k = 0
        while True:
            status = start(dev)
            if status != 'GOOD':
                say('end', now_us(), status)
                break
            k += 1
            read_page(dev, k)
    elif mode == 'cancel':
        count, wait_ms = int(sys.argv[5]), int(sys.argv[6])
        for k in range(1, count + 1):
            status = start(dev)
            if status != 'GOOD':
                say('end', now_us(), status)
                return 1
            read_page(dev, k)

        def canceller():
            time.sleep(wait_ms / 1000)
            say('cancel', now_us())
            dev.cancel()
            say('cancelled', now_us())

        thread = threading.Thread(target=canceller)
        say('waiting', now_us())
        thread.start()
        status = start(dev)
        say('start', now_us(), status)
        thread.join()
        # The cancelled job is over: a new one starts with its page 1.
        status = start(dev)
        say('again', now_us(), status)
        if status == 'GOOD':
            read_page(dev, 1, 'q')
        dev.cancel()
    dev.close()
    sane.exit()
    for name, image in kept:
        image.save('%s/%s' % (out, name))
    return 0


if __name__ == '__main__':
    sys.exit(main())
