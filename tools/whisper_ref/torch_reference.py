#!/usr/bin/python3
"""Independent PyTorch forward pass of a CTranslate2-format Whisper folder,
written with torch's own layers (conv1d, layer_norm, gelu, softmax).

Computes, for a [n_mels, 3000] log-mel input (.npy), the encoder output, the
logits of the decoder after a prompt (fed one token at a time with a
key/value cache), the greedy tokens without timestamps, and the language
ranking, and writes them to OUT_DIR (encoder_output.npy, logits.npy,
reference.json).

Usage: /usr/bin/python3 tools/whisper_ref/torch_reference.py MODEL_DIR MEL.npy OUT_DIR [--steps 20]
"""
import argparse
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ct2_model"))
from writer import read_model_bin  # noqa: E402


def load_weights(model_dir):
    _, _, variables, aliases = read_model_bin(os.path.join(model_dir, "model.bin"))
    for alias, target in aliases.items():
        variables[alias] = variables[target]
        if target + "_scale" in variables:
            variables[alias + "_scale"] = variables[target + "_scale"]
    weights = {}
    for name, a in variables.items():
        if name.endswith("_scale"):
            continue
        if a.dtype == np.int8 and name + "_scale" in variables:
            scale = variables[name + "_scale"].astype(np.float64)
            a = (a.reshape(a.shape[0], -1).astype(np.float64) / scale[:, None]).reshape(a.shape)
        weights[name] = torch.tensor(np.asarray(a, dtype=np.float64))
    return weights


class Reference:
    def __init__(self, model_dir):
        self.w = load_weights(model_dir)
        self.heads = int(self.w["encoder/num_heads"].item())
        self.d = self.w["encoder/conv1/weight"].shape[0]
        self.enc_layers = sum(1 for k in self.w if k.startswith("encoder/layer_") and k.endswith("ffn/linear_0/weight"))
        self.dec_layers = sum(1 for k in self.w if k.startswith("decoder/layer_") and k.endswith("ffn/linear_0/weight"))

    def lin(self, x, p):
        b = self.w.get(p + "/bias")
        return F.linear(x, self.w[p + "/weight"], b)

    def ln(self, x, p):
        return F.layer_norm(x, (self.d,), self.w[p + "/gamma"], self.w[p + "/beta"], eps=1e-5)

    def attend(self, q, k, v):
        t, s = q.shape[0], k.shape[0]
        dh = self.d // self.heads
        q = q.view(t, self.heads, dh).transpose(0, 1)
        k = k.view(s, self.heads, dh).transpose(0, 1)
        v = v.view(s, self.heads, dh).transpose(0, 1)
        p = torch.softmax(q @ k.transpose(1, 2) / np.sqrt(dh), dim=-1)
        return (p @ v).transpose(0, 1).reshape(t, self.d)

    def encode(self, mel):
        x = torch.tensor(mel, dtype=torch.float64)[None]
        x = F.gelu(F.conv1d(x, self.w["encoder/conv1/weight"], self.w["encoder/conv1/bias"], padding=1))
        x = F.gelu(F.conv1d(x, self.w["encoder/conv2/weight"], self.w["encoder/conv2/bias"], stride=2, padding=1))
        x = x[0].T + self.w["encoder/position_encodings/encodings"][: x.shape[2]]
        for i in range(self.enc_layers):
            p = f"encoder/layer_{i}"
            h = self.ln(x, p + "/self_attention/layer_norm")
            q, k, v = self.lin(h, p + "/self_attention/linear_0").split(self.d, dim=-1)
            x = x + self.lin(self.attend(q, k, v), p + "/self_attention/linear_1")
            h = self.ln(x, p + "/ffn/layer_norm")
            x = x + self.lin(F.gelu(self.lin(h, p + "/ffn/linear_0")), p + "/ffn/linear_1")
        return self.ln(x, "encoder/layer_norm")

    def start(self, enc):
        cross = []
        for i in range(self.dec_layers):
            k, v = self.lin(enc, f"decoder/layer_{i}/attention/linear_1").split(self.d, dim=-1)
            cross.append((k, v))
        return {"cross": cross, "keys": [[] for _ in range(self.dec_layers)],
                "values": [[] for _ in range(self.dec_layers)], "pos": 0}

    def step(self, state, token):
        x = self.w["decoder/embeddings/weight"][token] + self.w["decoder/position_encodings/encodings"][state["pos"]]
        x = x[None]
        for i in range(self.dec_layers):
            p = f"decoder/layer_{i}"
            h = self.ln(x, p + "/self_attention/layer_norm")
            q, k, v = self.lin(h, p + "/self_attention/linear_0").split(self.d, dim=-1)
            state["keys"][i].append(k)
            state["values"][i].append(v)
            ctx = self.attend(q, torch.cat(state["keys"][i]), torch.cat(state["values"][i]))
            x = x + self.lin(ctx, p + "/self_attention/linear_1")
            h = self.ln(x, p + "/attention/layer_norm")
            ck, cv = state["cross"][i]
            x = x + self.lin(self.attend(self.lin(h, p + "/attention/linear_0"), ck, cv), p + "/attention/linear_2")
            h = self.ln(x, p + "/ffn/layer_norm")
            x = x + self.lin(F.gelu(self.lin(h, p + "/ffn/linear_0")), p + "/ffn/linear_1")
        state["pos"] += 1
        return F.linear(self.ln(x, "decoder/layer_norm"), self.w["decoder/embeddings/weight"])[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model_dir")
    ap.add_argument("mel")
    ap.add_argument("out_dir")
    ap.add_argument("--steps", type=int, default=20)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    vocab = json.load(open(os.path.join(args.model_dir, "vocabulary.json")))
    config = json.load(open(os.path.join(args.model_dir, "config.json")))
    ids = {t: i for i, t in enumerate(vocab)}
    ref = Reference(args.model_dir)
    mel = np.load(args.mel)
    mel = mel[0] if mel.ndim == 3 else mel
    with torch.no_grad():
        enc = ref.encode(mel)
        np.save(os.path.join(args.out_dir, "encoder_output.npy"), enc.numpy().astype(np.float32))
        state = ref.start(enc)
        lang_logits = ref.step(state, ids["<|startoftranscript|>"])
        lang_probs = torch.softmax(lang_logits[config["lang_ids"]], dim=-1)
        ranked = sorted(((vocab[i], float(p)) for i, p in zip(config["lang_ids"], lang_probs)), key=lambda t: -t[1])
        prompt = [ids["<|startoftranscript|>"], ids["<|en|>"], ids["<|transcribe|>"], ids["<|notimestamps|>"]]
        state = ref.start(enc)
        for t in prompt:
            logits = ref.step(state, t)
        np.save(os.path.join(args.out_dir, "logits.npy"), logits.numpy().astype(np.float32))
        suppress = set(config.get("suppress_ids", []))
        tokens = []
        for step in range(args.steps):
            masked = logits.clone()
            masked[list(suppress)] = -np.inf
            if step == 0:
                masked[config.get("suppress_ids_begin", [])] = -np.inf
            token = int(torch.argmax(masked))
            if token == ids["<|endoftext|>"]:
                break
            tokens.append(token)
            logits = ref.step(state, token)
    json.dump({"prompt_ids": prompt, "greedy_ids": tokens, "languages": ranked}, open(
        os.path.join(args.out_dir, "reference.json"), "w"), indent=1)
    print("greedy", tokens)
    print("top languages", ranked[:3])


if __name__ == "__main__":
    main()
