#!/usr/bin/env python3
"""The user documentation against the project it describes.

Cases:
  links_resolve        every relative link and image in README.md and
                       docs/*.md (and the other READMEs) names a file that
                       exists, and every #anchor a heading of that page;
  code_paths_exist     every project path a code block or code span names
                       (scripts/demo.sh, tests/tools/sandbox.sh, ...) exists;
  man_pages_render     both manual pages, as the build configured them,
                       format with groff's warnings all on and give none;
  settings_documented  every settings key and environment variable the
                       backend reads (the list its own table prints, via
                       settings_list) is an entry of sane-kelmora1(5):
                       keys under CONFIGURATION, variables under ENVIRONMENT;
  settings_through_table
                       no backend source reads a setting or a variable by a
                       literal name, so the table is the whole list;
  catches_broken_docs  each check above reports the fault planted in a small
                       broken project (a check that sees nothing fails here).

usage: docs_cases.py --list | CASE PROJECT_ROOT BUILD_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

PAGES_GLOBS = ["README.md", "docs", "backend/README.md", "tests/README.md", "simulator/README.md"]
# Top-level folders whose paths a code block may name; build folders are
# made by the commands and are not checked.
PROJECT_FOLDERS = ("scripts", "tests", "bench", "fuzz", "packaging", "backend", "netconfig", "simulator", "cmake",
                   "docs", "scancore", ".ci")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```[^\n]*\n(.*?)^```", re.S | re.M)
SPAN = re.compile(r"`([^`\n]+)`")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$", re.M)
PATH = re.compile(r"(?:^|[\s'\"=(])(?:\./)?((?:%s)/[^\s'\"`,;:)]*)" % "|".join(re.escape(f) for f in PROJECT_FOLDERS))
# What a reader fills in: <name>, $VAR, globs, and the usual capitalised words.
PLACEHOLDER = re.compile(r"[<>*${}]|\.\.\.|…|XXXX|\b(?:NAME|DATE|VERSION|LABEL|TARGET|FILE|DIR|BUILD_DIR)\b")


def pages(root):
    for entry in PAGES_GLOBS:
        path = os.path.join(root, entry)
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                if name.endswith(".md"):
                    yield os.path.join(entry, name)
        elif os.path.isfile(path):
            yield entry


def read(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        return f.read()


def without_code(text):
    """The text with fenced blocks and code spans blanked out (links inside
    code are examples, not links)."""
    text = FENCE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    return SPAN.sub("``", text)


def slug(heading):
    """The anchor a heading gets: lower case, markup and punctuation dropped,
    spaces to hyphens (as the usual Markdown renderers do)."""
    text = re.sub(r"[`*_]|\[([^\]]*)\]\([^)]*\)", lambda m: m.group(1) or "", heading).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    result = set()
    for _, title in HEADING.findall(FENCE.sub("", text)):
        base = slug(title)
        n = seen.get(base, 0)
        seen[base] = n + 1
        result.add(base if n == 0 else "%s-%d" % (base, n))
    return result


def broken_links(root):
    faults = []
    for page in pages(root):
        text = read(root, page)
        for target in LINK.findall(without_code(text)):
            if re.match(r"^[a-z]+:", target):
                continue  # http:, mailto: ...: not ours to check
            path, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(root, dest)):
                faults.append("%s: link to %s: no such file" % (page, target))
                continue
            if anchor and dest.endswith(".md") and anchor not in anchors(read(root, dest)):
                faults.append("%s: link to %s: %s has no heading with anchor #%s" % (page, target, dest, anchor))
    return faults


def missing_paths(root):
    faults = []
    for page in pages(root):
        text = read(root, page)
        code = [m.group(1) for m in FENCE.finditer(text)] + SPAN.findall(FENCE.sub("", text))
        for block in code:
            for path in PATH.findall(block):
                path = path.rstrip(".")
                if PLACEHOLDER.search(path):
                    continue
                if not os.path.exists(os.path.join(root, path)):
                    faults.append("%s: names %s, which does not exist" % (page, path))
    return sorted(set(faults))


def man_pages(build):
    return [os.path.join(build, "packaging", "sane-kelmora1.5"), os.path.join(build, "packaging", "kelmorascan1config.8")]


def man_warnings(paths):
    faults = []
    for path in paths:
        if not os.path.isfile(path):
            faults.append("%s: missing (is the build configured?)" % path)
            continue
        run = subprocess.run(["groff", "-man", "-ww", "-z", path], capture_output=True, text=True)
        left = re.findall(r"@[A-Z_]+@", open(path, encoding="utf-8").read())
        if run.returncode != 0 or run.stderr.strip():
            faults.append("%s: groff -man -ww: %s" % (path, run.stderr.strip() or "status %d" % run.returncode))
        if left:
            faults.append("%s: not configured: %s" % (path, ", ".join(sorted(set(left)))))
    return faults


def backend_reads(build):
    """(kind, name) for every key and variable in the backend's own table."""
    out = subprocess.run([os.path.join(build, "tests", "docs", "settings_list")], capture_output=True, text=True,
                         check=True).stdout
    reads = [tuple(line.split(None, 1)) for line in out.splitlines() if line.strip()]
    if not reads:
        raise SystemExit("settings_list printed nothing")
    return reads


def section(man, name):
    """The roff source of one .SH section."""
    m = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(name), man, re.S | re.M)
    return m.group(1) if m else ""


def undocumented(man_path, reads):
    man = open(man_path, encoding="utf-8").read()
    faults = []
    for kind, name in reads:
        where = "CONFIGURATION" if kind == "key" else "ENVIRONMENT"
        roff_name = re.escape(name.replace("-", "\\-"))
        if not re.search(r"^\.TP\n\.B %s\s*$" % roff_name, section(man, where), re.M):
            faults.append("%s: %s %s has no entry under %s" % (man_path, kind, name, where))
    return faults


LITERAL_READ = re.compile(r"\b(get_inifile_(?:int|string)(?:_at|_in)?|level_from_env|getenv)\s*\(\s*(?:[^,()]*,\s*)?\"")


def literal_reads(backend):
    faults = []
    for folder, _, files in os.walk(backend):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            for n, line in enumerate(open(path, encoding="utf-8"), 1):
                if LITERAL_READ.search(line):
                    faults.append("%s:%d: reads a setting by a literal name: %s" % (path, n, line.strip()))
    return faults


def broken_fixture(scratch):
    """A small project with one fault for each check."""
    files = {
        "README.md": "# Top\n\nSee [the guide](docs/guide.md#missing-part), [gone](docs/gone.md) and"
                     " [fine](docs/guide.md#a-part-with-code).\n\n```sh\nbash scripts/absent.sh\n"
                     "bash scripts/present.sh  # fine\n```\n",
        "docs/guide.md": "# Guide\n\n## A part with `code`\n\nRun `tests/tools/nothing.sh`; `fuzz/corpus/<name>/` is a"
                         " placeholder.\n",
        "scripts/present.sh": "",
        "backend/reader.cpp": 'int x = get_inifile_int("Hidden", 0);\nint y = get_inifile_int(kKeyLog, 0);\n',
        "build/packaging/sane-kelmora1.5": ".TH T 5\n.SH CONFIGURATION\n.TP\n.B LOG\nLevel.\n"
                                           ".SH ENVIRONMENT\n.XQ\nunknown macro\n.SH FILES\n@SANE_BACKEND_DIR@\n",
    }
    for rel, body in files.items():
        path = os.path.join(scratch, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(body)
    return scratch


def catches_broken_docs():
    with tempfile.TemporaryDirectory() as scratch:
        root = broken_fixture(scratch)
        man = os.path.join(root, "build", "packaging", "sane-kelmora1.5")
        checks = [
            ("links", broken_links(root), ["docs/gone.md: no such file", "no heading with anchor #missing-part"]),
            ("paths", missing_paths(root), ["names scripts/absent.sh", "names tests/tools/nothing.sh"]),
            ("man pages", man_warnings([man]), ["groff -man -ww", "not configured: @SANE_BACKEND_DIR@"]),
            ("settings", undocumented(man, [("key", "LOG"), ("key", "MEMCHK"), ("env", "zuscan5_debuglog")]),
             ["key MEMCHK has no entry", "env zuscan5_debuglog has no entry"]),
            ("literal reads", literal_reads(os.path.join(root, "backend")), ['get_inifile_int("Hidden"']),
        ]
        failed = False
        for what, got, wants in checks:
            for want in wants:
                if not any(want in fault for fault in got):
                    print("the %s check missed '%s' on the fixture; it reported: %s" % (what, want, got))
                    failed = True
            if len(got) != len(wants):
                print("the %s check reported %d faults on the fixture, expected %d: %s" % (what, len(got), len(wants),
                                                                                           got))
                failed = True
        return 1 if failed else 0


def report(faults):
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def main():
    cases = ["links_resolve", "code_paths_exist", "man_pages_render", "settings_documented", "settings_through_table",
             "catches_broken_docs"]
    if sys.argv[1] == "--list":
        print("\n".join(cases))
        return 0
    case, root, build = sys.argv[1], sys.argv[2], sys.argv[3]
    if case == "links_resolve":
        return report(broken_links(root))
    if case == "code_paths_exist":
        return report(missing_paths(root))
    if case == "man_pages_render":
        return report(man_warnings(man_pages(build)))
    if case == "settings_documented":
        return report(undocumented(man_pages(build)[0], backend_reads(build)))
    if case == "settings_through_table":
        return report(literal_reads(os.path.join(root, "backend")))
    if case == "catches_broken_docs":
        return catches_broken_docs()
    print("unknown case %s" % case)
    return 2


if __name__ == "__main__":
    sys.exit(main())
