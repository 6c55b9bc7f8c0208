"""Composes pictures with known words.

    scenes.py scenes FOLDER        words over photographs; prints the words of each picture
    scenes.py page FILE LINE...    clean print; prints the box of each line
    scenes.py lines FOLDER         single lines, printed and cut from a scanned page; prints their paths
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


# Text, font, size, ink and paper. The last two are longer than a reading of 20 tokens.
PRINTED_LINES = [
    ("TOTAL AMOUNT DUE TODAY", "DejaVuSans.ttf", 32, "black", "white"),
    ("Invoice No. 4711, dated 12 March 2025", "DejaVuSerif.ttf", 24, "black", "white"),
    ("ERROR: disk /dev/sda1 is 98% full", "DejaVuSansMono.ttf", 20, "darkgreen", "white"),
    ("Keep Calm", "DejaVuSans-Bold.ttf", 44, "white", "firebrick"),
    ("The committee's findings weren't final.", "DejaVuSerif-Bold.ttf", 18, "dimgray", "ivory"),
    ("Platform 9, departures at 10:45", "DejaVuSansMono-Bold.ttf", 14, "navy", "lightyellow"),
    ("the quick brown fox jumps over the lazy dog while the old cat sleeps by the warm fire", "DejaVuSans.ttf", 26,
     "black", "white"),
    ("Serial 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 9876543210", "DejaVuSerif.ttf", 16,
     "black", "gainsboro"),
]
SCANNED_PAGE = PHOTOGRAPHS / "imageTextN.png"
SCANNED_LINES = 5


def write_lines(folder):
    """Returns the paths of the printed lines, then of lines cut from a scanned page."""
    paths = []
    for i, (text, font, size, ink, paper) in enumerate(PRINTED_LINES):
        font = ImageFont.truetype(str(FONTS / font), size)
        left, top, right, bottom = font.getbbox(text)
        line = Image.new("RGB", (right - left + size, bottom - top + size // 2), paper)
        ImageDraw.Draw(line).text((size // 2 - left, size // 4 - top), text, ink, font)
        paths.append(str(folder / f"printed-{i}.png"))
        line.save(paths[-1])

    # A line of the page is a run of rows with ink in them; a margin of blank rows goes with it.
    page = cv2.imread(str(SCANNED_PAGE), cv2.IMREAD_COLOR)
    inked = (cv2.cvtColor(page, cv2.COLOR_BGR2GRAY) < 128).any(axis=1)
    edges = numpy.flatnonzero(numpy.diff(inked.astype(numpy.int8)))
    for i, (top, bottom) in enumerate(zip(edges[0::2] + 1, edges[1::2] + 1)):
        if i == SCANNED_LINES:
            break
        paths.append(str(folder / f"scanned-{i}.png"))
        cv2.imwrite(paths[-1], page[max(top - 3, 0):bottom + 3])
    return paths


if __name__ == "__main__":
    writers = {"scenes": lambda: write_scenes(Path(sys.argv[2])), "page": lambda: write_page(sys.argv[2], sys.argv[3:]),
               "lines": lambda: write_lines(Path(sys.argv[2]))}
    print(json.dumps(writers[sys.argv[1]]()))
