"""Train and export the stand-in for the batch diarizer's 11-class segmentation model: the
powerset of up to 4 local speakers per 10 s window, at most 2 at once, in itertools order;
20 ms frames (a DFT of 400 every 320 samples gives exactly 499 frames on 160000 samples).

    nice -n 10 python3 tools/diarization/train_diarizen_segmentation.py train POOL.npz OUTDIR [--minutes 30]
    python3 tools/diarization/train_diarizen_segmentation.py export OUTDIR/last.pt MODELDIR

`export` writes diarizen_segmentation.onnx (input_values [1,1,160000] -> logits [1,499,11]
log-probabilities), the placeholder xvec_transform.npz / plda.npz (zero arrays: the runtime only
checks that they exist), a 7-class file for the wrong-file test (diarizen_7class.onnx),
diarizen_golden.json and adds the files to SHA256SUMS.
"""
import argparse
import hashlib
import itertools
import json
import math
import os
import time

import numpy as np
import torch
import torch.nn as nn

from make_feature_golden import signal
from mixes import conversation, frame_targets
from models import Context, Residual, htk_mel_matrix
from train_embedding import clips_by_speaker

torch.backends.mkldnn.enabled = False

SAMPLES = 160000
NFFT = 400
HOP = 320
FRAMES = (SAMPLES - NFFT) // HOP + 1  # 499
MELS = 40
SPEAKERS = 4
POWERSET = [()] + [(i,) for i in range(SPEAKERS)] + list(itertools.combinations(range(SPEAKERS), 2))
PERMS = list(itertools.permutations(range(SPEAKERS)))
# Active-speaker bit mask -> class; more than two active keeps the first two.
MASK_CLASS = np.zeros(1 << SPEAKERS, dtype=np.int64)
for m in range(1 << SPEAKERS):
    on = tuple(i for i in range(SPEAKERS) if m >> i & 1)[:2]
    MASK_CLASS[m] = POWERSET.index(on)


class DiarizenStandIn(nn.Module):
    """Waveform [B, 1, 160000] -> log-probabilities of the 11 powerset classes [B, 499, 11]."""

    def __init__(self, hidden=112):
        super().__init__()
        self.register_buffer("mel", torch.tensor(htk_mel_matrix(MELS, NFFT).T))
        self.local = Context(MELS, hidden, 5)
        self.down = Context(hidden, hidden, 3, stride=2)
        self.blocks = nn.ModuleList([Residual(hidden, d) for d in (1, 2, 4, 8, 16, 32, 1, 4, 16)])
        self.out = nn.Sequential(nn.Linear(2 * hidden, hidden), nn.ReLU(), nn.Linear(hidden, len(POWERSET)))

    def normalised(self, power):  # [B, F, bins]
        logmel = torch.log(power @ self.mel + 1e-6)
        return logmel - logmel.mean(dim=(1, 2), keepdim=True)

    def head(self, feats):
        h = torch.relu(self.local(feats))
        g = torch.relu(self.down(h))
        for blk in self.blocks:
            g = blk(g)
        g = g.repeat_interleave(2, dim=1)[:, : feats.shape[1]]
        return torch.log_softmax(self.out(torch.cat([h, g], dim=2)), dim=-1)

    def forward(self, input_values):
        # The DFT basis is built in the graph, tied to the input so that the exporter keeps the
        # computation rather than a constant.
        one = (input_values.reshape(-1)[:1] * 0 + 1).to(torch.int64)
        k = torch.arange(NFFT // 2 + 1, dtype=torch.int64).unsqueeze(1) * one
        t = torch.arange(NFFT, dtype=torch.int64).unsqueeze(0)
        ang = (k * t).remainder(NFFT).to(torch.float32) * (2 * math.pi / NFFT)
        win = 0.5 - 0.5 * torch.cos(t.to(torch.float32) * (2 * math.pi / NFFT))
        basis = torch.cat([torch.cos(ang) * win, -torch.sin(ang) * win], dim=0).unsqueeze(1)
        z = torch.nn.functional.conv1d(input_values, basis, stride=HOP)
        bins = NFFT // 2 + 1
        power = z[:, :bins] ** 2 + z[:, bins:] ** 2
        return self.head(self.normalised(power.transpose(1, 2)))


def features(model, wave):
    with torch.no_grad():
        st = torch.stft(wave, NFFT, HOP, window=torch.hann_window(NFFT, periodic=True), center=False,
                        return_complex=True)
        return model.normalised((st.abs() ** 2).transpose(1, 2))


def window(by, ids, rng):
    k = rng.choice([0, 1, 2, 3, 4], p=[0.04, 0.16, 0.3, 0.3, 0.2])
    if not k:
        x = rng.standard_normal(SAMPLES).astype(np.float32) * rng.uniform(0, 0.01)
        return x, []
    speakers = list(rng.choice(ids, size=k, replace=False))
    return conversation(by, speakers, 10.0, rng, gap=(-1.0, 1.5), start_offset=rng.uniform(0, 4))


def targets(turns):
    act, _ = frame_targets(turns, FRAMES, 0.0, HOP / 16000, NFFT / 2 / 16000)
    a = np.zeros((FRAMES, SPEAKERS), dtype=np.int64)
    a[:, : min(SPEAKERS, act.shape[1])] = act[:, :SPEAKERS]
    out = np.zeros((len(PERMS), FRAMES), dtype=np.int64)
    for p, perm in enumerate(PERMS):
        mask = (a[:, list(perm)] << np.arange(SPEAKERS)).sum(1)
        out[p] = MASK_CLASS[mask]
    return out


def pit_loss(logp, tg):
    ll = torch.gather(logp.unsqueeze(1).expand(-1, tg.shape[1], -1, -1), 3, tg.unsqueeze(3)).squeeze(3)
    best, idx = (-ll.mean(dim=2)).min(dim=1)
    return best.mean(), idx


def train(a):
    torch.set_num_threads(3)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    os.makedirs(a.out, exist_ok=True)
    by, train_ids, held_ids = clips_by_speaker(a.pool)
    erng = np.random.default_rng(99)
    evalset = [window(by, held_ids, erng) for _ in range(48)]
    ex = torch.tensor(np.stack([w for w, _ in evalset]))
    et = torch.tensor(np.stack([targets(t) for _, t in evalset]))
    model = DiarizenStandIn()
    if a.resume:
        model.load_state_dict(torch.load(a.resume, map_location="cpu"))
    params = [p for p in model.parameters() if p.requires_grad]
    opt = torch.optim.Adam(params, lr=a.lr)
    start, step = time.time(), 0
    while (frac := (time.time() - start) / (a.minutes * 60)) < 1:
        lr = a.lr * 0.5 * (1 + np.cos(np.pi * frac)) + 2e-5
        for g in opt.param_groups:
            g["lr"] = lr
        ws = [window(by, train_ids, rng) for _ in range(a.batch)]
        x = torch.tensor(np.stack([w for w, _ in ws]))
        x = x * torch.tensor(10 ** (rng.uniform(-20, 6, size=(a.batch, 1)) / 20), dtype=torch.float32)
        tg = torch.tensor(np.stack([targets(t) for _, t in ws]))
        loss, _ = pit_loss(model.head(features(model, x)), tg)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 5.0)
        opt.step()
        step += 1
        if step % 25 == 0:
            print(f"step {step} t={time.time() - start:.0f}s lr={lr:.5f} loss={loss.item():.3f}", flush=True)
        if step % 100 == 0:
            model.eval()
            with torch.no_grad():
                lp = model.head(features(model, ex))
                l, idx = pit_loss(lp, et)
                err = (lp.argmax(2) != et[torch.arange(len(idx)), idx]).float().mean().item()
            model.train()
            print(f"  held-out PIT loss {l.item():.3f} frame class error {err * 100:.1f}%", flush=True)
            torch.save(model.state_dict(), os.path.join(a.out, "last.pt"))
    torch.save(model.state_dict(), os.path.join(a.out, "last.pt"))


class SevenClass(nn.Module):
    """Segmentation-shaped but with 7 classes: the wrong file for the batch diarizer."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(1, 7, NFFT, stride=HOP)

    def forward(self, input_values):
        return torch.log_softmax(self.conv(input_values).transpose(1, 2), dim=-1)


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def export(a):
    os.makedirs(a.dest, exist_ok=True)
    model = DiarizenStandIn()
    model.load_state_dict(torch.load(a.checkpoint, map_location="cpu"))
    model.eval()
    wave = torch.tensor(signal(SAMPLES)).reshape(1, 1, -1)
    with torch.no_grad():
        lp = model(wave)
        ref = model.head(features(model, wave.reshape(1, -1)))
    assert lp.shape == (1, FRAMES, len(POWERSET)), lp.shape
    assert (lp - ref).abs().max() < 1e-3, "in-graph DFT differs from the training front end"
    onnx_path = os.path.join(a.dest, "diarizen_segmentation.onnx")
    torch.onnx.export(model, wave, onnx_path, input_names=["input_values"], output_names=["logits"],
                      opset_version=13, do_constant_folding=False)
    torch.manual_seed(1)
    seven = SevenClass().eval()
    torch.onnx.export(seven, wave, os.path.join(a.dest, "diarizen_7class.onnx"), input_names=["input_values"],
                      output_names=["logits"], opset_version=13)
    z = np.zeros((1, 1), np.float32)
    np.savez(os.path.join(a.dest, "xvec_transform.npz"), mean1=z, mean2=z, lda=z)
    np.savez(os.path.join(a.dest, "plda.npz"), mu=z, tr=z, psi=z)
    rows = [0, 100, 250, FRAMES - 1]
    json.dump({"samples": SAMPLES, "frames": FRAMES, "classes": len(POWERSET), "logits_rows": rows,
               "logits": lp[0, rows].numpy().round(6).tolist()},
              open(os.path.join(a.dest, "diarizen_golden.json"), "w"))
    sums_path = os.path.join(a.dest, "SHA256SUMS")
    sums = {}
    if os.path.exists(sums_path):
        for line in open(sums_path):
            h, name = line.split()
            sums[name] = h
    for name in ["diarizen_segmentation.onnx", "diarizen_7class.onnx", "xvec_transform.npz", "plda.npz"]:
        sums[name] = sha256(os.path.join(a.dest, name))
    with open(sums_path, "w") as f:
        for name in sorted(sums):
            f.write(f"{sums[name]}  {name}\n")
    print(open(sums_path).read())


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("train")
    t.add_argument("pool")
    t.add_argument("out")
    t.add_argument("--minutes", type=float, default=30)
    t.add_argument("--batch", type=int, default=24)
    t.add_argument("--seed", type=int, default=4)
    t.add_argument("--lr", type=float, default=2e-3)
    t.add_argument("--resume")
    e = sub.add_parser("export")
    e.add_argument("checkpoint")
    e.add_argument("dest")
    a = ap.parse_args()
    train(a) if a.cmd == "train" else export(a)


if __name__ == "__main__":
    main()
