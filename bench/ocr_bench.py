"""The three OCR readers: against the tesseract program, against each other, and against transformers."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

from harness import BIN, ROOT, median_seconds, row

sys.path.append(str(ROOT / "tests" / "ocr"))
import scenes


def measure(size, *files):
    environment = os.environ | {"ORVEX_OCR_MODELS_FOLDER": str(ROOT / "build" / "models")}
    return json.loads(subprocess.check_output([BIN / "ocr_bench", size, *files], env=environment))


def small(folder):
    boxes = scenes.write_page(folder / "page.png", [f"Parcel {1000 + 37 * i}" for i in range(40)])
    (folder / "boxes.json").write_text(json.dumps(boxes))
    ours = measure("small", folder / "page.png", folder / "boxes.json")

    page = Image.open(folder / "page.png")
    for i, box in enumerate(boxes):
        page.crop((0, box["y"], box["width"], box["y"] + box["height"])).save(folder / f"{i}.png")

    def run_program():  # On one thread, where it is at its fastest.
        for i, box in enumerate(ours["result"]):
            command = ["tesseract", folder / f"{i}.png", "stdout", "--psm", "6"]
            assert subprocess.check_output(command, text=True, env=os.environ | {"OMP_THREAD_LIMIT": "1"}) == box["text"]

    peer = median_seconds(run_program, runs=3)
    ratio = peer / ours["read"]
    row("OCR, small reader: 40 regions", f"{ours['read']:.2f} s", f"`tesseract` on each: {peer:.2f} s",
        f"{ratio:.1f} times faster", "3 times faster", ratio >= 3)


def medium(folder):
    words = scenes.write_scenes(folder)
    seconds, found = {}, {}
    for size in "medium", "small":
        runs = {picture: measure(size, picture) for picture in words}
        seconds[size] = sum(run["read"] for run in runs.values()) / len(runs)
        found[size] = sum(word in run["result"] for picture, run in runs.items() for word in words[picture])
    total = sum(map(len, words.values()))
    ours, peer = (f"{seconds[size]:.2f} s, {found[size]} of {total} words" for size in seconds)
    ratio = seconds["medium"] / seconds["small"]
    row("OCR, medium reader: a photograph", ours, f"small reader: {peer}", f"{ratio:.1f} times the time",
        "at most 2.5 times", ratio <= 2.5)


def peak_megabytes_and_output(command, environment):
    """Runs `command` and returns its peak resident memory and its output."""
    finished = subprocess.run(["/usr/bin/time", "--format", "%M", *command], env=environment, capture_output=True,
                              text=True, check=True)
    return int(finished.stderr.splitlines()[-1]) / 1000, finished.stdout


def large(folder):
    """The published microsoft/trocr-base-printed, beside transformers on the same lines and as many threads."""
    lines = scenes.write_lines(folder)
    threads = len(os.sched_getaffinity(0))
    environment = {name: value for name, value in os.environ.items() if name != "ORVEX_OCR_MODELS_FOLDER"}
    environment |= {"HF_HUB_CACHE": str(ROOT / "build" / "huggingface"), "OMP_NUM_THREADS": str(threads)}
    # Both read from the same cache, which the first run fills.
    our_peak, output = peak_megabytes_and_output([BIN / "ocr_bench", "lines", *lines], environment)
    ours = json.loads(output)
    python = ROOT / "build" / "python" / "bin" / "python"
    their_peak, output = peak_megabytes_and_output(
        [python, "-B", ROOT / "tests" / "ocr" / "transformers_reading.py", "microsoft/trocr-base-printed", *lines],
        environment)
    theirs = json.loads(output)
    assert ours["result"] == [reading["text"] for reading in theirs]
    their_seconds = statistics.mean(reading["seconds"] for reading in theirs)

    measure = f"OCR, large reader on trocr-base-printed, {threads} threads"
    ratio = ours["read"] / their_seconds
    row(f"{measure}: a line, of {len(lines)}", f"{ours['read']:.2f} s", f"transformers: {their_seconds:.2f} s",
        f"{ratio:.2f}x", "at most 1x", ratio <= 1)
    ratio = our_peak / their_peak
    row(f"{measure}: peak memory", f"{our_peak:.0f} MB", f"transformers: {their_peak:.0f} MB", f"{ratio:.2f}x",
        "at most 1x", ratio <= 1)


for benchmark in small, medium, large:
    with tempfile.TemporaryDirectory() as scratch:
        benchmark(Path(scratch))
