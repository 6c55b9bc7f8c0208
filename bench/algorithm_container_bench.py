"""What client, server, Redis and worker cost around an algorithm that does nothing."""

import contextlib
import os
import socket
import subprocess
import tempfile
from pathlib import Path

from harness import BIN, core_share, row

SAMPLES = "/usr/share/doc/opencv-doc/examples/data"
ALGORITHM = """
import time

class Algorithm:
    delay = 0

    def __init__(self, api): pass
    def set_logger(self, logger): pass
    def set_version(self, version): pass
    def set(self, inference_config): self.delay = inference_config["delay"]
    def load_weights(self, weights, device): pass
    def to_cpu(self): pass
    def unload(self): pass

    def detect(self, image):
        if self.delay:
            time.sleep(self.delay)
        return []
"""


@contextlib.contextmanager
def running(*command):
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as process:
        try:
            yield process
        finally:
            process.terminate()


def measure(url, server):
    def figures(*arguments):
        return map(float, subprocess.check_output([BIN / "algorithm_container_bench", url, *arguments]).split())

    ours, bare = figures("stream", "vtest.avi")
    row("Frame stream, 768x576", f"{ours:.0f} frames/s", f"OpenCV decoding alone: {bare:.0f} frames/s",
        f"{ours / bare:.2f}x", "at least 0.5x", ours >= bare / 2)

    ours, bare = (seconds * 1000 for seconds in figures("image", "home.jpg"))
    row("One `/detect` call", f"{ours:.1f} ms", f"OpenCV reading alone: {bare:.1f} ms", f"{ours - bare:+.1f} ms",
        "under 5 ms more", ours - bare < 5)

    with running(BIN / "algorithm_container_bench", url, "pause", "vtest.avi") as client:
        assert client.stdout.readline() == "paused\n"
        share = core_share(server.pid)
    row("Paused worker", f"{share:.1%} of a core", "", "", "under 1%", share < 0.01)


with tempfile.TemporaryDirectory() as folder:
    with socket.create_server(("127.0.0.1", 0)) as probe:
        redis_port = probe.getsockname()[1]
    Path(folder, "algorithm.py").write_text(ALGORITHM)
    os.environ.update(ORVEX_HOME=f"{folder}/home", ORVEX_MEDIA_FOLDER=SAMPLES, ORVEX_INPUTS_FOLDER=SAMPLES,
                      ORVEX_REDIS_URL=f"redis://127.0.0.1:{redis_port}/0")
    with (running("redis-server", "--bind", "127.0.0.1", "--port", str(redis_port), "--save", "", "--dir", folder),
          running(BIN / "orvex-algorithm-server", "--name", "nothing", "--code", folder, "--port", "0") as server):
        measure(server.stdout.readline().strip(), server)
