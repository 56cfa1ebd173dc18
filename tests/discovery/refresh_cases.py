#!/usr/bin/env python3
"""A live device list (settings key Refresh) as programs meet it: python3-sane
through SANE's dll loader calls sane_get_devices again and again, without
sane_exit, while registry entries and emulated USB scanners (umockdev,
tests/discovery/usb_harness --control) come and go between the calls.

Each case runs in two processes: this script, outside, starts itself
(--inside CASE) under tests/tools/sane-env.sh and usb_harness, with the
allocation checker at level 2; inside, the case drives python3-sane and
changes the files and devices.  Outside, the program's exit status and the
checker's report at sane_exit are checked.

usage: refresh_cases.py CASE BUILD_DIR SIMULATOR_DIR | --list
Runs inside tests/tools/sandbox.sh (private settings, catalogue and registry paths).
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
from simscanner import CATALOGUE, REGISTRY, Failure, check  # noqa: E402

SANE_ENV = os.path.join(HERE, '..', 'tools', 'sane-env.sh')
SETTINGS = '/usr/local/etc/sane.d/kelmora1.ini'
MAKER = '0x3a5c'
ADF = 'Automatic Document Feeder(left aligned)'


def write(path, text):
    with open(path, 'w') as f:
        f.write(text)


def registry(*entries):
    """The registry file with these (name, model, address) entries, in order."""
    write(REGISTRY, ''.join('DEVICE=%s , "%s" , Unknown , IP-ADDRESS=%s \n' % e for e in entries))


def catalogue(*models):
    write(CATALOGUE, '[Support Model]\n' + ''.join('0x%04x,1,0,"%s"\n' % (0x101 + i, m)
                                                   for i, m in enumerate(models)))


OFFICE = ('office', 'KS-100', '127.0.0.1')
LAB = ('lab', 'KS-100', '127.0.0.2')
HALL = ('hall', 'KS-100', '127.0.0.3')
OFFICE_MOVED = ('office', 'KS-100', '127.0.0.4')
ANNEX = ('annex', 'KS-200', '127.0.0.5')


# ---------------------------------------------------------------------------
# Inside: python3-sane under SANE's dll loader
# ---------------------------------------------------------------------------

def listed():
    """sane_get_devices now: the names, without "kelmora1:", in list order."""
    import sane
    return [d[0].split(':', 1)[1] for d in sane.get_devices()]


def expect_list(want, what):
    got = listed()
    check(got == want, '%s: listed %s, expected %s' % (what, got, want))


def expect_set(want, what):
    got = listed()
    check(sorted(got) == sorted(want), '%s: listed %s, expected (in any order) %s' % (what, got, want))


def opens(name):
    import sane
    try:
        dev = sane.open('kelmora1:' + name)
    except Exception:
        return False
    dev.close()
    return True


class Usb:
    """The harness's control pipes: devices plugged in and out."""

    def __init__(self):
        self.dir = os.environ['USB_CONTROL']

    def send(self, line):
        with open(os.path.join(self.dir, 'in'), 'w') as f:
            f.write(line + '\n')
        with open(os.path.join(self.dir, 'out')) as f:
            answer = f.readline().strip()
        check(answer == 'ok', 'usb_harness: %s: %s' % (line, answer))

    def plug(self, bus, port, pid, product):
        self.send('add bus=%d,port=%d,vid=%s,pid=0x%04x,mfg=Kelmora,product=%s' % (bus, port, MAKER, pid, product))

    def unplug(self, bus, port):
        self.send('remove %d-%d' % (bus, port))


def registry_names_inside():
    """Registry entries added and removed between calls, in each naming
    style: a scanner keeps its name, a new one takes a number never given,
    a gone one drops out (and its name opens nothing), the same name at
    another address is another scanner, and a model added to the catalogue
    lets its scanners in at the next call."""
    import sane
    style = int(os.environ['NAME_TYPE'])
    net = {0: 'net1;dev%d', 1: 'net1:%d', 2: 'net%02d:%s'}[style]

    def n(number, entry):
        return net % ((number, entry[0]) if style == 2 else (number,))

    registry(OFFICE)
    sane.init()
    steps = [
        # what, registry entries, expected list (in registry order)
        ('one scanner', [OFFICE], [n(0, OFFICE)]),
        ('one registered', [OFFICE, LAB], [n(0, OFFICE), n(1, LAB)]),
        ('first unregistered', [LAB], [n(1, LAB)]),
        ('a new one and the first again, before the second', [HALL, OFFICE, LAB],
         [n(2, HALL), n(0, OFFICE), n(1, LAB)]),
        ('same name, another address', [OFFICE_MOVED], [n(3, OFFICE_MOVED)]),
        ('a model the catalogue lacks', [OFFICE_MOVED, ANNEX], [n(3, OFFICE_MOVED)]),
    ]
    for what, entries, want in steps:
        registry(*entries)
        expect_list(want, what)
    check(not opens(n(0, OFFICE)), 'a name no longer listed opens a scanner')
    check(opens(n(3, OFFICE_MOVED)), 'a listed scanner does not open')
    catalogue('KS-100', 'KS-200')
    expect_list([n(3, OFFICE_MOVED), n(4, ANNEX)], 'the model added to the catalogue')
    registry()
    expect_list([], 'no scanner left')
    registry(ANNEX, LAB, OFFICE)
    expect_list([n(4, ANNEX), n(1, LAB), n(0, OFFICE)], 'all back')
    sane.exit()


def refresh_off_inside():
    """Refresh 0 (or no key): the list sane_init built, whatever changes,
    named in table order."""
    import sane
    registry(LAB, OFFICE)
    sane.init()
    expect_list(['net1;dev0', 'net1;dev1'], 'at start')
    registry(HALL)
    expect_list(['net1;dev0', 'net1;dev1'], 'after the registry changed')
    check(opens('net1;dev1'), 'the scanner listed at start does not open')
    sane.exit()


def usb_add_remove_inside():
    """USB scanners plugged in and out between calls (umockdev), beside a
    registered network scanner: names by bus and port (style 0) or by
    number (style 2) are kept, a different scanner in a port used before
    gets a name of its own."""
    import sane
    style = int(os.environ['NAME_TYPE'])
    usb = Usb()
    want = {
        0: ['bus1;dev2', 'bus1;dev3', 'bus1;dev2-1', 'net1;dev0'],
        2: ['usb00:ABC-100', 'usb01:ABC-100', 'usb02:DEF_200', 'net00:office'],
    }[style]
    a, b, c, office = want
    registry(OFFICE)
    sane.init()
    expect_set([a, office], 'at start')
    usb.plug(1, 3, 0x101, 'ABC-100 Series')
    expect_set([a, b, office], 'a second scanner plugged in')
    usb.unplug(1, 2)
    expect_set([b, office], 'the first unplugged')
    usb.plug(1, 2, 0x102, 'DEF 200')
    expect_set([b, c, office], 'another model in the first one\'s port')
    check(not opens(a), 'the unplugged scanner\'s name opens')
    usb.unplug(1, 2)
    usb.plug(1, 2, 0x101, 'ABC-100 Series')
    expect_set([a, b, office], 'the first plugged in again')
    check(listed()[-1] == office, 'the network scanner is not last')
    sane.exit()


def usb_port_reused_inside():
    """One port taken by three different models in turn, in the styles that
    name a USB scanner by bus and port: each new one collides with the name
    given out last (the one before it in that port) and takes the next
    suffix, up to "-2"; the name a gone scanner had opens nothing.  A
    different model in the other port then collides with the name given
    out first."""
    import sane
    style = int(os.environ['NAME_TYPE'])
    port = {0: 'bus1;dev%d', 1: 'bus1:%d'}[style]
    usb = Usb()
    registry()
    sane.init()
    expect_set([port % 3], 'at start')
    usb.plug(1, 2, 0x101, 'ABC-100 Series')
    expect_set([port % 3, port % 2], 'a scanner plugged into a fresh port')
    for pid, product, suffix in ((0x102, 'DEF 200', '-1'), (0x103, 'GHI 300', '-2')):
        usb.unplug(1, 2)
        usb.plug(1, 2, pid, product)
        expect_set([port % 3, port % 2 + suffix], 'model 0x%04x in the port the last name went to' % pid)
    check(not opens(port % 2), 'the first scanner\'s name opens the third one')
    check(not opens(port % 2 + '-1'), 'the second scanner\'s name opens the third one')
    check(opens(port % 2 + '-2'), 'the third scanner does not open')
    usb.unplug(1, 3)
    usb.plug(1, 3, 0x101, 'ABC-100 Series')
    expect_set([port % 3 + '-1', port % 2 + '-2'], 'another model in the port the first name went to')
    sane.exit()


def handle_outlives_listing_inside():
    """A handle whose scanner left the list: a whole feeder batch (three
    sheets) still comes through, with the list refreshed between pages, and
    it closes cleanly."""
    import sane
    sane.init()
    expect_list(['net1;dev0'], 'at start')
    dev = sane.open('kelmora1:net1;dev0')
    dev.source, dev.mode, dev.resolution, dev.br_x, dev.br_y = ADF, 'True Gray', 100, 20, 20
    registry()
    expect_list([], 'unregistered')
    pages = []
    while True:
        try:
            dev.start()
        except Exception as e:
            check('out of documents' in str(e), 'the batch ended with %r' % e)
            break
        pages.append(dev.snap(no_cancel=True).size)
        listed()
    check(pages == [(78, 78)] * 3, 'pages %s, expected three of 78 x 78' % pages)
    dev.close()
    del dev
    sane.exit()


# ---------------------------------------------------------------------------
# Outside: the program started, its end checked
# ---------------------------------------------------------------------------

def run_inside(build, simdir, case, settings, env=None, usb=()):
    """Runs CASE inside sane-env (and usb_harness when usb devices or a
    control folder are wanted); checks its exit status and that the
    allocation checker found nothing left at sane_exit."""
    write(SETTINGS, settings)
    work = tempfile.mkdtemp(prefix='refresh.')
    full_env = dict(os.environ, zuscan5_memchk='2', zuscan5_debuglog='1', USB_CONTROL=work)
    full_env.update(env or {})
    harness = [os.path.join(build, 'tests', 'discovery', 'usb_harness'), '--control', work]
    for d in usb:
        harness += ['--device', d]
    cmd = [SANE_ENV, build, simdir] + harness + ['--', '/usr/bin/python3', os.path.abspath(__file__), '--inside', case]
    proc = subprocess.run(cmd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
    err = proc.stderr.decode(errors='replace')
    what = '%s (%s)' % (case, settings.strip().replace('\n', ', '))
    if proc.returncode != 0:
        sys.stderr.write(err[-20000:])
    check(proc.returncode == 0, '%s: exit status %d' % (what, proc.returncode))
    check('bugchk_start MEMCHK=2' in err, '%s: the allocation checker was not on' % what)
    check('<<< sane_exit end >>>' in err, '%s: the session did not end' % what)
    check('Memory leak' not in err and 'memory leak@' not in err, '%s: leak reported:\n%s' % (what, err[-4000:]))


def case_registry_names(build, simdir):
    for style in (0, 1, 2):
        catalogue('KS-100')
        run_inside(build, simdir, 'registry_names', 'Refresh=1\nname_type=%d\n' % style,
                   env={'NAME_TYPE': str(style)})


def case_refresh_off(build, simdir):
    catalogue('KS-100')
    for settings in ('Refresh=0\n', '', 'Refresh=x\n'):
        run_inside(build, simdir, 'refresh_off', settings)


def case_usb_add_remove(build, simdir):
    catalogue('ABC-100', 'DEF 200', 'KS-100')
    for style in (0, 2):
        run_inside(build, simdir, 'usb_add_remove', 'Refresh=1\nname_type=%d\n' % style,
                   env={'NAME_TYPE': str(style)},
                   usb=['bus=1,port=2,vid=%s,pid=0x0101,mfg=Kelmora,product=ABC-100 Series' % MAKER])


def case_usb_port_reused(build, simdir):
    catalogue('ABC-100', 'DEF 200', 'GHI 300')
    for style in (0, 1):
        run_inside(build, simdir, 'usb_port_reused', 'Refresh=1\nname_type=%d\n' % style,
                   env={'NAME_TYPE': str(style)},
                   usb=['bus=1,port=3,vid=%s,pid=0x0102,mfg=Kelmora,product=DEF 200' % MAKER])


def case_handle_outlives_listing(build, simdir):
    catalogue('KS-100')
    registry(OFFICE)
    run_inside(build, simdir, 'handle_outlives_listing', 'Refresh=1\n')


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith('case_')}
INSIDE = {name[:-7]: fn for name, fn in globals().items() if name.endswith('_inside')}


def main():
    if sys.argv[1:2] == ['--list']:
        print('\n'.join(CASES))
        return 0
    if sys.argv[1:2] == ['--inside']:
        try:
            INSIDE[sys.argv[2]]()
        except Failure as e:
            sys.stderr.write('FAIL [%s, inside]: %s\n' % (sys.argv[2], e))
            sys.stderr.flush()
            os._exit(1)
        # python3-sane would close collected handles after sane_exit.
        sys.stdout.flush()
        os._exit(0)
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        sys.stderr.write('usage: refresh_cases.py {%s} BUILD_DIR SIMULATOR_DIR\n' % ','.join(sorted(CASES)))
        return 2
    if not os.environ.get('KELMORA_IN_SANDBOX'):
        sys.stderr.write('refusing to run outside tests/tools/sandbox.sh\n')
        return 2
    try:
        CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    except Failure as e:
        sys.stderr.write('FAIL [%s]: %s\n' % (sys.argv[1], e))
        return 1
    print('%s: ok' % sys.argv[1])
    return 0


if __name__ == '__main__':
    sys.exit(main())
