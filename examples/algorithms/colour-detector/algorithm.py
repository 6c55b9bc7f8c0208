"""A small detector for objects that their colours give away.

A two-layer network learns to tell each pixel's class from its colour, and each patch of one class is a detection.
"""

import json
import os
from pathlib import Path

import cv2
import numpy as np

from network import Network

BATCH_SIZE = 256
SAMPLES_PER_REGION = 200
MATCHING_OVERLAP = 0.5


class Algorithm:
    def __init__(self, api):
        self.api = api
        self.logger = None
        self.model = None
        self.threshold = 0.5

    def set_logger(self, logger):
        self.logger = logger

    def set_version(self, version):
        pass

    def set(self, inference_config):
        self.threshold = float(inference_config.get("confidence_threshold", self.threshold))

    def load_weights(self, weights, device):
        if not weights:
            raise ValueError("this detector needs trained weights")
        self.model = Model.load(self.api.get_weights_path(weights))

    def to_cpu(self):
        pass

    def to_gpu(self):
        raise RuntimeError("this detector runs on the CPU only")

    def unload(self):
        self.model = None

    def detect(self, image):
        if self.model is None:
            raise RuntimeError("no weights are loaded")
        return self.model.detect(image, self.threshold)

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        folder = Path(self.api.get_dataset_path(dataset, "yolo_darknet"))
        names = class_names(Path(self.api.get_dataset_path(dataset)))
        random = np.random.default_rng(0)
        colours, classes, smallest_area = sample_pixels(read_split(folder / "train"), random)

        if weights:
            model = Model.load(self.api.get_weights_path(weights))
            if model.names != names:
                raise ValueError(f"the weights {weights} are for other classes")
        else:
            model = Model(Network.random(len(names) + 1, random), names, smallest_area / 4)

        best = None
        for epoch in range(1, int(kwargs.get("epochs", 10)) + 1):
            batches = np.array_split(random.permutation(len(classes)), max(1, len(classes) // BATCH_SIZE))
            rate = float(hyperparameters.get("learning_rate", 0.05))
            loss = np.mean([model.network.learn(colours[batch], classes[batch], rate) for batch in batches])
            precision, recall = evaluate(model, read_split(folder / "valid"), self.threshold)
            if best is None or (precision + recall, -loss) > best:
                best = (precision + recall, -loss)
                model.save(Path(self.api.get_training_path(dataset), experiment, "best", "best"))
            self.logger.log_metrics({"epoch": epoch, "loss": loss, "precision": precision, "recall": recall})


class Model:
    """The network's class 0 is the background."""

    def __init__(self, network, names, least_area):
        self.network, self.names, self.least_area = network, names, least_area

    @classmethod
    def load(cls, path):
        saved = json.loads(Path(path).read_text())
        return cls(Network(saved["layers"]), saved["names"], saved["least_area"])

    def save(self, path):
        """Writes beside the file and renames, so that a stop never leaves half of it."""
        layers = [layer.tolist() for layer in self.network.layers]
        path.parent.mkdir(parents=True, exist_ok=True)
        draft = path.with_suffix(".draft")
        draft.write_text(json.dumps({"layers": layers, "names": self.names, "least_area": self.least_area}))
        os.replace(draft, path)

    def detect(self, image, threshold):
        chances = self.network.predict(smooth(image).reshape(-1, 3)).reshape(*image.shape[:2], -1)
        classes = chances.argmax(axis=2)
        detections = []
        for index, name in enumerate(self.names, start=1):
            mask = cv2.morphologyEx((classes == index).astype(np.uint8), cv2.MORPH_OPEN, np.ones((5, 5), np.uint8))
            _, patches, statistics, _ = cv2.connectedComponentsWithStats(mask)
            for patch, (x, y, width, height, area) in enumerate(statistics[1:], start=1):
                if area >= self.least_area and (confidence := chances[patches == patch, index].mean()) >= threshold:
                    box = {"x": x, "y": y, "width": width, "height": height}
                    detections.append({"class": name, "confidence": confidence, **box})
        return detections


def smooth(image):
    return cv2.medianBlur(image, 5)


def class_names(pulled_dataset):
    classes = json.loads((pulled_dataset / "manifest.json").read_text())["classes"]
    return [record["name"] for record in classes if not record.get("is_superclass")]


def read_split(folder):
    """Yields each image with its boxes, as (class index, x, y, width, height) in pixels."""
    for path in sorted((folder / "images").iterdir()):
        image = cv2.imread(str(path))
        if image is None:
            raise ValueError(f"{path} is not an image")
        labels = folder / "labels" / f"{path.stem}.txt"
        boxes = []
        for line in labels.read_text().splitlines() if labels.exists() else []:
            index, *shares = line.split()
            x, y, width, height = np.array(shares, float) * (image.shape[1::-1] * 2)
            boxes.append((int(index), x - width / 2, y - height / 2, width, height))
        yield image, boxes


def distinct(colours):
    """One colour of each shade, so that a small pebble counts beside a large table."""
    _, firsts = np.unique(colours // 4 @ np.array([1 << 12, 1 << 6, 1]), return_index=True)
    return colours[firsts]


def sample_pixels(examples, random):
    """Colours with their classes, from the ellipse inside each box and from outside all boxes."""
    colours, classes, areas = [], [], []
    for image, boxes in examples:
        image = smooth(image)
        rows, columns = np.indices(image.shape[:2])
        background = np.ones(image.shape[:2], bool)
        regions = [(0, background, 5 * SAMPLES_PER_REGION)]
        for index, x, y, width, height in boxes:
            across, down = abs(columns - x - width / 2) / width, abs(rows - y - height / 2) / height
            background &= np.maximum(across, down) > 0.5
            regions.append((index + 1, np.hypot(across, down) < 0.47, SAMPLES_PER_REGION))
            areas.append(width * height)
        for index, region, count in regions:
            if region.any():
                colours.append(random.choice(distinct(image[region]), count))
                classes.append(np.full(count, index))
    if not areas:
        raise ValueError("the dataset has no labelled objects to learn from")
    return np.concatenate(colours), np.concatenate(classes), min(areas)


def overlap(a, b):
    """The intersection of two (x, y, width, height) boxes over their union."""
    width, height = (max(0, min(a[i] + a[i + 2], b[i] + b[i + 2]) - max(a[i], b[i])) for i in (0, 1))
    return width * height / (a[2] * a[3] + b[2] * b[3] - width * height)


def evaluate(model, examples, threshold):
    """Precision and recall."""
    hits = found = wanted = 0
    for image, boxes in examples:
        detections = model.detect(image, threshold)
        found += len(detections)
        wanted += len(boxes)
        for index, *box in boxes:
            for detection in detections:
                place = [detection[key] for key in ("x", "y", "width", "height")]
                if detection["class"] == model.names[index] and overlap(box, place) >= MATCHING_OVERLAP:
                    detections.remove(detection)
                    hits += 1
                    break
    return hits / max(found, 1), hits / max(wanted, 1)
