"""Train the 256-value speaker-embedding stand-in (x-vector on the Kaldi-style filter bank,
additive angular margin softmax) on the pseudo-speaker pool.

    nice -n 10 python3 tools/diarization/train_embedding.py POOL.npz OUTDIR [--minutes 35] [--seed 1]
"""
import argparse
import os
import time

import numpy as np
import torch

import features
from models import AAMSoftmax, XVector, TitaNetLite

torch.backends.mkldnn.enabled = False


def load_pool(path):
    d = np.load(path)
    audio, lengths = d["audio"], d["lengths"]
    offs = np.concatenate([[0], np.cumsum(lengths)])
    clips = [audio[offs[i]:offs[i + 1]].astype(np.float32) / 32768.0 for i in range(len(lengths))]
    return clips, d["speaker"], d["held"]


def clips_by_speaker(path):
    """The pool's clips grouped by speaker, with the training and the held-out speaker ids."""
    clips, spk, held = load_pool(path)
    by = {}
    for c, s in zip(clips, spk):
        by.setdefault(int(s), []).append(c)
    train_ids = np.array(sorted(s for s in by if not held[s]))
    held_ids = np.array(sorted(s for s in by if held[s]))
    return by, train_ids, held_ids


def noisy(x, rng):
    if rng.random() < 0.4:
        return x
    snr = rng.uniform(10, 40)
    p = np.mean(x ** 2) + 1e-10
    return x + rng.standard_normal(len(x)).astype(np.float32) * np.sqrt(p / 10 ** (snr / 10))


def eer(scores, same):
    order = np.argsort(-scores)
    same = same[order]
    tp = np.cumsum(same) / max(same.sum(), 1)
    fp = np.cumsum(~same) / max((~same).sum(), 1)
    fnr = 1 - tp
    i = np.argmin(np.abs(fnr - fp))
    return float((fnr[i] + fp[i]) / 2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pool")
    ap.add_argument("out")
    ap.add_argument("--minutes", type=float, default=35)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--front", default="kaldi", choices=["kaldi", "nemo"])
    ap.add_argument("--dim", type=int, default=256)
    ap.add_argument("--width", type=int, default=256)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--batch", type=int, default=128)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    os.makedirs(a.out, exist_ok=True)
    clips, spk, held = load_pool(a.pool)
    train_ids = sorted(set(spk[~held[spk]].tolist()))
    remap = {s: i for i, s in enumerate(train_ids)}
    feat = (lambda x: features.kaldi_fbank(x, apply_cmn=False)) if a.front == "kaldi" else \
        (lambda x: features.nemo_titanet_features(x)[0][0].T[: features.nemo_titanet_features(x)[1]])
    t0 = time.time()
    train = [(feat(noisy(c, rng)), remap[s]) for c, s in zip(clips, spk) if not held[s]]
    heldset = [(c, s) for c, s in zip(clips, spk) if held[s]]
    print(f"features of {len(train)} clips in {time.time() - t0:.0f}s; {len(train_ids)} speakers", flush=True)

    if a.front == "kaldi":
        model = XVector(dim=a.dim, width=a.width)
    else:
        model = TitaNetLite(dim=a.dim, width=a.width)
    head = AAMSoftmax(a.dim, len(train_ids))
    params = list(model.parameters()) + list(head.parameters())
    opt = torch.optim.Adam(params, lr=2e-3, weight_decay=1e-5)
    budget = a.minutes * 60
    start = time.time()
    step = 0
    best = 1.0

    def embed_model(f):
        if a.front == "kaldi":
            return model(f)
        return model(f.transpose(1, 2), torch.tensor([f.shape[1]]))[1]

    def evaluate():
        model.eval()
        embs, ids = [], []
        with torch.no_grad():
            for c, s in heldset[:600]:
                if a.front == "kaldi":
                    f = torch.tensor(features.kaldi_fbank(c))[None]
                    e = model(f)[0]
                else:
                    f, t = features.nemo_titanet_features(c)
                    e = model(torch.tensor(f), torch.tensor([t]))[1][0]
                embs.append(torch.nn.functional.normalize(e, dim=0).numpy())
                ids.append(s)
        model.train()
        e = np.stack(embs)
        ids = np.array(ids)
        sim = e @ e.T
        iu = np.triu_indices(len(ids), 1)
        same = (ids[:, None] == ids[None, :])[iu]
        sc = sim[iu]
        return eer(sc, same), float(np.mean(sc[same] >= 0.6)), float(np.mean(sc[~same] < 0.4))

    while True:
        frac = (time.time() - start) / budget
        if frac >= 1:
            break
        lr = 2e-3 * 0.5 * (1 + np.cos(np.pi * frac)) + 2e-5
        for g in opt.param_groups:
            g["lr"] = lr
        crop = int(rng.integers(100, 170))
        batch, labels = [], []
        for i in rng.integers(0, len(train), a.batch):
            f, s = train[i]
            if len(f) <= crop:
                c = np.concatenate([f] * (crop // len(f) + 1))[:crop]
            else:
                o = int(rng.integers(0, len(f) - crop))
                c = f[o:o + crop]
            batch.append(c - c.mean(axis=0))
            labels.append(s)
        x = torch.tensor(np.stack(batch))
        y = torch.tensor(labels)
        margin = 0.2 * min(1.0, max(0.0, (frac - 0.25) * 4))  # plain softmax first, then the margin
        loss, acc = head(embed_model(x), y, margin)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 5.0)
        opt.step()
        step += 1
        if step % 50 == 0:
            print(f"step {step} t={time.time() - start:.0f}s lr={lr:.5f} loss={loss.item():.3f} acc={acc.item():.3f}", flush=True)
        if step % 200 == 0:
            e, s6, d4 = evaluate()
            print(f"  held-out EER {e * 100:.2f}%  same>=0.6 {s6 * 100:.1f}%  diff<0.4 {d4 * 100:.1f}%", flush=True)
            torch.save(model.state_dict(), os.path.join(a.out, "last.pt"))
    torch.save(model.state_dict(), os.path.join(a.out, "last.pt"))
    e, s6, d4 = evaluate()
    print(f"final held-out EER {e * 100:.2f}%  same>=0.6 {s6 * 100:.1f}%  diff<0.4 {d4 * 100:.1f}%", flush=True)


if __name__ == "__main__":
    main()
