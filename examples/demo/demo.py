"""Connects this machine to a local platform, which has it train a detector and then detect with it."""

import argparse
import contextlib
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import cv2
import numpy as np

import pictures

ALGORITHM = {"path_name": "colour-detector", "version_path_name": "default"}
PREFIXES = ("TRAINING_SESSION_EXPERIMENT_API_", "OBJECT_DETECTION_INFERENCE_SESSION_")
PATIENCE = 120  # Seconds that any one step may take.
TOLERANCE = 5  # Pixels that each number of a box may be off.


class Failure(Exception):
    pass


@contextlib.contextmanager
def running(command, **options):
    """A program that runs in the background, and must end well when it is told to."""
    process = subprocess.Popen(command, text=True, start_new_session=True, **options)
    try:
        yield process
    finally:
        process.terminate()
        try:
            process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
    if process.wait() != 0:
        raise Failure(f"{Path(command[0]).name} ended with status {process.returncode}")


class Platform:
    """Drives the local platform, and prints what it receives from the machine."""

    def __init__(self, url, token, machine, agent):
        self.url, self.token, self.machine, self.agent = url, token, machine, agent
        self.taken = 0

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data, {"Authorization": f"Token {self.token}"})
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request, timeout=PATIENCE) as reply:
            return json.load(reply)

    def command(self, namespace, command, **args):
        print(f"  > {command}")
        content = {"command": command, "args": args, "subfield": "OBJECT_DETECTION"}
        message = {"namespace": namespace, "channel_name": "demo", "content": content}
        self.call(f"/control/machines/{self.machine}/send/", message)

    def start(self, namespace, **args):
        self.command(namespace, "START", key=namespace.lower(), project_id=1, args={"algorithm": ALGORITHM, **args})

    def wait_for(self, wanted):
        """Returns the content of the event."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and self.agent.poll() is None:
            for record in self.call(f"/control/received/?from={self.taken}&wait=1"):
                self.taken += 1
                for word, content in events_of(record):
                    print(f"  < {word}{summary_of(content)}")
                    if word == "ERROR":
                        raise Failure("the machine reported an error")
                    if word == wanted:
                        return content
        raise Failure(f"{wanted} never came")


def events_of(record):
    """What one of the platform's records says, as pairs of a word and a content."""
    kind, path, data = record["kind"], record["path"], record["data"]
    if kind == "connected":
        yield "connected", None
    elif kind == "message":
        data = data["data"]
        if "response" in data:
            yield without_prefix(data["response"]["type"]), data["response"]["content"]
        elif data["type"].endswith("STATUS"):
            yield without_prefix(data["content"]), None
        else:
            yield without_prefix(data["type"]), data.get("message", data.get("content"))
    elif path.endswith("/metrics/update/"):
        yield from (("metrics", metrics) for metrics in data["content"]["data"]["content"])
    elif path.endswith("/status/set/"):
        yield f"session {data['status']}", None
    elif "/experiments/" in path:
        yield f"experiment {Path(path).name}", None


def without_prefix(word):
    return word.removeprefix(PREFIXES[0]).removeprefix(PREFIXES[1])


def summary_of(content):
    if isinstance(content, list):
        return "".join(f"\n    {summary_of(item)}" for item in content)
    if isinstance(content, dict):
        return "".join(f"  {key}{summary_of(value)}" for key, value in content.items())
    if isinstance(content, float):
        return f" {content:.3f}"
    return "" if content is None else f" {content}"


def train(platform):
    print("\nTraining on a generated dataset of fruit")
    platform.start(
        "TRAINING_SESSION",
        dataset="fruit",
        experiment="first",
        experiment_id=1,
        weights="",
        setup=[{"key": "epochs", "value": 5}],
        hyperparameters=[{"key": "learning_rate", "value": 0.05}],
        update_interval=0.2,
        download_parallel_files_count=8,
    )
    platform.wait_for("experiment finished")


def detect(platform, image_url):
    print("\nDetecting in a picture that the training never saw")
    platform.start("INFERENCE_SESSION", weights="fruit:first", device="cpu")
    platform.wait_for("READY")
    platform.command("INFERENCE_SESSION", "DOWNLOAD_IMAGE", image_url=image_url)
    platform.wait_for("IMAGE_DOWNLOADED")
    platform.command("INFERENCE_SESSION", "DETECT_IMAGE")
    detections = platform.wait_for("IMAGE_DETECTED")
    platform.command("INFERENCE_SESSION", "STOP")
    platform.wait_for("ENDED")
    return detections


def run_sessions(programs, folder, log):
    password, token = secrets.token_hex(), secrets.token_hex()
    environment = {name: value for name, value in os.environ.items() if not name.startswith(("ORVEX_", "GCLOUD_VM_"))}
    credentials = {"ORVEX_LOCAL_PLATFORM_PASSWORD": password, "ORVEX_LOCAL_PLATFORM_TOKEN": token}
    serve = [programs / "orvex-local-platform", "--port", "0", "--quiet", "--folder", folder / "platform"]

    with running(serve, env=environment | credentials, stdout=subprocess.PIPE, stderr=log) as server:
        url = server.stdout.readline().strip()
        print(f"A local platform is listening at {url}")
        environment |= {
            "ORVEX_HOME": str(folder / "home"),
            "ORVEX_API_BASE_URL": url,
            "ORVEX_WS_API_BASE_URL": url.replace("http", "ws", 1),
            "ORVEX_PUBLIC_IP_CHECK_URL": url + "/ip/",
            "no_proxy": "127.0.0.1",
        }

        def orvex(*arguments, **options):
            print("  $ orvex", *arguments)
            options |= {"env": environment, "stderr": log, "text": True, "timeout": PATIENCE}
            return subprocess.check_output([programs / "orvex", *arguments], **options).strip()

        orvex("login", "--username", "demo", "--password-stdin", input=password + "\n")
        orvex("project", "set", "demo")
        machine = orvex("machine", "register")
        (folder / "home/system").mkdir(exist_ok=True)  # `orvex setup` would also install Docker on this host.

        print("  $ orvex machine connect", machine)
        connect = [programs / "orvex", "machine", "connect", machine]
        with running(connect, env=environment, stdout=log, stderr=log) as agent:
            platform = Platform(url, token, machine, agent)
            platform.wait_for("connected")
            train(platform)
            return detect(platform, url + "/files/images/unseen.jpg")


def is_match(detection, box):
    offsets = (abs(detection[key] - box[key]) for key in ("x", "y", "width", "height"))
    return detection["class"] == box["class"] and max(offsets) <= TOLERANCE


def demo(programs, output, folder, log):
    random = np.random.default_rng(7)
    name, unseen = ALGORITHM["path_name"], folder / "platform/images/unseen.jpg"
    shutil.copytree(Path(__file__).parents[1] / "algorithms" / name, folder / "platform/algorithms" / name)
    pictures.write_dataset(folder / "platform/datasets/fruit", random)
    picture, boxes = pictures.scene(random)
    pictures.write_picture(unseen, picture)

    detections = run_sessions(programs, folder, log)

    pictures.write_picture(output, pictures.draw_detections(cv2.imread(str(unseen)), detections))
    found = sum(any(is_match(detection, box) for detection in detections) for box in boxes)
    print(f"\nFound {found} of {len(boxes)} objects, and {len(detections) - found} that aren't there: see {output}")
    if not found == len(boxes) == len(detections):
        raise Failure("the detections are wrong")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--programs", type=Path, required=True, help="the folder of orvex and orvex-local-platform")
    parser.add_argument("--output", type=Path, required=True, help="the picture to write")
    arguments = parser.parse_args()
    arguments.output.unlink(missing_ok=True)
    sys.stdout.reconfigure(line_buffering=True)

    with tempfile.TemporaryDirectory(prefix="orvex-demo-") as name, open(Path(name, "log"), "a") as log:
        try:
            demo(arguments.programs.resolve(), arguments.output, Path(name), log)
        except (Failure, OSError, subprocess.SubprocessError) as failure:
            sys.exit(f"\n{Path(log.name).read_text()}\nThe demo failed: {failure}")


if __name__ == "__main__":
    main()
