"""TrOCR on PyTorch's own transformer layers, with random weights: the independent peer of the large reader.

    trocr_reference.py FOLDER IMAGE    writes tiny models into FOLDER and prints what each makes of IMAGE
"""

import json
import math
import struct
import sys
from pathlib import Path

import numpy
import torch
from PIL import Image
from torch import nn

START = END = 2
PAD = 1


class Reference(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.e, self.d = e, d = config["encoder"], config["decoder"]
        width, d_model = e["hidden_size"], d["d_model"]
        memory_width = d.get("cross_attention_hidden_size") or d_model

        self.prefix = nn.Parameter(torch.empty(1, 2 if e["model_type"] == "deit" else 1, width))
        self.places = nn.Parameter(torch.empty(1, self.prefix.shape[1] + (e["image_size"] // e["patch_size"]) ** 2, width))
        self.patches = nn.Conv2d(3, width, e["patch_size"], e["patch_size"])
        layer = nn.TransformerEncoderLayer(width, e["num_attention_heads"], e["intermediate_size"], 0, "gelu", 1e-12,
                                           batch_first=True, norm_first=True)
        self.encoder = nn.TransformerEncoder(layer, e["num_hidden_layers"], nn.LayerNorm(width, 1e-12))
        self.bridge = nn.Linear(width, d_model) if width != memory_width else None

        self.tokens = nn.Embedding(d["vocab_size"], d_model)
        self.positions = nn.Embedding(514, d_model) if d.get("use_learned_position_embeddings", True) else None
        self.embedding_norm = nn.LayerNorm(d_model) if d.get("layernorm_embedding", True) else None
        heads = d["decoder_attention_heads"]
        layer = nn.TransformerDecoderLayer(d_model, heads, d["decoder_ffn_dim"], 0, d.get("activation_function", "gelu"),
                                           batch_first=True)
        layer.multihead_attn = nn.MultiheadAttention(d_model, heads, kdim=memory_width, vdim=memory_width, batch_first=True)
        self.decoder = nn.TransformerDecoder(layer, d["decoder_layers"])
        self.output = nn.Linear(d_model, d["vocab_size"], bias=False)
        if d.get("tie_word_embeddings", True):
            self.output.weight = self.tokens.weight
        self.eval().requires_grad_(False)

    def randomize(self):
        for name, parameter in self.named_parameters():
            if parameter.dim() > 1:
                parameter.normal_(0, 1.5 / math.sqrt(parameter[0].numel()))
            else:
                parameter.normal_(name.endswith("weight"), 0.1)
        for layer in self.decoder.layers:  # Or the image drowns the tokens out, and the model repeats one for ever.
            layer.self_attn.out_proj.weight *= 0.3
            layer.multihead_attn.out_proj.weight *= 0.2
        if self.positions:
            self.positions.weight *= 4
        for layer in self.encoder.layers:
            layer.self_attn.in_proj_bias *= self.e.get("qkv_bias", True)
        return self

    def encode(self, pixels):
        patches = self.patches(pixels).flatten(2).transpose(1, 2)
        encoded = self.encoder(torch.cat([self.prefix, patches], 1) + self.places)
        return self.bridge(encoded) if self.bridge else encoded

    def logits(self, encoded, tokens):
        """One row for each of `tokens`. Nothing is cached."""
        tokens, width = torch.tensor(tokens), self.d["d_model"]
        x = self.tokens(tokens) * (math.sqrt(width) if self.d.get("scale_embedding") else 1)
        if self.positions:
            x += self.positions(torch.arange(len(tokens)) + 2)
        else:
            real = (tokens != PAD)[:, None]
            angles = (real.cumsum(0) + PAD) * torch.exp(torch.arange(width // 2) * -math.log(10000) / (width // 2 - 1))
            x += torch.cat([angles.sin(), angles.cos()], 1) * real
        x = self.embedding_norm(x) if self.embedding_norm else x
        causal = nn.Transformer.generate_square_subsequent_mask(len(tokens))
        return self.output(self.decoder(x[None], encoded, causal))[0]

    def generate(self, pixels, end=END):
        encoded, tokens = self.encode(pixels), [START]
        while len(tokens) <= 20 and (token := int(self.logits(encoded, tokens)[-1].argmax())) != end:
            tokens.append(token)
        return tokens[1:]

    def published_tensors(self):
        """The parameters under the names that the published files use. They share memory with the model."""
        tensors = {}

        def add(prefix, modules):
            for name, module in modules.items():
                for key, value in module.state_dict().items() if module else ():
                    tensors[f"{prefix}{name}.{key}"] = value

        def add_attention(names, attention, with_bias=True):
            separate = attention.q_proj_weight, attention.k_proj_weight, attention.v_proj_weight
            weights = separate if attention.in_proj_weight is None else attention.in_proj_weight.chunk(3)
            for name, weight, bias in zip(names, weights, attention.in_proj_bias.chunk(3)):
                tensors.update({f"{name}.weight": weight.data} | ({f"{name}.bias": bias.data} if with_bias else {}))

        for name, token in zip(["cls_token", "distillation_token"], self.prefix.data.split(1, 1)):
            tensors[f"encoder.embeddings.{name}"] = token
        tensors["encoder.embeddings.position_embeddings"] = self.places.data
        add("encoder.", {"embeddings.patch_embeddings.projection": self.patches, "layernorm": self.encoder.norm})
        for i, layer in enumerate(self.encoder.layers):
            prefix = f"encoder.encoder.layer.{i}."
            names = [f"{prefix}attention.attention.{part}" for part in ("query", "key", "value")]
            add_attention(names, layer.self_attn, self.e.get("qkv_bias", True))
            add(prefix, {"layernorm_before": layer.norm1, "layernorm_after": layer.norm2,
                         "attention.output.dense": layer.self_attn.out_proj,
                         "intermediate.dense": layer.linear1, "output.dense": layer.linear2})
        add("", {"enc_to_dec_proj": self.bridge})
        add("decoder.model.decoder.", {"embed_tokens": self.tokens, "embed_positions": self.positions,
                                       "layernorm_embedding": self.embedding_norm})
        for i, layer in enumerate(self.decoder.layers):
            prefix = f"decoder.model.decoder.layers.{i}."
            for name, attention in ("self_attn", layer.self_attn), ("encoder_attn", layer.multihead_attn):
                add_attention([f"{prefix}{name}.{part}_proj" for part in "qkv"], attention)
                add(prefix, {f"{name}.out_proj": attention.out_proj})
            add(prefix, {"self_attn_layer_norm": layer.norm1, "encoder_attn_layer_norm": layer.norm2,
                         "final_layer_norm": layer.norm3, "fc1": layer.linear1, "fc2": layer.linear2})
        if self.output.weight is not self.tokens.weight:
            add("decoder.", {"output_projection": self.output})
        return tensors


def pixel_values(image, size, resample, margin=0):
    image = Image.open(image).convert("RGB").resize((size + 2 * margin,) * 2, resample)
    pixels = numpy.array(image)[margin:margin + size, margin:margin + size]
    return (torch.from_numpy(pixels).permute(2, 0, 1)[None] / 255 - 0.5) / 0.5


def save_safetensors(tensors, folder):
    header, offset = {"__metadata__": {"format": "pt"}}, 0
    for name, tensor in tensors.items():
        header[name] = {"dtype": "F32", "shape": tensor.shape, "data_offsets": [offset, offset := offset + 4 * tensor.numel()]}
    header = json.dumps(header).encode()
    with open(folder / "model.safetensors", "wb") as file:
        file.write(struct.pack("<Q", len(header)) + header)
        file.writelines(tensor.numpy().tobytes() for tensor in tensors.values())


def save_archive(tensors, folder, **options):
    state = nn.Module().state_dict()  # An ordered dictionary with attributes, as a real model gives.
    state.update(tensors)
    name = next(name for name in tensors if name.endswith("fc1.weight"))
    state[name] = state[name].t().contiguous().t()  # The same values, column by column.
    torch.save(state, folder / "pytorch_model.bin", **options)


def save_stream(tensors, folder):
    save_archive(tensors, folder, _use_new_zipfile_serialization=False)


def write_byte_level_tokenizer(folder, size):
    """Returns the function from tokens to their text."""
    words = {token: f" w{token}" if token % 3 else f"é{token}" for token in range(4, size - 1)}
    spelt = {word.encode().decode("latin-1").replace(" ", "Ġ"): token for token, word in words.items()}
    special = {"<s>": 0, "<pad>": 1, "</s>": 2, "<unk>": 3, "<mask>": size - 1}
    (folder / "vocab.json").write_text(json.dumps(special | spelt))
    return lambda tokens: "".join(words.get(token, "") for token in tokens)


def write_sentencepiece_tokenizer(folder, size):
    """Returns the function from tokens to their text. As in the published models, the last tokens have no piece."""

    def field(number, data):
        return bytes([number << 3 | 2, len(data)]) + data

    words = {token: f" p{token}" if token % 3 else f"ü{token}" for token in range(4, size - 3)}
    pieces = [("<unk>", 2), ("<s>", 3), ("</s>", 3)] + [(word.replace(" ", "▁"), 1) for word in words.values()]
    model = b"".join(field(1, field(1, piece.encode()) + bytes([3 << 3, kind])) for piece, kind in pieces)
    (folder / "sentencepiece.bpe.model").write_bytes(model)
    return lambda tokens: "".join(words.get(token, "") for token in tokens).removeprefix(" ")


def write_settings(folder, **files):
    folder.mkdir(parents=True, exist_ok=True)
    for name, settings in files.items():
        (folder / f"{name}.json").write_text(json.dumps(settings))


ENCODER = {"model_type": "vit", "hidden_size": 24, "num_hidden_layers": 2, "num_attention_heads": 3,
           "intermediate_size": 40, "image_size": 32, "patch_size": 8}
DECODER = {"model_type": "trocr", "vocab_size": 60, "d_model": 16, "decoder_layers": 2, "decoder_attention_heads": 4,
           "decoder_ffn_dim": 28, "cross_attention_hidden_size": 24}
UNTIED = {"tie_word_embeddings": False, "scale_embedding": True, "activation_function": "relu"}
DEIT = {"feature_extractor_type": "DeiTFeatureExtractor", "size": 32, "crop_size": 16, "do_center_crop": False}
VIT = {"image_processor_type": "ViTImageProcessor", "size": {"height": 32, "width": 32}, "image_std": [0.5] * 3}

# The name, the changes to the encoder and the decoder, the processor with its filter and margin, and the files.
TINY_MODELS = [
    ("small-printed", {"model_type": "deit"}, UNTIED, (DEIT, Image.BICUBIC, 0), save_safetensors, write_sentencepiece_tokenizer),
    ("base-str", {"qkv_bias": False}, {}, (VIT, Image.BILINEAR, 0), save_archive, write_byte_level_tokenizer),
    ("large-printed", {"qkv_bias": False}, UNTIED | {"use_learned_position_embeddings": False, "layernorm_embedding": False},
     (VIT, Image.BILINEAR, 0), save_archive, write_byte_level_tokenizer),
    ("small-handwritten", {"model_type": "deit"}, {"cross_attention_hidden_size": None},
     (DEIT | {"size": 40, "crop_size": 32, "do_center_crop": None}, Image.BICUBIC, 4), save_stream, write_sentencepiece_tokenizer),
]


def write_tiny_model(root, image, name, encoder, decoder, processor, save, write_tokenizer):
    folder = root / "microsoft" / f"trocr-{name}"
    config = {"encoder": ENCODER | encoder, "decoder": DECODER | decoder, "tie_word_embeddings": False, "eos_token_id": None}
    write_settings(folder, config=config, preprocessor_config=processor[0])
    model = Reference(config).randomize()
    save(model.published_tensors(), folder)
    decode = write_tokenizer(folder, DECODER["vocab_size"])

    pixels = pixel_values(image, ENCODER["image_size"], *processor[1:])
    tokens = model.generate(pixels)
    if save is save_stream:  # This one ends at a token of its own, which it is sure to reach.
        end = list(dict.fromkeys(tokens))[-1]
        write_settings(folder, generation_config={"eos_token_id": end})
        tokens = model.generate(pixels, end)
    forced = [START, 17, PAD, 40, 5, 5, 59]
    logits = model.logits(model.encode(pixels), forced).tolist()
    return {"forced": forced, "logits": logits, "tokens": tokens, "text": decode(tokens)}


if __name__ == "__main__":
    torch.manual_seed(7)
    print(json.dumps({model[0]: write_tiny_model(Path(sys.argv[1]), sys.argv[2], *model) for model in TINY_MODELS}))
