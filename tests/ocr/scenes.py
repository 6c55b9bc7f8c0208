"""Composes pictures with known words.

    scenes.py scenes FOLDER        words over photographs; prints the words of each picture
    scenes.py page FILE LINE...    clean print; prints the box of each line
"""

import json
import sys
from pathlib import Path

import cv2
import numpy
from PIL import Image, ImageDraw, ImageFont

PHOTOGRAPHS = Path("/usr/share/doc/opencv-doc/examples/data")
FONTS = Path("/usr/share/fonts/truetype/dejavu")

# Each word with its centre and the degrees by which it is turned, in reading order.
SCENES = {
    "building.jpg": [("HARBOUR", 220, 110, 12), ("Museum", 590, 120, -8), ("ENTRANCE", 300, 300, -10), ("tickets", 520, 480, 15)],
    "fruits.jpg": [("Fresh", 170, 100, -14), ("MARKET", 540, 110, 9), ("oranges", 400, 310, 18), ("TODAY", 260, 500, -6)],
    "aero1.jpg": [("NORTH", 400, 90, 7), ("River", 200, 290, -16), ("BRIDGE", 570, 300, 11), ("2048", 420, 500, -12)],
}


def stamp(scene, word, x, y, degrees):
    """Lays `word` over the scene, seen from the side and turned."""
    sign = Image.new("RGBA", (400, 120))
    font = ImageFont.truetype(str(FONTS / "DejaVuSans-Bold.ttf"), 46)
    ImageDraw.Draw(sign).text((200, 60), word, "white", font, anchor="mm", stroke_width=4, stroke_fill="navy")
    corners = numpy.float32([(0, 0), (400, 0), (400, 120), (0, 120)])
    slanted = cv2.getPerspectiveTransform(corners, corners + numpy.float32([(0, -10), (0, 14), (0, -14), (0, 10)]))
    turned = numpy.vstack([cv2.getRotationMatrix2D((200, 60), degrees, 1) + [(0, 0, x - 200), (0, 0, y - 60)], (0, 0, 1)])
    scene.alpha_composite(Image.fromarray(cv2.warpPerspective(numpy.array(sign), turned @ slanted, scene.size)))


def write_scenes(folder):
    """Returns the words of each picture by its path."""
    words = {}
    for photograph, signs in SCENES.items():
        scene = Image.open(PHOTOGRAPHS / photograph).convert("RGBA").resize((800, 600))
        for sign in signs:
            stamp(scene, *sign)
        path = (folder / photograph).with_suffix(".png")
        scene.convert("RGB").save(path, compress_level=1)
        words[str(path)] = [word for word, *_ in signs]
    return words


def write_page(path, lines):
    """Prints `lines` in dark blue on cream, and returns the box of each as a detection."""
    page = Image.new("RGB", (480, 60 * len(lines)), "ivory")
    font = ImageFont.truetype(str(FONTS / "DejaVuSerif.ttf"), 28)
    for i, line in enumerate(lines):
        ImageDraw.Draw(page).text((20, 60 * i + 14), line, "midnightblue", font)
    page.save(path)
    return [{"x": 0, "y": 60 * i, "width": 480, "height": 60} for i in range(len(lines))]


if __name__ == "__main__":
    print(json.dumps(write_scenes(Path(sys.argv[2])) if sys.argv[1] == "scenes" else write_page(sys.argv[2], sys.argv[3:])))
