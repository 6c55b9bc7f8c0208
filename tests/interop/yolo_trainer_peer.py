"""Ultralytics, as its users call it, on a dataset that Orvex translated.

    yolo_trainer_peer.py MODEL CONFIGURATION SCRATCH

Trains the model that MODEL describes (such as yolov8n.yaml) from scratch for one epoch on the dataset of
CONFIGURATION, then validates it on the dataset's test split. Prints, for each split folder, what Ultralytics found
there, then the class names it read and the number of epochs that ended. Its own log goes to the error output.

Nothing leaves the machine, and nothing is written outside SCRATCH.
"""

import contextlib
import csv
import os
import sys
from pathlib import Path

MODEL, CONFIGURATION, SCRATCH = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
IMAGE_SIZE = 64
THREADS = 2
FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")

os.environ.update(
    HOME=str(SCRATCH),
    YOLO_CONFIG_DIR=str(SCRATCH / "config"),
    # No look for a connection, no hub, no analytics, no update check.
    YOLO_OFFLINE="1",
    OMP_NUM_THREADS=str(THREADS),
)


def found(split_folder):
    """What Ultralytics recorded of a split in its label cache, in its own counts."""
    from ultralytics.data.utils import load_dataset_cache_file

    cache = load_dataset_cache_file(split_folder / "labels.cache")
    labelled, missing, empty, corrupt, images = cache["results"]
    for message in cache["msgs"]:
        print(message, file=sys.stderr)
    labels = cache["labels"]
    line = (f"{split_folder.name}: {images} images, {labelled} labelled, {missing} without labels, {empty} empty, "
            f"{corrupt} corrupt, {sum(len(label['cls']) for label in labels)} boxes")
    keypoints = [label["keypoints"] for label in labels if label.get("keypoints") is not None]
    if keypoints:
        line += f", keypoints {list(keypoints[0].shape[1:])}"
    return line


def completed_epochs(run_folder):
    with open(run_folder / "results.csv", newline="") as results:
        return len(list(csv.DictReader(results)))


def main():
    import torch
    from ultralytics import YOLO
    from ultralytics.utils import SETTINGS, USER_CONFIG_DIR

    torch.set_num_threads(THREADS)
    # Its folders would otherwise be those of the source tree, and its integrations start when their package is found.
    SETTINGS.update(datasets_dir=str(SCRATCH / "datasets"), weights_dir=str(SCRATCH / "weights"),
                    runs_dir=str(SCRATCH / "runs"), sync=False, clearml=False, comet=False, dvc=False, mlflow=False,
                    raytune=False, tensorboard=False, wandb=False)
    # Ultralytics looks for its font with every dataset and fetches it when it is missing. Plots are off, so any font
    # will do.
    USER_CONFIG_DIR.mkdir(parents=True, exist_ok=True)
    (USER_CONFIG_DIR / "Arial.ttf").symlink_to(FONT.resolve(strict=True))

    common = dict(data=str(CONFIGURATION), imgsz=IMAGE_SIZE, batch=4, workers=0, device="cpu", plots=False,
                  exist_ok=True)
    model = YOLO(MODEL)
    model.train(epochs=1, name="train", **common)
    names = model.trainer.data["names"]
    epochs = completed_epochs(model.trainer.save_dir)
    model.val(split="test", name="test", **common)

    root = CONFIGURATION.parent
    lines = [found(root / split) for split in ("train", "valid", "test")]
    lines += [f"names: {', '.join(names[index] for index in sorted(names))}", f"epochs: {epochs}"]
    return lines


# Its log handler is made on import, with the standard output of that moment.
with contextlib.redirect_stdout(sys.stderr):
    report = main()
print("\n".join(report))
