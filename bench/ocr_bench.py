"""The three OCR readers: against the tesseract program, against each other, and against PyTorch."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

from harness import BIN, ROOT, median_seconds, row

sys.path.append(str(ROOT / "tests" / "ocr"))
import scenes
import trocr_reference as trocr

# The dimensions of microsoft/trocr-base-printed.
BASE = {
    "encoder": {"model_type": "vit", "hidden_size": 768, "num_hidden_layers": 12, "num_attention_heads": 12,
                "intermediate_size": 3072, "image_size": 384, "patch_size": 16, "qkv_bias": False},
    "decoder": {"model_type": "trocr", "vocab_size": 50265, "d_model": 1024, "decoder_layers": 12,
                "decoder_attention_heads": 16, "decoder_ffn_dim": 4096, "cross_attention_hidden_size": 768},
}


def measure(size, *files, models=ROOT / "build" / "models"):
    environment = os.environ | {"ORVEX_OCR_MODELS_FOLDER": str(models)}
    return json.loads(subprocess.check_output([BIN / "ocr_bench", size, *files], env=environment))


def small(folder):
    boxes = scenes.write_page(folder / "page.png", [f"Parcel {1000 + 37 * i}" for i in range(40)])
    (folder / "boxes.json").write_text(json.dumps(boxes))
    ours = measure("small", folder / "page.png", folder / "boxes.json")

    page = Image.open(folder / "page.png")
    for i, box in enumerate(boxes):
        page.crop((0, box["y"], box["width"], box["y"] + box["height"])).save(folder / f"{i}.png")

    def run_program():  # On one thread, where it is at its fastest.
        for i, box in enumerate(ours["result"]):
            command = ["tesseract", folder / f"{i}.png", "stdout", "--psm", "6"]
            assert subprocess.check_output(command, text=True, env=os.environ | {"OMP_THREAD_LIMIT": "1"}) == box["text"]

    peer = median_seconds(run_program, runs=3)
    ratio = peer / ours["read"]
    row("OCR, small reader: 40 regions", f"{ours['read']:.2f} s", f"`tesseract` on each: {peer:.2f} s",
        f"{ratio:.1f} times faster", "3 times faster", ratio >= 3)


def medium(folder):
    words = scenes.write_scenes(folder)
    seconds, found = {}, {}
    for size in "medium", "small":
        runs = {picture: measure(size, picture) for picture in words}
        seconds[size] = sum(run["read"] for run in runs.values()) / len(runs)
        found[size] = sum(word in run["result"] for picture, run in runs.items() for word in words[picture])
    total = sum(map(len, words.values()))
    ours, peer = (f"{seconds[size]:.2f} s, {found[size]} of {total} words" for size in seconds)
    ratio = seconds["medium"] / seconds["small"]
    row("OCR, medium reader: a photograph", ours, f"small reader: {peer}", f"{ratio:.1f} times the time",
        "at most 2.5 times", ratio <= 2.5)


def large(folder):
    home = folder / "microsoft" / "trocr-base-printed"
    trocr.write_settings(home, config=BASE, preprocessor_config={"size": 384})
    decode = trocr.write_byte_level_tokenizer(home, BASE["decoder"]["vocab_size"])
    trocr.torch.manual_seed(1)
    model = trocr.Reference(BASE).randomize()
    trocr.save_archive(model.published_tensors(), home)
    scenes.write_page(folder / "line.png", ["One line of text"])
    ours = measure("large", folder / "line.png", models=folder)

    def read():
        assert decode(model.generate(trocr.pixel_values(folder / "line.png", 384, Image.BILINEAR))) == ours["result"]

    load = f"import torch; torch.load({str(home / 'pytorch_model.bin')!r})"
    for measured, seconds, peer in (
        ("loading a base-sized model", ours["load"], median_seconds(lambda: subprocess.check_call([sys.executable, "-c", load]), 3)),
        ("a line of 20 tokens", ours["read"], median_seconds(read, 3)),
    ):
        row(f"OCR, large reader: {measured}", f"{seconds:.2f} s", f"PyTorch, nothing cached: {peer:.2f} s",
            f"{peer / seconds:.1f} times as fast", "none")


for benchmark in small, medium, large:
    with tempfile.TemporaryDirectory() as scratch:
        benchmark(Path(scratch))
