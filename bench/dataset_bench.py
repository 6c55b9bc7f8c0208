"""Datasets: the pull against curl, rclone, the disk's durable write and `cp -r` with `sync`, the translation against
cp, a pull that has nothing to fetch, and how the pull's cost grows with the number of files."""

import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import cv2
import numpy

from harness import BIN, median_seconds, row

IMAGES = 10_000
UNCHANGED_FILES = 100_000
RUNS = 5
MANIFEST_PAUSE = 5  # The fixed pause after the platform has built a manifest.
# Datasets of tiny files, whose cost is all in their number.
SCALES = (20_000, 200_000)
SCALE_RUNS = 3
CLASSES = [{"id": i, "name": f"class {i}", "color": "#808080", "is_superclass": False} for i in range(10)]

CORES = len(os.sched_getaffinity(0))
# A worker for each core, so that the server keeps up with the fastest client.
NGINX = """
daemon off; user {user}; worker_processes {workers}; pid nginx.pid; error_log error.log;
events {{ worker_connections 4096; }}
http {{
    log_format times '$msec $request_time $uri';
    client_body_temp_path temp; proxy_temp_path temp; fastcgi_temp_path temp; uwsgi_temp_path temp; scgi_temp_path temp;
    sendfile on; keepalive_requests 1000000; access_log off;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root www;
        location /files/ {{ access_log access.log times; autoindex on; }}
        location ~ ^/projects/.*/image/(.*)/manifest/$ {{ return 200 '{{"task_id": "$1"}}'; }}
        location ~ ^/tasks/(.*)/$ {{
            return 200 '{{"state": "SUCCESS", "complete": true, "result": "http://127.0.0.1:{port}/$1.json"}}';
        }}
        location /profile/ {{ return 200 '{{"id": 1, "plan_name": "bench", "error_logging": false}}'; }}
    }}
}}
"""


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def make_dataset(folder):
    """Writes the images and their label files, and returns their paths."""
    pixels = numpy.random.default_rng(1).integers(0, 256, (48, 64, 3), numpy.uint8)
    jpeg = cv2.imencode(".jpg", cv2.resize(pixels, (640, 480)), [cv2.IMWRITE_JPEG_QUALITY, 70])[1].tobytes()
    chance = random.Random(1)
    paths = []
    for i in range(IMAGES):
        split = {8: "valid", 9: "test"}.get(i % 10, "train")
        boxes = [
            {"class_id": chance.randrange(10), **{key: chance.randrange(240) for key in ("x", "y", "width", "height")}}
            for _ in range(5)
        ]
        for path, data in (f"{split}/images/{i}.jpg", jpeg), (f"{split}/labels/{i}.json", json.dumps(boxes).encode()):
            write(folder / path, data)
            paths.append(path)
    return paths


def manifest(url, paths):
    """Of files served below `url`."""
    files = {path: {"url": f"{url}/{path}", "etag": f"{i:032x}"} for i, path in enumerate(paths)}
    return json.dumps({"files": files, "classes": CLASSES}).encode()


@contextmanager
def nginx(root):
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    (root / "nginx.conf").write_text(NGINX.format(port=port, user=root.owner(), workers=CORES))
    program = shutil.which("nginx") or "/usr/sbin/nginx"
    with subprocess.Popen([program, "-p", root, "-c", "nginx.conf", "-e", "error.log"]) as server:
        try:
            while not (root / "nginx.pid").exists():
                assert server.poll() is None, "nginx did not start"
                time.sleep(0.01)  # Which the end of a run may wait for.
            yield f"http://127.0.0.1:{port}"
        finally:
            server.terminate()


def run(*command, text=""):
    finished = subprocess.run(command, input=text, capture_output=True, text=True)
    assert finished.returncode == 0, finished.stderr


def peak_and_cpu(*command):
    """Runs a program that must succeed, and returns its peak memory in MB and the CPU seconds of all its threads.
    Its peak resident size is no guide: that counts this process, from before exec."""
    peak = 0
    with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as child:
        while (ended := os.wait4(child.pid, os.WNOHANG))[0] == 0:
            if found := re.search(r"VmHWM:\s*(\d+)", Path(f"/proc/{child.pid}/status").read_text()):
                peak = int(found[1]) * 1024 / 1e6
            time.sleep(0.01)  # Which the end of a run may wait for.
        child.returncode = os.waitstatus_to_exitcode(ended[1])
    assert child.returncode == 0, f"{command[0]} failed"
    return peak, ended[2].ru_utime + ended[2].ru_stime


def clear(folder):
    """Sets a folder aside. Removing it would slow the next run: ext4 searches past freshly freed inodes."""
    if folder.exists():
        folder.rename(tempfile.mkdtemp(dir=folder.parent))
    os.sync()


def transfer(log, folder, *command, files=2 * IMAGES):
    """The seconds from the first request for a file to the last, the peak memory, the CPU seconds, and the seconds
    from the first request to the program's end, of a download of `files` files into `folder`. Requests for folders,
    which rclone lists, don't count."""
    clear(folder)
    log.write_text("")
    megabytes, cpu = peak_and_cpu(*command)
    ended = time.time()  # On the clock of the log's times.
    lines = [line.split() for line in log.read_text().splitlines()]
    requests = [(float(end), float(length)) for end, length, path in lines if not path.endswith("/")]
    assert len(requests) == files, f"{len(requests)} requests"
    first = min(end - length for end, length in requests)
    return max(end for end, _ in requests) - first, megabytes, cpu, ended - first


def compare(measure, ours, peer, theirs):
    row(measure, f"{ours:.2f} s", f"{peer}: {theirs:.2f} s", f"{ours / theirs:.2f}x", "at most 1x", ours <= theirs)


def durable_write(folder, size):
    """The seconds that the disk takes to write `size` bytes into one file in `folder` and sync them."""
    target = folder / "durable-write"
    os.sync()
    start = time.perf_counter()
    run("dd", "if=/dev/zero", f"of={target}", "bs=1M", f"count={size}", "iflag=count_bytes", "conv=fdatasync")
    seconds = time.perf_counter() - start
    target.unlink()
    return seconds


def copied_and_synced(source, destination):
    """The seconds of `cp -r` of a tree and of the sync of its file system after it."""
    clear(destination)
    start = time.perf_counter()
    run("cp", "-r", source, destination)
    run("sync", "--file-system", destination)
    return time.perf_counter() - start


def compare_pulls(files, size, rounds):
    """Each round holds a synced pull, its unsynced twin, curl, rclone, the durable write and the copy."""
    pulls, unsynced, curls, rclones, writes, copies = zip(*rounds)
    median = statistics.median
    seconds = {name: median(run[3] for run in runs) for name, runs in
               (("orvex", unsynced), ("curl", curls), ("rclone", rclones))}
    fastest = min(("curl", "rclone"), key=seconds.get)
    ratio = seconds["orvex"] / seconds[fastest]
    row(f"Pull {files:,} files from nginx with {CORES} workers, on {CORES} cores, syncs made no-ops by `eatmydata`, "
        "first request to end", f"{seconds['orvex']:.2f} s",
        f"`curl --parallel`: {seconds['curl']:.2f} s, rclone: {seconds['rclone']:.2f} s",
        f"{ratio:.2f}x {fastest}'s", "at most 0.8x the faster", ratio <= 0.8)

    # The bound is the slower of the transfer and the disk. Each round's ratio is taken against its own twin and write,
    # and the median of those, which drifts of the machine between rounds leave alone.
    synced, bare, write = median(run[3] for run in pulls), seconds["orvex"], median(writes)
    ratio = median(pull[3] / max(twin[3], written) for pull, twin, written in zip(pulls, unsynced, writes))
    row("The same pull synced, first request to end", f"{synced:.2f} s",
        f"unsynced: {bare:.2f} s, `dd` with fdatasync of its {size / 1e9:.2f} GB: {write:.2f} s, "
        f"`cp -r` then `sync`: {median(copies):.2f} s, rclone, which never syncs: {seconds['rclone']:.2f} s",
        f"{ratio:.2f}x the slower of the first two", "at most 1.25x", ratio <= 1.25)
    ratio = median(pull[0] / twin[0] for pull, twin in zip(pulls, unsynced))
    row("Its transfer alone, first request to last", f"{median(run[0] for run in pulls):.2f} s",
        f"unsynced: {median(run[0] for run in unsynced):.2f} s", f"{ratio:.2f}x", "none")

    cpu = {name: median(run[2] for run in runs) for name, runs in (("orvex", pulls), ("curl", curls), ("rclone", rclones))}
    ratio = cpu["orvex"] / cpu["rclone"]
    row("CPU time of the synced pull, the whole process", f"{cpu['orvex']:.2f} s",
        f"curl: {cpu['curl']:.2f} s, rclone: {cpu['rclone']:.2f} s", f"{ratio:.2f}x rclone's",
        "at most 0.25x rclone's", ratio <= 0.25)
    peak = max(run[1] for run in pulls)
    row("Peak memory of that pull", f"{peak:.0f} MB", "", "", "under 200 MB", peak < 200)


def tiny_dataset(folder, count):
    """Writes `count` files of 16 to 56 bytes, images and labels in three splits, and returns their paths."""
    chance = random.Random(count)
    paths = []
    for i in range(count // 2):
        split = {8: "valid", 9: "test"}.get(i % 10, "train")
        for path in f"{split}/images/{i}.jpg", f"{split}/labels/{i}.json":
            write(folder / path, chance.randbytes(chance.randrange(16, 57)))
            paths.append(path)
    return paths


def compare_scales(scales):
    """`scales` maps each number of files to its rounds, each of a synced pull, its unsynced twin, rclone, and the
    seconds of a pull that finds nothing changed. The large pull is weighed against the small one, file by file."""
    small, large = SCALES
    added = large - small

    def medians(pick):
        return [statistics.median(pick(run) for run in scales[count]) for count in SCALES]

    pulls, twins, rclones = (medians(lambda run, i=i: run[i][3]) for i in range(3))
    ratio = (pulls[1] / large) / (pulls[0] / small)
    row(f"Pull {small:,} and {large:,} files of 16-56 bytes synced, first request to end",
        f"{pulls[0]:.2f} s, {pulls[1]:.2f} s",
        f"unsynced: {twins[0]:.2f} s, {twins[1]:.2f} s; rclone: {rclones[0]:.2f} s, {rclones[1]:.2f} s",
        f"{ratio:.2f}x the small pull's time a file", "at most 1.1x", ratio <= 1.1)

    ours, theirs = medians(lambda run: run[0][1]), medians(lambda run: run[2][1])
    extra, their_extra = ((high - low) * 1e6 / added for low, high in (ours, theirs))
    row("Peak memory of those synced pulls", f"{ours[0]:.0f} MB, {ours[1]:.0f} MB",
        f"rclone: {theirs[0]:.0f} MB, {theirs[1]:.0f} MB, {their_extra:.0f} bytes a file more",
        f"{extra:.0f} bytes a file more", "at most 300 bytes a file more", extra <= 300)

    unchanged = [seconds - MANIFEST_PAUSE for seconds in medians(lambda run: run[3])]
    extra = (unchanged[1] - unchanged[0]) * 1e6 / added
    row("Pull them again, nothing changed, beyond its pauses", f"{unchanged[0]:.2f} s, {unchanged[1]:.2f} s", "",
        f"{extra:.1f} µs a file more", "at most 5 µs a file more", extra <= 5)


def measure_scales(root, url, datasets, log):
    out = root / "out"
    commands = {}
    for count in SCALES:
        name = f"scale-{count}"
        paths = tiny_dataset(root / "www/files" / name, count)
        write(root / f"www/{name}.json", manifest(f"{url}/files/{name}", paths))
        commands[count] = ("dataset", "pull", name)
    rclone = "rclone", "copy", ":http:", out, "--transfers", "64", "--http-no-head", "-q", "--http-url"
    orvex = BIN / "orvex"

    def timed(*command):
        os.sync()  # So that the pull's syncs find nothing of the runs before.
        start = time.perf_counter()
        run(*command)
        return time.perf_counter() - start

    scales = {count: [] for count in SCALES}
    for i in range(SCALE_RUNS):
        for count in SCALES:
            pulled = datasets / f"scale-{count}/formats/orvex"
            first = i % 2 == 0
            pull = orvex, *commands[count]
            measured = {synced: transfer(log, pulled, *([] if synced else ["eatmydata"]), *pull, files=count)
                        for synced in (first, not first)}
            theirs = transfer(log, out, *rclone, f"{url}/files/scale-{count}/", files=count)
            scales[count].append((measured[True], measured[False], theirs, timed(*pull)))
    compare_scales(scales)


def measure(root, url):
    orvex = BIN / "orvex"
    os.environ.update(ORVEX_HOME=str(root / "home"), ORVEX_API_BASE_URL=url)
    run(orvex, "login", "--username", "bench", "--token-stdin", text="token\n")
    run(orvex, "project", "set", "bench")
    datasets = root / "home/system/computer-vision/object-detection/datasets"
    datasets.mkdir(parents=True)

    paths = make_dataset(root / "www/files")
    write(root / "www/photos.json", manifest(f"{url}/files", paths))
    pulled, out, log = datasets / "photos/formats/orvex", root / "out", root / "access.log"
    (root / "curl.conf").write_text("".join(f'url = "{url}/files/{path}"\noutput = "{out / path}"\n' for path in paths))
    curl = "curl", "--silent", "--fail", "--create-dirs", "--parallel", "--parallel-max", "300", "-K", root / "curl.conf"
    # It lists the folders instead of reading the manifest, and without HEAD requests it lists no faster.
    rclone = "rclone", "copy", "--http-url", f"{url}/files/", ":http:", out, "--transfers", "64", "--http-no-head", "-q"
    pull = orvex, "dataset", "pull", "photos"

    def synced_and_not(synced_first):
        """A pull, and one whose syncs `eatmydata` makes no-ops, one after the other so that both meet the machine
        alike. They take turns at going first, as the second of two pulls in a row has been seen to be slower."""
        commands = {True: pull, False: ("eatmydata", *pull)}
        measured = {synced: transfer(log, pulled, *commands[synced]) for synced in (synced_first, not synced_first)}
        return measured[True], measured[False]

    size = sum((root / "www/files" / path).stat().st_size for path in paths)
    rounds = [
        (*synced_and_not(i % 2 == 0), transfer(log, out, *curl), transfer(log, out, *rclone),
         durable_write(datasets, size), copied_and_synced(root / "www/files", out))
        for i in range(RUNS)
    ]
    compare_pulls(len(paths), size, rounds)

    translate = orvex, "dataset", "translate", "--input", pulled, "--output", out, "--format", "yolo_darknet"
    ours, theirs = (
        median_seconds(lambda: run(*command), RUNS, lambda: clear(out))
        for command in (translate, ("cp", "-r", pulled, out))
    )
    compare(f"Translate {IMAGES:,} images to YOLO Darknet", ours, "`cp -r`", theirs)

    paths = [f"train/labels/{i}.json" for i in range(UNCHANGED_FILES)]
    for path in paths:
        write(datasets / "large/formats/orvex" / path, b"")
    for copy in root / "www/large.json", datasets / "large/formats/orvex/manifest.json":
        write(copy, manifest(f"{url}/files", paths))
    extra = median_seconds(lambda: run(orvex, "dataset", "pull", "large"), RUNS) - MANIFEST_PAUSE
    row(f"Pull {UNCHANGED_FILES:,} unchanged files, beyond its pauses", f"{extra:.2f} s", "", "", "under 2 s", extra < 2)

    measure_scales(root, url, datasets, log)


with tempfile.TemporaryDirectory() as scratch, nginx(Path(scratch)) as address:
    measure(Path(scratch), address)
