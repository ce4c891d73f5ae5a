"""Train the segmentation stand-in: powerset classes of up to 3 local speakers per 10 s window,
permutation-invariant cross-entropy over the 6 orders of the local speakers.

    nice -n 10 python3 tools/diarization/train_segmentation.py POOL.npz OUTDIR [--minutes 40]
"""
import argparse
import itertools
import os
import time

import numpy as np
import torch

from mixes import conversation, frame_targets
from models import POWERSET, SEG_FRAMES, SEG_HOP, SEG_NFFT, SEG_SAMPLES, SegmentationNet
from train_embedding import load_pool

torch.backends.mkldnn.enabled = False
PERMS = list(itertools.permutations(range(3)))
CLASS_OF = {frozenset(s): i for i, s in enumerate(POWERSET)}


def window(clips_by_spk, spk_ids, rng):
    k = rng.choice([0, 1, 2, 3], p=[0.05, 0.25, 0.4, 0.3])
    speakers = list(rng.choice(spk_ids, size=k, replace=False)) if k else []
    if not speakers:
        x = np.zeros(SEG_SAMPLES, np.float32)
        x += rng.standard_normal(SEG_SAMPLES).astype(np.float32) * rng.uniform(0, 0.01)
        return x, []
    x, turns = conversation(clips_by_spk, speakers, 10.0, rng, gap=(-1.0, 2.0), start_offset=rng.uniform(0, 4))
    return x, turns


def targets(turns):
    act, order = frame_targets(turns, SEG_FRAMES, 0.0, SEG_HOP / 16000, SEG_NFFT / 2 / 16000)
    act3 = np.zeros((SEG_FRAMES, 3), dtype=bool)
    act3[:, : min(3, act.shape[1])] = act[:, :3]
    # Each permutation of the local speakers gives a class sequence.
    out = np.zeros((len(PERMS), SEG_FRAMES), dtype=np.int64)
    for p, perm in enumerate(PERMS):
        a = act3[:, list(perm)]
        for f in range(SEG_FRAMES):
            on = frozenset(np.nonzero(a[f])[0].tolist())
            out[p, f] = CLASS_OF.get(on, 0) if len(on) <= 2 else CLASS_OF[frozenset(list(on)[:2])]
    return out


def features(model, wave):
    with torch.no_grad():
        st = torch.stft(wave, SEG_NFFT, SEG_HOP, window=torch.hann_window(SEG_NFFT, periodic=True),
                        center=False, return_complex=True)
        return model.normalised((st.abs() ** 2).transpose(1, 2))


def pit_loss(logp, tg):
    # logp [B, F, 7], tg [B, 6, F] -> mean over batch of min over permutations
    ll = torch.gather(logp.unsqueeze(1).expand(-1, tg.shape[1], -1, -1), 3, tg.unsqueeze(3)).squeeze(3)
    per = -ll.mean(dim=2)
    best, idx = per.min(dim=1)
    return best.mean(), idx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pool")
    ap.add_argument("out")
    ap.add_argument("--minutes", type=float, default=40)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--resume", help="checkpoint to continue from")
    ap.add_argument("--lr", type=float, default=2e-3)
    a = ap.parse_args()
    torch.set_num_threads(3)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    os.makedirs(a.out, exist_ok=True)
    clips, spk, held = load_pool(a.pool)
    by = {}
    for c, s in zip(clips, spk):
        by.setdefault(int(s), []).append(c)
    train_ids = np.array(sorted(s for s in by if not held[s]))
    held_ids = np.array(sorted(s for s in by if held[s]))
    erng = np.random.default_rng(99)
    evalset = [window(by, held_ids, erng) for _ in range(64)]
    ex = torch.tensor(np.stack([w for w, _ in evalset]))
    et = torch.tensor(np.stack([targets(t) for _, t in evalset]))

    model = SegmentationNet()
    if a.resume:
        model.load_state_dict(torch.load(a.resume, map_location="cpu"))
    params = [p for p in model.parameters() if p.requires_grad]
    opt = torch.optim.Adam(params, lr=2e-3)
    start = time.time()
    budget = a.minutes * 60
    step = 0
    while True:
        frac = (time.time() - start) / budget
        if frac >= 1:
            break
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
                pred = lp.argmax(2)
                ref = et[torch.arange(len(idx)), idx]
                err = (pred != ref).float().mean().item()
            model.train()
            print(f"  held-out PIT loss {l.item():.3f} frame class error {err * 100:.1f}%", flush=True)
            torch.save(model.state_dict(), os.path.join(a.out, "last.pt"))
    torch.save(model.state_dict(), os.path.join(a.out, "last.pt"))


if __name__ == "__main__":
    main()
