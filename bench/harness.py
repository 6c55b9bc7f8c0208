"""What the benchmarks share. Each prints rows of one Markdown table on standard output, and nothing else there."""

import os
import statistics
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = ROOT / "build" / "release" / "bin"


def row(measure, orvex, peer, result, target, met=None):
    """Prints one row. `met` is None for a figure that has no target."""
    verdict = {True: ": met", False: ": **missed**", None: ""}[met]
    print(f"| {measure} | {orvex} | {peer} | {result} | {target}{verdict} |", flush=True)


def median_seconds(action, runs=5, before=lambda: None):
    """The median wall time of `action`; `before` prepares each run and is not timed."""
    times = []
    for _ in range(runs):
        before()
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def core_share(pid, seconds=5):
    """The share of one core that a process uses over the next `seconds`."""

    def used():
        fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    start = used()
    time.sleep(seconds)
    return (used() - start) / seconds


def resident_megabytes(pid):
    pages = int(Path(f"/proc/{pid}/statm").read_text().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 1e6
