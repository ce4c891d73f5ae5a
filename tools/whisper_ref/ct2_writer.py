#!/usr/bin/python3
"""Writes seeded random-weight Whisper model folders in CTranslate2's format
(config.json, vocabulary.json, preprocessor_config.json and a model.bin written
by tools/ct2_model/writer.py, which documents the layout).

Usage:
  /usr/bin/python3 tools/whisper_ref/ct2_writer.py OUT_DIR --shape micro|tiny|base|small|medium|large-v3|large-v3-turbo
      [--quantization int8|float32|float16] [--seed N] [--n-mels 80|128]
  /usr/bin/python3 tools/whisper_ref/ct2_writer.py --roundtrip path/to/model.bin
      (reads a model.bin and writes it back, checking the bytes are identical)
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ct2_model"))
from writer import quantize_variables, read_model_bin, write_model_bin  # noqa: E402

SHAPES = {
    # d_model, heads, encoder layers, decoder layers
    "micro": (64, 4, 2, 2),
    "tiny": (384, 6, 4, 4),
    "base": (512, 8, 6, 6),
    "small": (768, 12, 12, 12),
    "medium": (1024, 16, 24, 24),
    "large-v3": (1280, 20, 32, 32),
    "large-v3-turbo": (1280, 20, 32, 4),
}

LANGUAGES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg "
             "lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so "
             "af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su").split()


def sinusoids(length, channels):
    log_timescale_increment = np.log(10000) / (channels // 2 - 1)
    inv = np.exp(-log_timescale_increment * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1).astype(np.float32)


class _StoredAs(dict):
    """A dict that stores each array as `quantization` when it is set, so that
    a large model is never held in float32 as a whole."""

    def __init__(self, quantization):
        super().__init__()
        self.quantization = quantization

    def __setitem__(self, name, value):
        for key, stored in quantize_variables({name: value}, self.quantization).items():
            super().__setitem__(key, stored)


def random_whisper(shape, n_mels=80, seed=0, vocab=51865, ffn_mult=4, eot=50257, quantization="float32"):
    """`shape` is a name from SHAPES or a (d_model, heads, encoder layers,
    decoder layers) tuple; `eot` is the id of <|endoftext|> in the vocabulary.
    The variables come back stored as `quantization` (see quantize_variables)."""
    d, heads, enc_layers, dec_layers = SHAPES[shape] if isinstance(shape, str) else shape
    rng = np.random.default_rng(seed)
    ffn = ffn_mult * d
    v = _StoredAs(quantization)

    def w(out, fan_in, *extra):
        return (rng.standard_normal((out, fan_in) + extra) / np.sqrt(fan_in * (extra[0] if extra else 1))).astype(
            np.float32)

    def b(n):
        return (0.02 * rng.standard_normal(n)).astype(np.float32)

    def ln(prefix):
        v[prefix + "/gamma"] = (1 + 0.02 * rng.standard_normal(d)).astype(np.float32)
        v[prefix + "/beta"] = b(d)

    def lin(prefix, out, fan_in, bias=None):
        v[prefix + "/weight"] = w(out, fan_in)
        v[prefix + "/bias"] = b(out) if bias is None else bias

    v["encoder/conv1/weight"] = w(d, n_mels, 3)
    v["encoder/conv1/bias"] = b(d)
    v["encoder/conv2/weight"] = w(d, d, 3)
    v["encoder/conv2/bias"] = b(d)
    v["encoder/position_encodings/encodings"] = sinusoids(1500, d)
    v["encoder/num_heads"] = np.array(heads, dtype=np.int16)
    for i in range(enc_layers):
        p = f"encoder/layer_{i}"
        ln(p + "/self_attention/layer_norm")
        qkv_bias = b(3 * d)
        qkv_bias[d:2 * d] = 0  # Whisper's key projection has no bias
        lin(p + "/self_attention/linear_0", 3 * d, d, qkv_bias)
        lin(p + "/self_attention/linear_1", d, d)
        ln(p + "/ffn/layer_norm")
        lin(p + "/ffn/linear_0", ffn, d)
        lin(p + "/ffn/linear_1", d, ffn)
    ln("encoder/layer_norm")
    emb = (0.25 * rng.standard_normal((vocab, d))).astype(np.float32)
    emb[eot] *= 2.5
    v["decoder/embeddings/weight"] = emb
    del emb
    v["decoder/position_encodings/encodings"] = (0.1 * rng.standard_normal((448, d))).astype(np.float32)
    for i in range(dec_layers):
        p = f"decoder/layer_{i}"
        ln(p + "/self_attention/layer_norm")
        qkv_bias = b(3 * d)
        qkv_bias[d:2 * d] = 0
        lin(p + "/self_attention/linear_0", 3 * d, d, qkv_bias)
        lin(p + "/self_attention/linear_1", d, d)
        ln(p + "/attention/layer_norm")
        lin(p + "/attention/linear_0", d, d)
        kv_bias = b(2 * d)
        kv_bias[:d] = 0
        lin(p + "/attention/linear_1", 2 * d, d, kv_bias)
        lin(p + "/attention/linear_2", d, d)
        ln(p + "/ffn/layer_norm")
        lin(p + "/ffn/linear_0", ffn, d)
        lin(p + "/ffn/linear_1", d, ffn)
    ln("decoder/layer_norm")
    v["decoder/activation"] = np.array(3, dtype=np.int8)
    v["decoder/alibi"] = np.array(0, dtype=np.int8)
    v["decoder/alibi_use_positive_positions"] = np.array(0, dtype=np.int8)
    v["decoder/alignment_heads"] = np.array(1, dtype=np.int16)
    v["decoder/alignment_layer"] = np.array(-1, dtype=np.int16)
    v["decoder/num_heads"] = np.array(heads, dtype=np.int16)
    v["decoder/pre_norm"] = np.array(1, dtype=np.int8)
    v["decoder/scale_alibi"] = np.array(0, dtype=np.int8)
    v["decoder/scale_embeddings"] = np.array(0, dtype=np.int8)
    v["decoder/start_from_zero_embedding"] = np.array(0, dtype=np.int8)
    return v, dec_layers, heads


def vocabulary(size=51865):
    # Byte tokens in GPT-2's order: printable bytes first, then the others
    # shifted to U+0100 and up.
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    tokens = [chr(b) for b in bs] + [chr(256 + n) for n in range(256 - len(bs))]
    tokens += ["\u0120w%05d" % i for i in range(256, 50257)]
    tokens += ["<|endoftext|>", "<|startoftranscript|>"] + ["<|%s|>" % lang for lang in LANGUAGES]
    tokens += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
               "<|notimestamps|>"]
    tokens += ["<|%.2f|>" % (i * 0.02) for i in range(1501)]
    assert len(tokens) == size, len(tokens)
    return tokens


def write_folder(out_dir, shape, quantization="float32", seed=0, n_mels=80):
    os.makedirs(out_dir, exist_ok=True)
    variables, dec_layers, heads = random_whisper(shape, n_mels=n_mels, seed=seed, quantization=quantization)
    write_model_bin(os.path.join(out_dir, "model.bin"), variables,
                    {"decoder/projection/weight": "decoder/embeddings/weight"})
    with open(os.path.join(out_dir, "vocabulary.json"), "w") as f:
        json.dump(vocabulary(), f, indent=2)
    config = {
        "alignment_heads": [[dec_layers - 1, h] for h in range(heads)],
        "lang_ids": list(range(50259, 50358)),
        "suppress_ids": [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93, 50254,
                         50258, 50358, 50359, 50360, 50361, 50362],
        "suppress_ids_begin": [220, 50257],
    }
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")  # CTranslate2 ends its JSON files with a newline
    with open(os.path.join(out_dir, "preprocessor_config.json"), "w") as f:
        json.dump({"chunk_length": 30, "feature_extractor_type": "WhisperFeatureExtractor", "feature_size": n_mels,
                   "hop_length": 160, "n_fft": 400, "n_samples": 480000, "nb_max_frames": 3000,
                   "padding_side": "right", "padding_value": 0.0, "return_attention_mask": False,
                   "sampling_rate": 16000}, f, indent=2)
        f.write("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir", nargs="?")
    ap.add_argument("--shape", choices=sorted(SHAPES), default="micro")
    ap.add_argument("--quantization", choices=["float32", "float16", "int8"], default="float32")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--n-mels", type=int, default=80)
    ap.add_argument("--roundtrip")
    args = ap.parse_args()
    if args.roundtrip:
        spec, revision, variables, aliases = read_model_bin(args.roundtrip)
        tmp = "/tmp/ct2_writer_roundtrip.bin"
        write_model_bin(tmp, variables, aliases, spec, revision)
        same = open(tmp, "rb").read() == open(args.roundtrip, "rb").read()
        print("identical" if same else "DIFFERENT")
        return 0 if same else 1
    if not args.out_dir:
        ap.error("OUT_DIR is required")
    write_folder(args.out_dir, args.shape, args.quantization, args.seed, args.n_mels)
    return 0


if __name__ == "__main__":
    sys.exit(main())
