"""One large download: its time against curl's, and whether its memory grows with the file."""

import functools
import http.server
import subprocess
import tempfile
import threading
from pathlib import Path

from harness import BIN, median_seconds, row

SIZES = {"small": 10**6, "large": 10**9}


class Handler(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, outputfile):
        self.connection.sendfile(source)

    def log_message(self, *_):
        pass


def peak_megabytes(command):
    timed = subprocess.run(["/usr/bin/time", "--format=%M", *command], check=True, capture_output=True)
    return int(timed.stderr.split()[-1]) / 1000


def main(folder):
    for name, size in SIZES.items():
        with open(folder / name, "wb") as file:
            file.truncate(size)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base, copy = f"http://127.0.0.1:{server.server_port}/", folder / "copy"

    def seconds(*command):
        return median_seconds(lambda: subprocess.run(command, check=True), 3, lambda: copy.unlink(missing_ok=True))

    small, large = (peak_megabytes([BIN / "download_bench", base + name, copy]) for name in SIZES)
    assert copy.stat().st_size == SIZES["large"]
    row("Memory of a 1 GB download", f"{large:.0f} MB", f"{small:.0f} MB for 1 MB", f"{large - small:+.1f} MB",
        "flat", large - small < 5)

    ours = seconds(BIN / "download_bench", base + "large", copy)
    peer = seconds("curl", "--silent", "--fail", "--output", copy, base + "large")
    row("Time of a 1 GB download", f"{ours:.2f} s", f"curl {peer:.2f} s", f"{ours / peer:.2f}x", "none")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch:
        main(Path(scratch))
