"""Train the segmentation stand-in: powerset classes of up to 3 local speakers per 10 s window,
permutation-invariant cross-entropy over the 6 orders of the local speakers.

    nice -n 10 python3 tools/diarization/train_segmentation.py POOL.npz OUTDIR [--minutes 40]
        [--resume CKPT] [--workers 2]

Windows are cut from conversations whose turns are one or two sentences of one speaker with
the pause between them counted as speech (the reference marks whole turns), mostly separated
by gaps and sometimes overlapping, so the net learns to bridge pauses inside a turn rather than
follow every silence. The held-out report gives the frame class error and how many of the
decoded speaker runs are shorter than a second (against the reference's share).
"""
import argparse
import itertools
import os
import time

import numpy as np
import torch
from torch.utils.data import DataLoader, IterableDataset

from mixes import conversation, frame_targets
from models import POWERSET, SEG_FRAMES, SEG_HOP, SEG_NFFT, SEG_SAMPLES, SegmentationNet
from train_embedding import clips_by_speaker

torch.backends.mkldnn.enabled = False
PERMS = list(itertools.permutations(range(3)))
CLASS_OF = {frozenset(s): i for i, s in enumerate(POWERSET)}
# Class of each activity bit pattern (bit i = local speaker i); three at once keeps the first two.
CODE_CLASS = np.array([CLASS_OF[frozenset([i for i in range(3) if c >> i & 1][:2])] for c in range(8)])
# Per-speaker activity of each class.
CLASS_ACTIVE = np.array([[i in s for i in range(3)] for s in POWERSET])
TURNS = dict(sentences=(1, 2), pause=(0.1, 0.8), max_turn=8.0)


def turn_gap(rng):
    """Gaps between turns of 0.2-2 s; one in five turns overlaps the previous by up to 1 s."""
    return rng.uniform(-1.0, 0.0) if rng.random() < 0.2 else rng.uniform(0.2, 2.0)


def window(clips_by_spk, spk_ids, rng):
    k = rng.choice([0, 1, 2, 3], p=[0.05, 0.25, 0.4, 0.3])
    speakers = list(rng.choice(spk_ids, size=k, replace=False)) if k else []
    if not speakers:
        x = np.zeros(SEG_SAMPLES, np.float32)
        x += rng.standard_normal(SEG_SAMPLES).astype(np.float32) * rng.uniform(0, 0.01)
        return x, []
    x, turns = conversation(clips_by_spk, speakers, 10.0, rng, gap=turn_gap, start_offset=rng.uniform(0, 6),
                            **TURNS)
    return x, turns


def targets(turns):
    act, order = frame_targets(turns, SEG_FRAMES, 0.0, SEG_HOP / 16000, SEG_NFFT / 2 / 16000)
    act3 = np.zeros((SEG_FRAMES, 3), dtype=bool)
    act3[:, : min(3, act.shape[1])] = act[:, :3]
    # Each permutation of the local speakers gives a class sequence.
    out = np.zeros((len(PERMS), SEG_FRAMES), dtype=np.int64)
    for p, perm in enumerate(PERMS):
        a = act3[:, list(perm)].astype(np.int64)
        out[p] = CODE_CLASS[a[:, 0] | a[:, 1] << 1 | a[:, 2] << 2]
    return out


def short_run_share(classes, min_frames):
    """Share of the per-speaker activity runs in [B, F] class sequences shorter than min_frames."""
    act = CLASS_ACTIVE[classes]  # [B, F, 3]
    short = total = 0
    for b in range(act.shape[0]):
        for k in range(3):
            edges = np.diff(np.concatenate([[0], act[b, :, k].astype(np.int8), [0]]))
            lengths = np.nonzero(edges == -1)[0] - np.nonzero(edges == 1)[0]
            short += int((lengths < min_frames).sum())
            total += len(lengths)
    return short / max(total, 1), total


class Windows(IterableDataset):
    """Endless training batches (waveforms with random gain, permuted targets), one stream per worker."""

    def __init__(self, by, ids, batch, seed):
        self.by, self.ids, self.batch, self.seed = by, ids, batch, seed

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = np.random.default_rng([self.seed, info.id if info else 0])
        while True:
            ws = [window(self.by, self.ids, rng) for _ in range(self.batch)]
            x = np.stack([w for w, _ in ws]) * (10 ** (rng.uniform(-20, 6, size=(self.batch, 1)) / 20))
            yield torch.tensor(x, dtype=torch.float32), torch.tensor(np.stack([targets(t) for _, t in ws]))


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


def evaluate(model, eh, eg, et, start):
    """Held-out PIT loss, frame class error and the share of decoded speaker runs under 1 s."""
    model.eval()
    with torch.no_grad():
        lp = model.tail(eh, eg, start)
        loss, idx = pit_loss(lp, et)
        pred = lp.argmax(2)
        err = (pred != et[torch.arange(len(idx)), idx]).float().mean().item()
    model.train()
    short, runs = short_run_share(pred.numpy(), int(round(16000 / SEG_HOP)))
    return (f"held-out PIT loss {loss.item():.3f} frame class error {err * 100:.1f}%, "
            f"{runs} speaker runs, {short * 100:.1f}% under 1 s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pool")
    ap.add_argument("out")
    ap.add_argument("--minutes", type=float, default=40)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--resume", help="checkpoint to continue from")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--workers", type=int, default=2, help="data processes (besides this one)")
    ap.add_argument("--tune-from", type=int, default=0,
                    help="train only the context blocks from this one on and the output layers")
    ap.add_argument("--cache", type=int, default=0,
                    help="with --tune-from: compute the frozen layers once for this many windows and "
                         "train on them over and over (far cheaper per step on a loaded machine)")
    ap.add_argument("--eval-every", type=int, default=100)
    a = ap.parse_args()
    torch.set_num_threads(3)
    torch.manual_seed(a.seed)
    os.makedirs(a.out, exist_ok=True)
    by, train_ids, held_ids = clips_by_speaker(a.pool)
    erng = np.random.default_rng(99)
    evalset = [window(by, held_ids, erng) for _ in range(64)]
    ex = torch.tensor(np.stack([w for w, _ in evalset]))
    et = torch.tensor(np.stack([targets(t) for _, t in evalset]))

    model = SegmentationNet()
    if a.resume:
        model.load_state_dict(torch.load(a.resume, map_location="cpu"))
    start_block = a.tune_from
    frozen = [model.local, model.down, *model.blocks[:start_block]] if start_block else []
    for m in frozen:
        for p in m.parameters():
            p.requires_grad_(False)
    params = [p for p in model.parameters() if p.requires_grad]
    opt = torch.optim.Adam(params, lr=a.lr)
    ref_short, ref_runs = short_run_share(et[:, 0].numpy(), int(round(16000 / SEG_HOP)))
    print(f"held-out reference: {ref_runs} speaker runs, {ref_short * 100:.1f}% under 1 s", flush=True)
    with torch.no_grad():
        eh, eg = model.trunk(features(model, ex), start_block)
    print("start: " + evaluate(model, eh, eg, et, start_block), flush=True)
    batches = iter(DataLoader(Windows(by, train_ids, a.batch, a.seed), batch_size=None,
                              num_workers=a.workers, prefetch_factor=2 if a.workers else None))
    cache = None
    if a.cache:
        t0 = time.time()
        hs, gs, ts = [], [], []
        while sum(len(t) for t in ts) < a.cache:
            x, tg = next(batches)
            with torch.no_grad():
                h, g = model.trunk(features(model, x), start_block)
            hs.append(h.half())
            gs.append(g.half())
            ts.append(tg)
        cache = torch.cat(hs), torch.cat(gs), torch.cat(ts)
        print(f"cached {len(cache[2])} windows in {time.time() - t0:.0f}s", flush=True)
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
        if cache:
            idx = torch.randint(0, len(cache[2]), (a.batch,))
            logp = model.tail(cache[0][idx].float(), cache[1][idx].float(), start_block)
            tg = cache[2][idx]
        else:
            x, tg = next(batches)
            logp = model.tail(*model.trunk(features(model, x), start_block), start_block)
        loss, _ = pit_loss(logp, tg)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 5.0)
        opt.step()
        step += 1
        if step % 25 == 0:
            print(f"step {step} t={time.time() - start:.0f}s lr={lr:.5f} loss={loss.item():.3f}", flush=True)
        if step % a.eval_every == 0:
            print("  " + evaluate(model, eh, eg, et, start_block), flush=True)
            torch.save(model.state_dict(), os.path.join(a.out, "last.pt"))
    print(f"end after {step} steps: " + evaluate(model, eh, eg, et, start_block), flush=True)
    torch.save(model.state_dict(), os.path.join(a.out, "last.pt"))


if __name__ == "__main__":
    main()
