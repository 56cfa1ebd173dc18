#!/usr/bin/python3
"""Scripted frontends for end-to-end cases, run under tests/tools/sane-env.sh:
Debian's python3-sane through SANE's dll loader, and the backend library
itself through ctypes where the dll loader cannot reach a path (it never
calls a backend's sane_init twice).  Each prints one line per step; timed
steps add "(N ms)".

usage: python_frontend.py SCRIPT DEVICE [BACKEND_LIBRARY]
  cancel_after_page  start, page 1 of a feeder batch without cancelling
                     (snap(no_cancel=True)), cancel, close, exit
  exit_running       start, sane_exit with the job running, a second alive
  exit_idle          two idle handles, sane_exit, a second alive
  reinit             (ctypes) sane_init, a handle with a running job,
                     sane_init again, a new handle scans a page, sane_exit
"""
import ctypes
import os
import sys
import time


def timed(what, fn, *args):
    t = time.monotonic()
    result = fn(*args)
    print('%s (%d ms)' % (what, (time.monotonic() - t) * 1000), flush=True)
    return result


def feeder(dev):
    dev.source = 'Automatic Document Feeder(left aligned)'
    dev.mode = 'True Gray'
    dev.resolution = 100
    dev.br_x = 20
    dev.br_y = 20


def leave():
    # python3-sane closes its device objects when they are collected, which
    # after sane_exit would call into the unloaded backend: leave without.
    sys.stdout.flush()
    os._exit(0)


def cancel_after_page(device):
    import sane
    sane.init()
    dev = sane.open(device)
    feeder(dev)
    dev.start()
    image = dev.snap(no_cancel=True)
    print('page 1 %dx%d' % image.size, flush=True)
    timed('cancel', dev.cancel)
    timed('close', dev.close)
    sane.exit()
    print('exit', flush=True)


def exit_running(device):
    import sane
    sane.init()
    dev = sane.open(device)
    feeder(dev)
    dev.start()
    print('start', flush=True)
    timed('exit', sane.exit)
    time.sleep(1)
    print('alive', flush=True)
    leave()


def exit_idle(device):
    import sane
    sane.init()
    first = sane.open(device)
    second = sane.open(device)
    feeder(second)
    timed('exit', sane.exit)
    time.sleep(1)
    print('alive', flush=True)
    del first, second
    leave()


def reinit(device, library):
    lib = ctypes.CDLL(library)
    lib.sane_strstatus.restype = ctypes.c_char_p
    version = ctypes.c_int(0)
    devices = ctypes.c_void_p()

    def status(what, st):
        print('%s: %s' % (what, lib.sane_strstatus(st).decode()), flush=True)
        return st

    def open_handle():
        handle = ctypes.c_void_p()
        status('get_devices', lib.sane_get_devices(ctypes.byref(devices), 0))
        # Without the dll loader the name carries no backend prefix.
        name = device.split(':', 1)[-1].encode()
        if status('open', lib.sane_open(name, ctypes.byref(handle))) != 0:
            sys.exit(1)
        return handle

    status('init', lib.sane_init(ctypes.byref(version), None))
    first = open_handle()
    status('start', lib.sane_start(first))
    # The first handle and its job belong to the first initialisation.
    status('init', lib.sane_init(ctypes.byref(version), None))
    second = open_handle()
    status('start', lib.sane_start(second))
    buf = ctypes.create_string_buffer(65536)
    length = ctypes.c_int(0)
    total = 0
    while True:
        st = lib.sane_read(second, buf, len(buf), ctypes.byref(length))
        total += length.value
        if st != 0:
            break
    print('read %d' % total, end=' ', flush=True)
    status('read', st)
    lib.sane_cancel(second)
    lib.sane_close(second)
    lib.sane_exit()
    print('exit', flush=True)


def main():
    script, device = sys.argv[1], sys.argv[2]
    if script == 'reinit':
        reinit(device, sys.argv[3])
    else:
        {'cancel_after_page': cancel_after_page, 'exit_running': exit_running,
         'exit_idle': exit_idle}[script](device)


if __name__ == '__main__':
    main()
