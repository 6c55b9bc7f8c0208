"""An algorithm that does what the test tells it through files in the folder $PROBE_FOLDER.

Every step is added to "calls". It then waits while "hold-<step>" exists, and fails with the text of "fail-<step>".
"""

import json
import time
from pathlib import Path

FOLDER = Path("$PROBE_FOLDER")


def held(name):
    return (FOLDER / f"hold-{name}").exists()


def step(name, *details):
    with open(FOLDER / "calls", "a") as calls:
        calls.write(" ".join([name, *map(str, details)]) + "\n")
    while held(name):
        time.sleep(0.002)
    if (failure := FOLDER / f"fail-{name}").exists():
        raise RuntimeError(failure.read_text())


class Algorithm:
    def __init__(self, api):
        self.api = api

    def set_logger(self, logger):
        if (FOLDER / "fail-set_logger").exists():
            step("set_logger")
        self.logger = logger

    def set_version(self, version):
        pass

    def load_weights(self, weights, device):
        step("load_weights", device)

    def to_cpu(self):
        step("to_cpu")

    def to_gpu(self):
        step("to_gpu")

    def unload(self):
        step("unload")

    def detect(self, image):
        step("detect")
        return [{"width": image.shape[1]}]

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        (FOLDER / "request").write_text(json.dumps([dataset, experiment, hyperparameters, weights, kwargs]))
        step("train")
        count = 0
        while count < 3 or held("reporting"):
            self.logger.log_metrics({"count": count, "summary": "for the console"})
            count += 1
            time.sleep(0.002)
        (FOLDER / "count").write_text(str(count))
        step("trained")
