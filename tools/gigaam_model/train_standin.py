"""Trains the GigaAM stand-in on CPU: --stage ctc (encoder + CTC head), then --stage rnnt
(predictor and joint on top, the encoder fine-tuned with the CTC loss kept beside).

usage: train_standin.py --corpus corpus.npz --heldout heldout.tsv --out DIR --stage ctc|rnnt
       [--resume ckpt] [--minutes M] [--lr LR] [--batch B]
Checkpoints DIR/last_<stage>.pt every few minutes and DIR/best_<stage>.pt on the best held-out CER.
"""
import argparse
import json
import math
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "speech_model"))
import audio  # noqa: E402
import metrics  # noqa: E402

import frontend  # noqa: E402
import vocab  # noqa: E402
from standin import PRED, StandIn  # noqa: E402

torch.backends.mkldnn.enabled = False


def load_corpus(path):
    z = np.load(path)
    a, off = z["audio"], z["offsets"]
    texts = json.loads(str(z["texts"]))
    return [(a[off[i]:off[i + 1]], texts[i]) for i in range(len(texts))]


def read_heldout(path, set_name="seen"):
    items = []
    with open(path, encoding="utf-8") as f:
        next(f)
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            if c[1] != set_name:
                continue
            x = audio.synthesize(c[4], int(c[5]), int(c[6]), c[10]).astype(np.float32) / 32768.0
            items.append((np.concatenate([np.zeros(int(c[7]) * 16, np.float32), x]), c[10]))
    return items


def make_clip(rng, corpus):
    parts = [rng.choice(corpus)]
    if rng.random() < 0.35:
        parts.append(rng.choice(corpus))
    x = [np.zeros(int(rng.uniform(0, 0.6) * 16000), np.float32)]
    texts = []
    for i, (a, t) in enumerate(parts):
        if i:
            x.append(np.zeros(int(rng.uniform(0.05, 0.4) * 16000), np.float32))
        x.append(a.astype(np.float32) / 32768.0)
        texts.append(t)
    x.append(np.zeros(int(rng.uniform(0, 0.4) * 16000), np.float32))
    x = np.concatenate(x) * rng.uniform(0.3, 1.2)
    if rng.random() < 0.5:
        x = x + np.random.RandomState(rng.randrange(1 << 30)).randn(len(x)).astype(np.float32) * rng.uniform(1e-4, 3e-3)
    return x.astype(np.float32), " ".join(texts)


def features_batch(clips):
    feats = [frontend.log_mel(x) for x in clips]
    t = max(f.shape[1] for f in feats)
    out = np.full((len(feats), 64, t), math.log(1e-9), np.float32)
    for i, f in enumerate(feats):
        out[i, :, :f.shape[1]] = f
    return torch.from_numpy(out), torch.tensor([f.shape[1] for f in feats], dtype=torch.int64)


def ctc_greedy(log_probs, length):
    ids = log_probs[:length].argmax(-1).tolist()
    out, prev = [], None
    for i in ids:
        if i != prev and i != vocab.BLANK:
            out.append(i)
        prev = i
    return vocab.decode(out)


def rnnt_greedy(model, enc, length, max_symbols=3):
    """enc [768, T'] -> text (predictor state advanced only on non-blank)."""
    h = torch.zeros(1, 1, PRED)
    c = torch.zeros(1, 1, PRED)
    last = vocab.BLANK
    dec, hn, cn = model.predictor(torch.tensor([[last]]), h, c)
    out = []
    for t in range(length):
        for _ in range(max_symbols):
            k = int(model.joint(enc[None, :, t:t + 1], dec.transpose(1, 2))[0, 0, 0].argmax())
            if k == vocab.BLANK:
                break
            out.append(k)
            h, c, last = hn, cn, k
            dec, hn, cn = model.predictor(torch.tensor([[last]]), h, c)
    return vocab.decode(out)


def evaluate(model, items, stage):
    model.eval()
    pairs = []
    with torch.no_grad():
        for x, ref in items:
            f, n = features_batch([x])
            enc, el = model.encoder(f, n)
            if stage == "ctc":
                hyp = ctc_greedy(model.ctc(enc)[0], int(el[0]))
            else:
                hyp = rnnt_greedy(model, enc[0], int(el[0]))
            pairs.append((ref, hyp))
    model.train()
    return metrics.error_rate(pairs, "char"), pairs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--heldout", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--stage", choices=["ctc", "rnnt"], required=True)
    ap.add_argument("--resume")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--eval-every", type=int, default=300)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--freeze-encoder", action="store_true", help="rnnt: train only the predictor and joint")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    corpus = load_corpus(args.corpus)
    held = read_heldout(args.heldout)[:24]
    model = StandIn()
    if args.resume:
        model.load_state_dict(torch.load(args.resume)["model"])
    freeze = args.stage == "rnnt" and args.freeze_encoder
    params = [] if freeze else list(model.encoder.parameters()) + list(model.ctc.parameters())
    if args.stage == "rnnt":
        params += list(model.predictor.parameters()) + list(model.joint.parameters())
    opt = torch.optim.AdamW(params, lr=args.lr, weight_decay=1e-4)
    started = time.time()
    budget = args.minutes * 60
    step, best, last_save = 0, 1e9, time.time()
    while time.time() - started < budget:
        frac = (time.time() - started) / budget
        lr = args.lr * min(1.0, (step + 1) / 200) * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        clips, texts = zip(*[make_clip(rng, corpus) for _ in range(args.batch)])
        feats, lens = features_batch(clips)
        targets = [vocab.encode(t) for t in texts]
        tl = torch.tensor([len(t) for t in targets], dtype=torch.int64)
        if freeze:
            model.encoder.eval()
            with torch.no_grad():
                enc, el = model.encoder(feats, lens, packed=True)
            ctc = torch.zeros(())
        else:
            enc, el = model.encoder(feats, lens, packed=True)
            lp = model.ctc(enc)
            flat = torch.tensor([i for t in targets for i in t], dtype=torch.int64)
            ctc = F.ctc_loss(lp.transpose(0, 1), flat, el, tl, blank=vocab.BLANK, zero_infinity=True)
        loss = ctc
        if args.stage == "rnnt":
            u = int(tl.max())
            y = torch.full((len(targets), u), 0, dtype=torch.int64)
            for i, t in enumerate(targets):
                y[i, :len(t)] = torch.tensor(t)
            pred_in = torch.cat([torch.full((len(targets), 1), vocab.BLANK, dtype=torch.int64), y], dim=1)
            h0 = torch.zeros(1, len(targets), PRED)
            dec, _, _ = model.predictor(pred_in, h0, h0.clone())
            e = model.joint.enc(enc.transpose(1, 2)).unsqueeze(2)
            d = model.joint.pred(dec).unsqueeze(1)
            logits = model.joint.out(F.relu(e + d))
            rnnt = torchaudio.functional.rnnt_loss(logits, y.to(torch.int32), el.to(torch.int32), tl.to(torch.int32),
                                                   blank=vocab.BLANK, reduction="mean")
            loss = rnnt / max(1.0, float(tl.float().mean())) + (0.0 if freeze else 0.3) * ctc
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 5.0)
        opt.step()
        step += 1
        if step % 25 == 0:
            print(f"step {step} t={time.time() - started:.0f}s lr={lr:.2e} loss={float(loss):.3f} ctc={float(ctc):.3f}",
                  flush=True)
        if step % args.eval_every == 0:
            cer, pairs = evaluate(model, held, args.stage)
            print(f"eval step {step}: CER {cer:.4f} | {pairs[0][0]} -> {pairs[0][1]}", flush=True)
            if cer < best:
                best = cer
                torch.save({"model": model.state_dict(), "step": step, "cer": cer}, os.path.join(args.out, f"best_{args.stage}.pt"))
        if time.time() - last_save > 180:
            torch.save({"model": model.state_dict(), "step": step}, os.path.join(args.out, f"last_{args.stage}.pt"))
            last_save = time.time()
    torch.save({"model": model.state_dict(), "step": step}, os.path.join(args.out, f"last_{args.stage}.pt"))
    cer, _ = evaluate(model, held, args.stage)
    print(f"final step {step}: CER {cer:.4f} (best {best:.4f})", flush=True)
    if cer <= best:
        torch.save({"model": model.state_dict(), "step": step, "cer": cer}, os.path.join(args.out, f"best_{args.stage}.pt"))


if __name__ == "__main__":
    main()
