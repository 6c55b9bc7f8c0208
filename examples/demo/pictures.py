"""Generated pictures of fruit among pebbles, a dataset of them, and detections drawn onto one."""

import json

import cv2
import numpy as np

WIDTH, HEIGHT = 480, 320
FRUIT = {"orange": (20, 140, 250), "lime": (50, 190, 110), "plum": (130, 45, 115)}  # BGR
SPLITS = {"train": 16, "valid": 4, "test": 2}


def paint_ball(canvas, x, y, radii, colour):
    reach = 2 * max(radii)
    top, left = max(y - reach, 0), max(x - reach, 0)
    canvas = canvas[top : y + reach, left : x + reach]
    rows, columns = np.indices(canvas.shape[:2])
    across, down = (left + columns - x) / radii[0], (top + rows - y) / radii[1]
    shadow = np.clip(1.25 - np.hypot(across - 0.15, down - 0.2), 0, 0.35)
    canvas *= (1 - shadow)[..., None]
    light = 1.05 - 0.22 * np.hypot(across + 0.35, down + 0.4) ** 2
    cover = np.clip((1 - np.hypot(across, down)) * radii[0] + 0.5, 0, 1)[..., None]
    canvas += cover * (light[..., None] * colour - canvas)


def scene(random):
    """A picture, and the boxes of its fruit."""
    grain = cv2.resize(random.normal(0, 7, (HEIGHT // 5, 5)), (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC)
    canvas = np.array([175, 200, 220]) * random.uniform(0.9, 1.05) + grain[..., None]
    names = [*FRUIT, *random.choice(list(FRUIT), 2), None, None, None]
    boxes = []
    for name, cell in zip(names, random.permutation(12)):
        x, y = np.array([cell % 4 * 116 + 66, cell // 4 * 100 + 64]) + random.integers(-12, 13, 2)
        radii = random.integers(24, 34) + random.integers(-3, 4, 2)
        colour = np.array(FRUIT[name] if name else [random.uniform(110, 170)] * 3) + random.normal(0, 5, 3)
        paint_ball(canvas, x, y, radii, colour)
        if name:
            box = {"x": x - radii[0], "y": y - radii[1], "width": 2 * radii[0], "height": 2 * radii[1]}
            boxes.append({"class": str(name), **{key: int(value) for key, value in box.items()}})
    return np.clip(canvas + random.normal(0, 3, canvas.shape), 0, 255).astype(np.uint8), boxes


def write_picture(path, picture):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not cv2.imwrite(str(path), picture):
        raise OSError(f"couldn't write {path}")


def write_dataset(folder, random):
    """In the form in which the local platform serves datasets."""
    ids = {name: number for number, name in enumerate(FRUIT, start=1)}
    for split, count in SPLITS.items():
        (folder / split / "labels").mkdir(parents=True)
        for number in range(count):
            picture, boxes = scene(random)
            write_picture(folder / split / "images" / f"{number}.jpg", picture)
            labels = [{"class_id": ids[box.pop("class")], **box} for box in boxes]
            (folder / split / "labels" / f"{number}.json").write_text(json.dumps(labels))
    classes = [
        {"id": ids[name], "name": name, "color": "#" + bytes(colour[::-1]).hex(), "is_superclass": False}
        for name, colour in FRUIT.items()
    ]
    (folder / "classes.json").write_text(json.dumps(classes))


def draw_detections(picture, detections):
    """At twice the size, where the captions are easier to read."""
    picture = cv2.resize(picture, None, fx=2, fy=2, interpolation=cv2.INTER_CUBIC)
    for detection in detections:
        x, y, width, height = (2 * detection[key] for key in ("x", "y", "width", "height"))
        colour = [0.7 * channel for channel in FRUIT[detection["class"]]]
        caption = f"{detection['class']} {detection['confidence']:.2f}"
        (length, _), _ = cv2.getTextSize(caption, cv2.FONT_HERSHEY_DUPLEX, 0.6, 1)
        cv2.rectangle(picture, (x, y), (x + width, y + height), colour, 2)
        cv2.rectangle(picture, (x - 1, y - 24), (x + length + 8, y), colour, cv2.FILLED)
        cv2.putText(picture, caption, (x + 4, y - 7), cv2.FONT_HERSHEY_DUPLEX, 0.6, (255, 255, 255), 1, cv2.LINE_AA)
    return picture
