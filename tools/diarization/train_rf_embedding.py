"""Train the 256-value speaker-embedding stand-in: fixed random features of the Kaldi-style filter
bank, pooled, and a two-layer head trained with an additive angular margin softmax (m 0.2, s 30
by default).

    nice -n 10 python3 tools/diarization/train_rf_embedding.py POOL.npz OUT.pt [--minutes 8]
        [--crops 4] [--views 1] [--margin 0.2]

Each training clip gives `views` noisy copies (white noise at 10-40 dB SNR, or none), and each
copy `crops` pooled vectors: the whole clip and stretches of 1-3 s.
"""
import argparse
import os
import time

import numpy as np
import torch

import features
from models import AAMSoftmax, RandomFeatureEmbedder
from train_embedding import eer, load_pool, noisy

torch.backends.mkldnn.enabled = False


def frames(fb):
    """The net's random frame features in numpy (same arithmetic, much faster here)."""
    r = 2
    x = np.concatenate([np.repeat(fb[:1], r, 0), fb, np.repeat(fb[-1:], r, 0)])
    t = len(fb)
    stacked = np.concatenate([x[i:i + t] for i in range(5)], axis=1)
    return np.maximum(stacked @ W.T + B, 0.0).astype(np.float32)


W = B = None


def pooled(h):
    mean = h.mean(axis=0)
    return np.concatenate([mean, np.sqrt(((h - mean) ** 2).mean(axis=0) + 1e-5)]).astype(np.float32)


def main():
    global W, B
    ap = argparse.ArgumentParser()
    ap.add_argument("pool")
    ap.add_argument("out")
    ap.add_argument("--minutes", type=float, default=8)
    ap.add_argument("--crops", type=int, default=4)
    ap.add_argument("--views", type=int, default=1)
    ap.add_argument("--margin", type=float, default=0.2)
    ap.add_argument("--stats", help="npz of pooled statistics: read when present, else written")
    a = ap.parse_args()
    torch.set_num_threads(3)
    torch.manual_seed(1)
    rng = np.random.default_rng(1)
    clips, spk, held = load_pool(a.pool)
    model = RandomFeatureEmbedder()
    model.eval()
    W = model.context.lin.weight.detach().numpy()
    B = model.context.lin.bias.detach().numpy()
    t0 = time.time()
    xs, ys, hx, hy = [], [], [], []
    train_ids = sorted(set(int(s) for s in spk if not held[s]))
    if a.stats and os.path.exists(a.stats):
        d = np.load(a.stats)
        xs, ys, hx, hy = list(d["x"]), list(d["y"]), list(d["hx"]), list(d["hy"])
    remap = {s: i for i, s in enumerate(train_ids)}
    with torch.no_grad():
        for n, (c, s) in enumerate(zip(clips, spk) if not xs else []):
            if held[s]:
                if len(hx) < 800:
                    hx.append(pooled(frames(features.kaldi_fbank(c))))
                    hy.append(int(s))
                continue
            # Frame features once per view of a clip; crops pool stretches of them.
            for _ in range(a.views):
                h = frames(features.kaldi_fbank(noisy(c, rng)))
                for k in range(a.crops):
                    length = int(rng.integers(100, 300)) if k else len(h)
                    o = int(rng.integers(0, max(1, len(h) - length)))
                    xs.append(pooled(h[o:o + length]))
                    ys.append(remap[int(s)])
            if n % 1000 == 0:
                print(f"stats {n}/{len(clips)} {time.time() - t0:.0f}s", flush=True)
    if a.stats and not os.path.exists(a.stats):
        np.savez(a.stats, x=np.stack(xs), y=np.array(ys), hx=np.stack(hx), hy=np.array(hy))
    x = torch.tensor(np.stack(xs))
    y = torch.tensor(ys)
    hx = torch.tensor(np.stack(hx))
    hy = np.array(hy)
    print(f"{len(xs)} training vectors, {len(hx)} held-out, {time.time() - t0:.0f}s", flush=True)

    head = AAMSoftmax(256, len(train_ids), margin=a.margin)
    params = list(model.head.parameters()) + list(head.parameters())
    opt = torch.optim.Adam(params, lr=1e-3, weight_decay=1e-4)
    model.head.train()
    start = time.time()
    step = 0
    while time.time() - start < a.minutes * 60:
        frac = (time.time() - start) / (a.minutes * 60)
        for g in opt.param_groups:
            g["lr"] = 1e-3 * 0.5 * (1 + np.cos(np.pi * frac)) + 1e-5
        idx = torch.randint(0, len(x), (256,))
        loss, acc = head(model.head(x[idx]), y[idx], a.margin * min(1.0, frac * 3))
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        if step % 500 == 0:
            model.head.eval()
            with torch.no_grad():
                e = torch.nn.functional.normalize(model.head(hx)).numpy()
            model.head.train()
            sim = e @ e.T
            iu = np.triu_indices(len(hy), 1)
            same = (hy[:, None] == hy[None, :])[iu]
            sc = sim[iu]
            print(f"step {step} loss {loss.item():.3f} acc {acc.item():.3f} held-out EER {eer(sc, same) * 100:.2f}% "
                  f"same>=0.6 {np.mean(sc[same] >= 0.6) * 100:.1f}% diff<0.4 {np.mean(sc[~same] < 0.4) * 100:.1f}%",
                  flush=True)
    model.eval()
    torch.save(model.state_dict(), a.out)


if __name__ == "__main__":
    main()
