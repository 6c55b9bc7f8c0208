"""Reads single lines of text with a TrOCR model as the users of transformers do: the peer of the large reader.

    transformers_reading.py MODEL IMAGE...    prints the tokens and the text of each image, and the seconds it took

transformers fetches what is missing from the Hugging Face cache, unless HF_HUB_OFFLINE says not to.
"""

import json
import sys
import time

import torch.distributed

# Debian's torch 1.13 cannot import its sharded-training module on Python 3.11, which `generate` imports only to ask
# whether the model is sharded. It isn't, and without distributed support the question is never asked.
torch.distributed.is_available = lambda: False

from PIL import Image
from transformers import TrOCRProcessor, VisionEncoderDecoderModel

model_name, *images = sys.argv[1:]
processor = TrOCRProcessor.from_pretrained(model_name)
model = VisionEncoderDecoderModel.from_pretrained(model_name)
readings = []
for path in images:
    image = Image.open(path).convert("RGB")
    start = time.perf_counter()
    pixel_values = processor(images=image, return_tensors="pt").pixel_values
    generated_ids = model.generate(pixel_values)
    text = processor.batch_decode(generated_ids, skip_special_tokens=True)[0]
    seconds = time.perf_counter() - start
    # The reader gives the tokens without the start token, and without the end token where there is one.
    tokens = generated_ids[0].tolist()[1:]
    if tokens and tokens[-1] == model.generation_config.eos_token_id:
        tokens.pop()
    readings.append({"tokens": tokens, "text": text, "seconds": seconds})
print(json.dumps(readings))
