"""Writes a checkpoint as CTranslate2-format model folders (float32 and int8),
and loads such a folder back into PyTorch.

usage: export.py CKPT OUT_DIR [--alignment-heads HEADS.json]
    -> OUT_DIR/tiny-float32, OUT_DIR/tiny-int8
HEADS.json (as alignment_heads.py --write makes it) holds {"alignment_heads":
[[layer, head], ...]}; without it every head of the last decoder layer is named.
"""
import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ct2_model"))
import writer  # noqa: E402

import infer  # noqa: E402
from model import TinyWhisper  # noqa: E402
from tokenizer import Tokenizer  # noqa: E402

FOLDERS = {"float32": "tiny-float32", "int8": "tiny-int8"}


def read_alignment_heads(path, dims):
    """[[layer, head], ...] from a JSON file (a list, or an object with "alignment_heads")."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    heads = data["alignment_heads"] if isinstance(data, dict) else data
    if not heads:
        raise ValueError(f"{path}: no alignment heads")
    out = []
    for pair in heads:
        if (not isinstance(pair, list) or len(pair) != 2 or not all(isinstance(x, int) for x in pair)
                or not 0 <= pair[0] < dims["n_dec"] or not 0 <= pair[1] < dims["n_head"]):
            raise ValueError(f"{path}: {pair!r} is not a [layer, head] of this model "
                             f"({dims['n_dec']} decoder layers, {dims['n_head']} heads)")
        out.append([pair[0], pair[1]])
    return out


def folder_config(model, tok, alignment_heads=None):
    dims = model.dims
    return {
        "alignment_heads": alignment_heads or [[dims["n_dec"] - 1, h] for h in range(dims["n_head"])],
        "lang_ids": tok.lang_ids,
        # every special token but <|endoftext|> and the timestamps: the tiny model
        # is never to emit them while transcribing
        "suppress_ids": list(range(tok.eot + 1, tok.timestamp_begin)),
        "suppress_ids_begin": [tok.ids["Ġ"], tok.eot],
    }


def export(ckpt, out_dir, alignment_heads_file=None):
    model, tok, _ = infer.load(ckpt)
    heads = read_alignment_heads(alignment_heads_file, model.dims) if alignment_heads_file else None
    weights = model.export_weights()
    pre = writer.preprocessor_config(model.dims["n_mels"], model.dims["n_audio_ctx"] // 50)
    for quant, name in FOLDERS.items():
        writer.write_whisper_folder(os.path.join(out_dir, name), weights, model.dims["n_head"], tok.vocab,
                                    folder_config(model, tok, heads), pre, quantization=quant,
                                    tokenizer_json=tok.tokenizer_json())


def load_folder(folder, tok):
    """A CTranslate2 folder -> TinyWhisper (int8 weights dequantised as q / scale)."""
    _, _, v, _ = writer.read_model_bin(os.path.join(folder, "model.bin"))
    v = dict(v)
    for name in list(v):
        if name.endswith("_scale"):
            base = name[: -len("_scale")]
            q = v[base].astype(np.float32)
            v[base] = q / v[name].reshape((-1,) + (1,) * (q.ndim - 1))
            del v[name]
    w = writer.weights_from_variables(v)
    d = w["conv1.weight"].shape[0]
    n_enc = len({k.split(".")[1] for k in w if k.startswith("encoder.") and k.split(".")[1].isdigit()})
    n_dec = len({k.split(".")[1] for k in w if k.startswith("decoder.") and k.split(".")[1].isdigit()})
    model = TinyWhisper(len(tok), n_mels=w["conv1.weight"].shape[1], d=d, n_head=int(v["encoder/num_heads"]),
                        n_enc=n_enc, n_dec=n_dec, n_audio_ctx=w["encoder.positions"].shape[0],
                        n_text_ctx=w["decoder.positions"].shape[0], n_ff=w["encoder.0.mlp.fc1.weight"].shape[0])
    sd = {"conv1.weight": w["conv1.weight"], "conv1.bias": w["conv1.bias"],
          "conv2.weight": w["conv2.weight"], "conv2.bias": w["conv2.bias"],
          "enc_pos": w["encoder.positions"], "ln_post.weight": w["encoder.ln_post.weight"],
          "ln_post.bias": w["encoder.ln_post.bias"], "tok.weight": w["decoder.embedding"],
          "dec_pos": w["decoder.positions"], "ln.weight": w["decoder.ln.weight"], "ln.bias": w["decoder.ln.bias"],
          "causal": model.causal}
    for side, blocks in (("encoder", "enc_blocks"), ("decoder", "dec_blocks")):
        for k, x in w.items():
            if k.startswith(side + ".") and k.split(".")[1].isdigit():
                sd[blocks + k[len(side):]] = x
    sd = {k: x for k, x in sd.items() if not k.endswith(".k.bias")}  # stored as zeros
    model.load_state_dict({k: torch.as_tensor(np.asarray(x, dtype=np.float32)) for k, x in sd.items()})
    model.eval()
    return model


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description="checkpoint -> CTranslate2-format model folders")
    ap.add_argument("ckpt")
    ap.add_argument("out_dir")
    ap.add_argument("--alignment-heads", help="JSON file naming the word-timing heads (alignment_heads.py --write)")
    args = ap.parse_args()
    export(args.ckpt, args.out_dir, args.alignment_heads)
