#!/usr/bin/python3
"""Draws the performance figures that bench/compare.sh printed as a chart.

Left panel: scanimage's CPU time through kelmora1 (with the scan-core
simulator) over SANE's test backend, for the flatbed page and the 20-page
feeder batch; one bar with everything counted, one less the simulator's own
page making and release, and each case's goal (lower is better).
Right panel: sane_read's throughput over memcpy of the same bytes, colour,
grey and one-bit pages with 32 KiB and 1 MiB buffers, the runs' range as a
line on each bar, and the goals (higher is better).

usage: perf-chart.py COMPARE_OUTPUT PNG
  e.g. python3 scripts/perf-chart.py bench/results/compare-DATE.txt docs/images/performance.png
Needs python3-matplotlib (Debian).  The same input gives the same PNG bytes:
fixed size and fonts, no time stamp or program name in its metadata.
"""
import os
import re
import sys

try:
    import matplotlib
except ImportError:
    # Debian's python3-matplotlib belongs to the system's interpreter, which
    # a python3 of one's own (pyenv, a venv) earlier on the PATH hides.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

CASES = (("flatbed", "flatbed page\ncolour, 600 dpi"), ("feeder", "feeder, 20 pages\ngrey, 300 dpi"))
PAGES = ("colour", "grey", "one-bit")
BUFFERS = ((32768, "32 KiB buffer"), (1 << 20, "1 MiB buffer"))
NUMBER = re.compile(r"^-?\d+(\.\d+)?$")


class Unreadable(Exception):
    pass


def numbers_at_end(line, count):
    """The label of a table row and its last COUNT numbers."""
    words = line.split()
    tail = words[-count:]
    if len(words) <= count or not all(NUMBER.match(w) for w in tail):
        return None, None
    return " ".join(words[:-count]), [float(w) for w in tail]


def parse(text):
    """The figures of one bench/compare.sh run, as a dict."""
    got = {"cpu": {}, "own": {}, "read": {}, "read_goal": {}, "goal": {}}
    section = None
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = re.match(r"== machine: (\d+) processors; load average ([\d.]+)", line)
        if m:
            got["cpus"], got["load"] = int(m.group(1)), float(m.group(2))
        m = re.search(r"median of (\d+) runs each", line)
        if m:
            got["runs"] = int(m.group(1))
        if "kelmora1 / test" in line:
            section = "cpu"
        elif line.startswith("without the simulator"):
            section = "own"
        elif line.startswith("feeder wall beyond") or line.startswith("== "):
            section = None
        m = re.match(r"goals: CPU x([\d.]+) flatbed, x([\d.]+) feeder", line)
        if m:
            got["goal"] = {"flatbed": float(m.group(1)), "feeder": float(m.group(2))}
        if section in ("cpu", "own"):
            # CPU, wall and RSS of both and three ratios; or kelmora1's CPU,
            # the simulator's, the rest, test's, the ratio, pages and MiB held.
            label, values = numbers_at_end(line, 9 if section == "cpu" else 7)
            case = label.split()[0] if label else None
            if case in ("flatbed", "feeder"):
                got[section][case] = values[6] if section == "cpu" else values[4]
        m = re.match(r"^(colour|grey|one-bit) \S+\s+(\d+)\s+[\d.]+\s+\d+\s+\d+\s+([\d.]+)\s+([\d.]+)-([\d.]+)\s+>=([\d.]+)",
                     line)
        if m:
            page, buffer = m.group(1), int(m.group(2))
            got["read"][(page, buffer)] = tuple(float(m.group(i)) for i in (3, 4, 5))
            got["read_goal"][page] = float(m.group(6))
    for key, what in (("cpu", "the kelmora1 / test table"), ("own", "the table without the simulator"),
                      ("goal", "the goals line")):
        if set(got[key]) != {"flatbed", "feeder"}:
            raise Unreadable("no flatbed and feeder figures in " + what)
    return got


def bar_labels(ax, bars, fmt):
    for b in bars:
        ax.annotate(fmt % b.get_height(), (b.get_x() + b.get_width() / 2, b.get_height()), xytext=(0, 2),
                    textcoords="offset points", ha="center", va="bottom", fontsize=8)


def goal_segment(ax, centre, value, label):
    """A case's goal: a dashed line across its group of bars (LABEL, if any, in the legend)."""
    ax.hlines(value, centre - 0.45, centre + 0.45, colors="#b22222", linestyles="dashed", linewidth=1.5,
              label=label, zorder=3)


def cpu_panel(ax, got):
    width = 0.36
    xs = range(len(CASES))
    whole = ax.bar([x - width / 2 for x in xs], [got["cpu"][c] for c, _ in CASES], width, color="#9ab7d3",
                   label="all of scanimage's CPU")
    own = ax.bar([x + width / 2 for x in xs], [got["own"][c] for c, _ in CASES], width, color="#2f6690",
                 label="less the simulator's page making")
    bar_labels(ax, whole, "\u00d7%.2f")
    bar_labels(ax, own, "\u00d7%.2f")
    for x, (case, _) in zip(xs, CASES):
        goal_segment(ax, x, got["goal"][case], "goal (of the ratio less the simulator)" if x == 0 else None)
    ax.set_xticks(list(xs), ["%s\ngoal \u2264 \u00d7%.1f" % (name, got["goal"][c]) for c, name in CASES])
    ax.set_ylim(0, max(1.6, max(got["cpu"].values()) * 1.15))
    ax.set_ylabel("CPU time, kelmora1 / SANE test backend")
    ax.set_title("scanimage CPU time (lower is better)", fontsize=10)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.2), fontsize=8, frameon=False, ncol=1)


def read_panel(ax, got):
    width = 0.36
    pages = [p for p in PAGES if any((p, b) in got["read"] for b, _ in BUFFERS)]
    if not pages:
        return False
    xs = range(len(pages))
    for i, ((buffer, name), colour) in enumerate(zip(BUFFERS, ("#c9a227", "#7a5c00"))):
        figures = [got["read"].get((p, buffer), (0, 0, 0)) for p in pages]
        offset = (i - 0.5) * width
        bars = ax.bar([x + offset for x in xs], [f[0] for f in figures], width, color=colour, label=name)
        ax.errorbar([x + offset for x in xs], [f[0] for f in figures],
                    yerr=[[f[0] - f[1] for f in figures], [f[2] - f[0] for f in figures]], fmt="none",
                    ecolor="black", elinewidth=1, capsize=3, label="range of the runs" if i == 0 else None)
        # The median above the range's line.
        for b, f in zip(bars, figures):
            ax.annotate("%.2f" % f[0], (b.get_x() + b.get_width() / 2, f[2]), xytext=(0, 2),
                        textcoords="offset points", ha="center", va="bottom", fontsize=8)
    for x, p in zip(xs, pages):
        goal_segment(ax, x, got["read_goal"][p], "goal" if x == 0 else None)
    ax.set_xticks(list(xs), ["%s\ngoal \u2265 %.1f" % (p, got["read_goal"][p]) for p in pages])
    ax.set_ylim(0, max(1.5, max(f[2] for f in got["read"].values()) * 1.1))
    ax.set_ylabel("sane_read throughput / memcpy")
    ax.set_title("sane_read against memcpy (higher is better)", fontsize=10)
    # Below the axes: a wide range of a run on a busy machine may reach
    # the top.
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.2), fontsize=8, frameon=False, ncol=2)
    return True


def draw(got, png):
    plt.rcParams.update({"font.family": "DejaVu Sans", "font.size": 9, "axes.spines.top": False,
                         "axes.spines.right": False})
    has_read = bool(got["read"])
    fig, axes = plt.subplots(1, 2 if has_read else 1, figsize=(9.6 if has_read else 5, 4.4), dpi=100)
    axes = list(axes) if has_read else [axes]
    cpu_panel(axes[0], got)
    if has_read:
        read_panel(axes[1], got)
    note = "median of %s runs on a %s-core machine, load average %s at the start" % (
        got.get("runs", "?"), got.get("cpus", "?"), got.get("load", "?"))
    fig.text(0.5, 0.01, note, ha="center", va="bottom", fontsize=8, color="#555555")
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    fig.savefig(png, format="png", metadata={"Software": None})
    plt.close(fig)


def main(argv):
    if len(argv) != 3:
        print(next(p for p in __doc__.split("\n\n") if p.startswith("usage:")), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        got = parse(text)
    except Unreadable as e:
        print("perf-chart: %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    draw(got, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
