"""The connected machine: what it costs while idle, what it adds to a detection, and its memory over many sessions."""

import http.client
import json
import os
import secrets
import statistics
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import cv2
import numpy

from harness import BIN, core_share, resident_megabytes, row

SESSIONS = 200
WARM_UP = 20
COMMAND_PAUSE = 0.01

ALGORITHM = """
class Algorithm:
    def __init__(self, api): self.ballast = b"x" * 2**20
    def set_logger(self, logger): self.logger = logger
    def set_version(self, version): pass
    def load_weights(self, weights, device): pass
    def to_cpu(self): pass
    def unload(self): pass
    def detect(self, image): return [{"class": "box", "confidence": 1.0, "x": 0, "y": 0, "width": 1, "height": 1}]
    def train(self, *request): self.logger.log_metrics({"loss": 1.0})
"""

CHOICE = {"algorithm": {"path_name": "instant", "version_path_name": "default"}, "weights": ""}
INFERENCE = CHOICE | {"device": "cpu"}
TRAINING = CHOICE | {
    "update_interval": 1,
    "download_parallel_files_count": 4,
    "dataset": "tiny",
    "experiment": "bench",
    "experiment_id": 1,
    "setup": [],
    "hyperparameters": [],
}


@contextmanager
def running(*command, **options):
    with subprocess.Popen(command, text=True, **options) as process:
        try:
            yield process
        finally:
            process.terminate()


def orvex(*arguments, **options):
    return subprocess.run([BIN / "orvex", *arguments], check=True, capture_output=True, text=True, **options).stdout


class Platform:
    """Plays the platform's side through a running orvex-local-platform."""

    def __init__(self, process, token):
        self.records = process.stdout
        self.url = self.records.readline().strip()
        self.control = http.client.HTTPConnection(self.url.removeprefix("http://"))
        self.headers = {"Authorization": f"Token {token}"}
        os.environ["ORVEX_API_BASE_URL"] = self.url
        os.environ["ORVEX_WS_API_BASE_URL"] = self.url.replace("http", "ws")
        os.environ["ORVEX_PUBLIC_IP_CHECK_URL"] = self.url + "/ip/"
        orvex("login", "--username", "demo", "--token-stdin", input=token)
        orvex("project", "set", "bench")
        self.machine = orvex("machine", "register").strip()

    def wait_for(self, word):
        for line in self.records:
            if word in line:
                return
            if '"ERROR"' in line:
                raise RuntimeError(line)
        raise RuntimeError("the platform has ended")

    def ask(self, command, args, answer, namespace="INFERENCE_SESSION"):
        content = {"command": command, "args": args, "subfield": "OBJECT_DETECTION"}
        message = json.dumps({"namespace": namespace, "channel_name": "bench", "content": content})
        self.control.request("POST", f"/control/machines/{self.machine}/send/", message.encode(), self.headers)
        self.control.getresponse().read()
        self.wait_for(answer)

    def start_inference(self):
        self.ask("START", {"key": "k", "project_id": 1, "args": INFERENCE}, "_READY")

    def train(self):
        self.ask("START", {"key": "k", "project_id": 1, "args": TRAINING}, "/finished/", "TRAINING_SESSION")

    def detection_seconds(self):
        """From DETECT_IMAGE to its response, for a VGA picture. Reading and decoding it are part of that."""
        self.ask("DOWNLOAD_IMAGE", {"image_url": self.url + "/files/images/picture.jpg"}, "IMAGE_DOWNLOADED")
        time.sleep(2 * COMMAND_PAUSE)
        start = time.perf_counter()
        self.ask("DETECT_IMAGE", {}, "IMAGE_DETECTED")
        return time.perf_counter() - start


def fill(folder):
    picture = cv2.resize(numpy.random.default_rng(0).integers(0, 256, (48, 64, 3), numpy.uint8), (640, 480))
    jpeg = cv2.imencode(".jpg", picture)[1].tobytes()
    files = {
        "algorithms/instant/algorithm.py": ALGORITHM.encode(),
        "images/picture.jpg": jpeg,
        "datasets/tiny/classes.json": b'[{"id": 1, "name": "box", "color": "#ff0000", "is_superclass": false}]',
        "home/system/.keep": b"",
    }
    labels = b'[{"class_id": 1, "x": 1, "y": 1, "width": 9, "height": 9}]'
    for split in ("train", "valid", "test"):
        files[f"datasets/tiny/{split}/images/a.jpg"] = jpeg
        files[f"datasets/tiny/{split}/labels/a.json"] = labels
    for name, content in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(content)


QUIET = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}


def measure_program(platform):
    with running(BIN / "orvex", "machine", "connect", platform.machine, **QUIET) as agent:
        platform.wait_for('"connected"')
        share, size = core_share(agent.pid), resident_megabytes(agent.pid)
        row("Connected idle machine, CPU", f"{share:.1%} of a core", "", "", "under 1%", share < 0.01)
        row("Connected idle machine, memory", f"{size:.0f} MB", "", "", "under 120 MB", size < 120)

        platform.start_inference()
        added = statistics.median(platform.detection_seconds() for _ in range(100)) * 1000
        measure = "Detection round trip with an instant algorithm, decoding a 640x480 JPEG included"
        row(measure, f"{added:.1f} ms", "", "", "under 5 ms", added < 5)


def measure_sessions(platform):
    def serve(sessions):
        for _ in range(sessions // 2):
            platform.train()
            platform.start_inference()
            platform.detection_seconds()
            platform.ask("STOP", {}, "_ENDED")

    with running(BIN / "agent_bench", platform.machine, "100", **QUIET) as agent:
        platform.wait_for('"connected"')
        serve(WARM_UP)
        before = resident_megabytes(agent.pid)
        serve(SESSIONS)
        growth = resident_megabytes(agent.pid) - before
        row(f"Memory growth over {SESSIONS} sessions", f"{growth:+.1f} MB", "", "", "flat (under 5 MB)", growth < 5)


with tempfile.TemporaryDirectory() as scratch:
    fill(Path(scratch))
    token = secrets.token_hex()
    os.environ.update(ORVEX_HOME=f"{scratch}/home", ORVEX_LOCAL_PLATFORM_TOKEN=token, no_proxy="*")
    with running(BIN / "orvex-local-platform", "--port", "0", "--folder", scratch, stdout=subprocess.PIPE) as server:
        local_platform = Platform(server, token)
        measure_program(local_platform)
        measure_sessions(local_platform)
