#!/usr/bin/env python3
"""The backend's layout against its map (backend/README.md).

Cases:
  map_names_exist      every folder and file the map names in backquotes
                       (`job/`, `scan_thread.cpp`, ...) exists under backend/
                       (or, for a path, under the project's root),
                       and every function it names (`check_page_record()`)
                       is defined there;
  includes_one_way     no two modules of the backend include each other,
                       directly or round a loop, apart from the logging and
                       settings pair (support/bugchk, support/ini); a module
                       is a header with its source files (job/scan.h with
                       job/scan_*.cpp counts as one);
  catches_missing_name, catches_include_loop
                       the two checks above fail on a small backend that
                       breaks them.

usage: layout_cases.py --list | CASE [PROJECT_ROOT]
"""
import os
import re
import sys
import tempfile

ALLOWED_LOOPS = [{"support/bugchk", "support/ini"}]
SOURCE = re.compile(r"\.(cpp|h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
QUOTED = re.compile(r"`([^`\s]+)`")


def sources(backend):
    for folder, _, files in os.walk(backend):
        for name in files:
            if SOURCE.search(name):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, backend), open(path, encoding="utf-8").read()


def missing_names(backend):
    """What the map names that the backend lacks."""
    text = open(os.path.join(backend, "README.md"), encoding="utf-8").read()
    files = {rel for rel, _ in sources(backend)}
    everything = set()
    for folder, dirs, names in os.walk(backend):
        for n in dirs + names:
            everything.add(os.path.relpath(os.path.join(folder, n), backend))
    code = "\n".join(body for _, body in sources(backend))
    missing = []
    for name in sorted(set(QUOTED.findall(text))):
        if name.endswith("()"):
            function = name[:-2].split("::")[-1]
            if not re.search(r"\b%s\s*\(" % re.escape(function), code):
                missing.append(name)
        elif name.endswith("/"):
            if not os.path.isdir(os.path.join(backend, name)):
                missing.append(name)
        elif re.search(r"^[\w/-]+\.(cpp|h|map|md)$", name):
            if "/" in name:
                # From backend/, or from the project's root (scancore/...).
                if name not in everything and not os.path.exists(os.path.join(backend, "..", name)):
                    missing.append(name)
            elif not any(os.path.basename(f) == name for f in everything):
                missing.append(name)
    return missing


def module_of(backend, rel):
    """A source without a header of its own belongs to the header its name
    begins with: job/scan_read.cpp and job/scan.h are the module job/scan."""
    stem = SOURCE.sub("", rel)
    folder, base = os.path.split(stem)
    head = os.path.join(folder, base.split("_")[0])
    exists = lambda s: os.path.exists(os.path.join(backend, s + ".h"))
    return head if rel.endswith(".cpp") and not exists(stem) and exists(head) else stem


def include_loops(backend):
    """Groups of modules that reach each other through their includes."""
    edges = {}
    for rel, body in sources(backend):
        here = module_of(backend, rel)
        edges.setdefault(here, set())
        for target in INCLUDE.findall(body):
            if os.path.exists(os.path.join(backend, target)):
                there = module_of(backend, target)
                if there != here:
                    edges[here].add(there)
    # Tarjan's strongly connected components.
    index, low, stack, on_stack, loops, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.add(w)
                if w == v:
                    break
            if len(group) > 1 and group not in ALLOWED_LOOPS:
                loops.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return loops


def fixture(root):
    """A backend whose map names a folder and a file it lacks, and whose
    options and area modules include each other."""
    backend = os.path.join(root, "backend")
    for folder in ("options", "support"):
        os.makedirs(os.path.join(backend, folder))
    files = {
        "README.md": "`options/` holds `option.h`, `gone.cpp` and `jobs/`; see `check_area()`.\n",
        "options/option.h": '#include "options/area.h"\n',
        "options/area.h": "int check_area(int);\n",
        "options/area.cpp": '#include "options/option.h"\nint check_area(int x) { return x; }\n',
        "support/bugchk.h": '#include "support/ini.h"\n',
        "support/ini.h": '#include "support/bugchk.h"\n',
    }
    for name, body in files.items():
        with open(os.path.join(backend, name), "w", encoding="utf-8") as f:
            f.write(body)
    return backend


def main():
    cases = ["map_names_exist", "includes_one_way", "catches_missing_name", "catches_include_loop"]
    if sys.argv[1] == "--list":
        print("\n".join(cases))
        return 0
    case = sys.argv[1]
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "..")
    backend = os.path.join(root, "backend")
    if case == "map_names_exist":
        missing = missing_names(backend)
        for name in missing:
            print("backend/README.md names %s, which the backend no longer has" % name)
        return 1 if missing else 0
    if case == "includes_one_way":
        loops = include_loops(backend)
        for group in loops:
            print("these modules include each other: %s" % ", ".join(group))
        return 1 if loops else 0
    with tempfile.TemporaryDirectory() as scratch:
        bad = fixture(scratch)
        if case == "catches_missing_name":
            got = missing_names(bad)
            want = ["gone.cpp", "jobs/"]
            if got != want:
                print("on the fixture: missing %s, expected %s" % (got, want))
                return 1
            return 0
        if case == "catches_include_loop":
            got = include_loops(bad)
            want = [["options/area", "options/option"]]
            if got != want:
                print("on the fixture: loops %s, expected %s" % (got, want))
                return 1
            return 0
    print("unknown case %s" % case)
    return 2


if __name__ == "__main__":
    sys.exit(main())
