"""Export the trained stand-ins to ONNX under their published file and tensor names, with
PyTorch golden outputs for the C++ check.

    python3 tools/diarization/export_models.py --seg SEG.pt --emb EMB.pt --out tests/data/diarization/models

Writes segmentation-3.0.onnx (input_values [1,1,160000] -> logits [1,589,7] log-probabilities),
speaker-embedding.onnx (feats [1,T,80] -> embs [1,256]; train_rf_embedding.py's net), wespeaker_en_voxceleb_CAM++_LM.onnx
(the same net with a fixed orthonormal lift to 512 values, cosines kept), golden.json and
SHA256SUMS.
"""
import argparse
import math
import hashlib
import json
import os

import numpy as np
import torch
import torch.nn as nn

import features
from make_feature_golden import signal
import models
from models import RandomFeatureEmbedder, SegmentationNet, XVector

torch.backends.mkldnn.enabled = False


class Lifted(nn.Module):
    def __init__(self, base, dim_out=512, seed=5):
        super().__init__()
        self.base = base
        g = torch.Generator().manual_seed(seed)
        q, _ = torch.linalg.qr(torch.randn(dim_out, 256, generator=g))
        self.register_buffer("lift", q.t().contiguous())  # [256, 512], orthonormal rows

    def forward(self, feats):
        return self.base(feats) @ self.lift


class SegmentationExport(nn.Module):
    """The trained net with its DFT basis computed in the graph (keeps the file small)."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, input_values):
        n = models.SEG_NFFT
        # Tied to the input so that the exporter keeps the computation instead of a 4 MB constant.
        one = (input_values.reshape(-1)[:1] * 0 + 1).to(torch.int64)
        k = torch.arange(n // 2 + 1, dtype=torch.int64).unsqueeze(1) * one
        t = torch.arange(n, dtype=torch.int64).unsqueeze(0)
        ang = (k * t).remainder(n).to(torch.float32) * (2 * math.pi / n)
        tf = t.to(torch.float32)
        win = 0.5 - 0.5 * torch.cos(tf * (2 * math.pi / n))
        basis = torch.cat([torch.cos(ang) * win, -torch.sin(ang) * win], dim=0).unsqueeze(1)
        z = torch.nn.functional.conv1d(input_values, basis, stride=models.SEG_HOP)
        bins = n // 2 + 1
        power = z[:, :bins] ** 2 + z[:, bins:] ** 2
        return self.net.head(self.net.normalised(power.transpose(1, 2)))


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seg", required=True)
    ap.add_argument("--emb", required=True)
    ap.add_argument("--emb-kind", default="rf", choices=["rf", "xvector"])
    ap.add_argument("--emb-width", type=int, default=160)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    golden = {}

    seg = SegmentationNet()
    seg.load_state_dict(torch.load(a.seg, map_location="cpu"))
    seg.eval()
    wave = torch.tensor(signal(160000)).reshape(1, 1, -1)
    with torch.no_grad():
        lp = seg(wave)
    path = os.path.join(a.out, "segmentation-3.0.onnx")
    exp = SegmentationExport(seg)
    with torch.no_grad():
        assert (exp(wave) - lp).abs().max() < 1e-3
    torch.onnx.export(exp, wave, path, input_names=["input_values"], output_names=["logits"], opset_version=13,
                      do_constant_folding=False)
    golden["segmentation"] = {"samples": 160000, "logits_rows": [0, 100, 300, 588],
                              "logits": lp[0, [0, 100, 300, 588]].numpy().round(6).tolist()}

    emb = RandomFeatureEmbedder() if a.emb_kind == "rf" else XVector(width=a.emb_width)
    emb.load_state_dict(torch.load(a.emb, map_location="cpu"))
    emb.eval()
    x = signal(32000)
    fb = torch.tensor(features.kaldi_fbank(x))[None]
    with torch.no_grad():
        e = emb(fb)[0]
    path = os.path.join(a.out, "speaker-embedding.onnx")
    torch.onnx.export(emb, fb, path, input_names=["feats"], output_names=["embs"], opset_version=13,
                      dynamic_axes={"feats": {0: "B", 1: "T"}, "embs": {0: "B"}})
    lifted = Lifted(emb)
    with torch.no_grad():
        e512 = lifted(fb)[0]
    path = os.path.join(a.out, "wespeaker_en_voxceleb_CAM++_LM.onnx")
    torch.onnx.export(lifted, fb, path, input_names=["feats"], output_names=["embs"], opset_version=13,
                      dynamic_axes={"feats": {0: "B", 1: "T"}, "embs": {0: "B"}})
    golden["embedding"] = {"samples": 32000, "fbank": fb[0].numpy().round(6).tolist(),
                           "embs": e.numpy().round(6).tolist(), "embs_512": e512.numpy().round(6).tolist()}
    json.dump(golden, open(os.path.join(a.out, "golden.json"), "w"))
    with open(os.path.join(a.out, "SHA256SUMS"), "w") as f:
        for name in sorted(os.listdir(a.out)):
            if name.endswith(".onnx"):
                f.write(f"{sha256(os.path.join(a.out, name))}  {name}\n")
    print(open(os.path.join(a.out, "SHA256SUMS")).read())


if __name__ == "__main__":
    main()
