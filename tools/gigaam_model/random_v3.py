"""Random-weight models of the published v3 shapes, for the benchmark only (never committed).

usage: random_v3.py OUT_DIR [--layers 16]
A 768-wide conformer encoder (stride-4 convolution subsampling, 16 layers: half-step feed-forward
3072, 16-head self-attention, a depthwise convolution module of kernel 31, half-step
feed-forward), a CTC head, an LSTM(320) predictor and a 320-wide joint, written with the v3 file,
tensor and vocabulary names (character vocabulary) next to the stand-in's config.json.
"""
import argparse
import json
import os
import sys

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export_onnx  # noqa: E402
import vocab  # noqa: E402
from standin import CtcHead, Predictor  # noqa: E402

torch.backends.mkldnn.enabled = False
D = 768


class ConformerLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.ff1 = nn.Sequential(nn.LayerNorm(D), nn.Linear(D, 4 * D), nn.SiLU(), nn.Linear(4 * D, D))
        self.norm_att = nn.LayerNorm(D)
        self.qkv = nn.Linear(D, 3 * D)
        self.att_out = nn.Linear(D, D)
        self.norm_conv = nn.LayerNorm(D)
        self.pw1 = nn.Conv1d(D, 2 * D, 1)
        self.dw = nn.Conv1d(D, D, 31, padding=15, groups=D)
        self.bn = nn.BatchNorm1d(D)
        self.pw2 = nn.Conv1d(D, D, 1)
        self.ff2 = nn.Sequential(nn.LayerNorm(D), nn.Linear(D, 4 * D), nn.SiLU(), nn.Linear(4 * D, D))
        self.norm_out = nn.LayerNorm(D)

    def forward(self, x):
        x = x + 0.5 * self.ff1(x)
        h = self.norm_att(x)
        b, t, _ = h.shape
        q, k, v = self.qkv(h).view(b, t, 3, 16, D // 16).permute(2, 0, 3, 1, 4)
        a = torch.softmax(q @ k.transpose(-1, -2) / (D // 16) ** 0.5, dim=-1) @ v
        x = x + self.att_out(a.transpose(1, 2).reshape(b, t, D))
        h = self.norm_conv(x).transpose(1, 2)
        h = self.pw2(F.silu(self.bn(self.dw(F.glu(self.pw1(h), dim=1)))))
        x = x + h.transpose(1, 2)
        x = x + 0.5 * self.ff2(x)
        return self.norm_out(x)


class Encoder(nn.Module):
    def __init__(self, layers):
        super().__init__()
        self.sub1 = nn.Conv1d(64, D, 3, stride=2, padding=1)
        self.sub2 = nn.Conv1d(D, D, 3, stride=2, padding=1)
        self.layers = nn.ModuleList(ConformerLayer() for _ in range(layers))

    def forward(self, features, lengths):
        t = features.shape[2]
        mask = (torch.arange(t)[None, :] < lengths[:, None]).to(features.dtype)
        x = F.relu(self.sub2(F.relu(self.sub1(features * mask[:, None, :])))).transpose(1, 2)
        for layer in self.layers:
            x = layer(x)
        return x.transpose(1, 2), torch.div(lengths - 1, 4, rounding_mode="floor") + 1


class Joint(nn.Module):
    def __init__(self):
        super().__init__()
        self.enc = nn.Linear(D, 320)
        self.pred = nn.Linear(320, 320)
        self.out = nn.Linear(320, vocab.SIZE)

    def forward(self, enc, dec):
        e = self.enc(enc.transpose(1, 2)).unsqueeze(2)
        d = self.pred(dec.transpose(1, 2)).unsqueeze(1)
        return F.log_softmax(self.out(F.relu(e + d)), dim=-1)


def export(module, args, path, inputs, outputs, dynamic):
    torch.onnx.export(module, args, path, input_names=inputs, output_names=outputs, dynamic_axes=dynamic,
                      opset_version=17, do_constant_folding=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--layers", type=int, default=16)
    args = ap.parse_args()
    torch.manual_seed(0)
    os.makedirs(args.out, exist_ok=True)
    enc = Encoder(args.layers).eval()
    print("encoder parameters:", sum(p.numel() for p in enc.parameters()))
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(export_onnx.CONFIG, f)
    vocab.write(os.path.join(args.out, "v3_vocab.txt"))
    feats = torch.randn(1, 64, 200)
    lens = torch.tensor([200])
    with torch.no_grad():
        export(export_onnx.CtcModel(enc, CtcHead().eval()), (feats, lens), os.path.join(args.out, "v3_ctc.onnx"),
               ["features", "feature_lengths"], ["log_probs"],
               {"features": {0: "batch", 2: "time"}, "feature_lengths": {0: "batch"}, "log_probs": {0: "batch", 1: "frames"}})
        export(export_onnx.EncoderModel(enc), (feats, lens), os.path.join(args.out, "v3_rnnt_encoder.onnx"),
               ["audio_signal", "length"], ["encoded", "encoded_len"],
               {"audio_signal": {0: "batch", 2: "time"}, "length": {0: "batch"}, "encoded": {0: "batch", 2: "frames"},
                "encoded_len": {0: "batch"}})
        h = torch.zeros(1, 1, 320)
        export(export_onnx.DecoderModel(Predictor(emb=320).eval()), (torch.tensor([[vocab.BLANK]]), h, h.clone()),
               os.path.join(args.out, "v3_rnnt_decoder.onnx"), ["x", "h.1", "c.1"], ["dec", "h", "c"], None)
        export(Joint().eval(), (torch.randn(1, D, 1), torch.randn(1, 320, 1)), os.path.join(args.out, "v3_rnnt_joint.onnx"),
               ["enc", "dec"], ["joint"], None)


if __name__ == "__main__":
    main()
