"""Trains the tiny Whisper in two stages.

  ctc:   encoder + CTC head over characters on short unpadded clips, until it transcribes;
  joint: decoder (language, timestamps, text) on full padded windows, CTC kept as an auxiliary loss.

usage: train.py --stage ctc|joint --corpus DIR --out DIR [--resume CKPT] [--steps N] ...
Writes OUT/last.pt every few minutes and OUT/best.pt when held-out CER improves;
logs to stdout (redirect it to a file).
"""
import argparse
import json
import math
import os
import time

import numpy as np
import torch
import torch.nn.functional as F

import data
import heldout
import infer
import metrics
from model import TinyWhisper
from tokenizer import Tokenizer


def held_clips(tsv, cache, every):
    if os.path.exists(cache):
        d = np.load(cache, allow_pickle=True)
        return list(d["clips"]), list(d["rows"])
    rows = [r for r in heldout.read_tsv(tsv) if r["set"] == "seen"][::every]
    clips = [heldout.synthesize(r) for r in rows]
    np.savez(cache, clips=np.array(clips, dtype=object), rows=np.array(rows, dtype=object))
    return clips, rows


def save(path, model, opt, step, stage, chars, tok, extra):
    ck = {"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "stage": stage,
          "chars": chars, "dims": model.dims, "tokenizer": tok.to_json(), **extra}
    torch.save(ck, path + ".tmp")
    os.replace(path + ".tmp", path)


@torch.no_grad()
def evaluate(model, tok, chars, clips, rows, stage, n_decode=12):
    """CTC CER and language accuracy on every clip (one batched encoder pass);
    greedy decoder CER on the first n_decode clips of each language."""
    model.eval()
    frames = model.dims["n_audio_ctx"] * 2
    mel = data.mel_batch(clips, frames=frames, n_mels=model.dims["n_mels"])
    enc = model.encode(mel)
    hyps = infer.ctc_greedy(model, enc, chars)
    out = {}
    for lang in ("en", "ru"):
        pairs = [(r["text"], h) for r, h in zip(rows, hyps) if r["lang"] == lang]
        out[f"ctc_cer_{lang}"] = metrics.error_rate(pairs, "char")
    if stage == "joint":
        sot = torch.full((len(rows), 1), tok.sot, dtype=torch.long)
        logits = model.decode(sot, enc)[:, -1, tok.lang_ids]
        from tokenizer import LANGUAGES
        detected = [LANGUAGES[i] for i in logits.argmax(-1).tolist()]
        out["lang_acc"] = sum(d == r["lang"] for d, r in zip(detected, rows)) / len(rows)
        for lang in ("en", "ru"):
            idx = [i for i, r in enumerate(rows) if r["lang"] == lang][: n_decode // 2]
            pairs = []
            for i in idx:
                text, _, _ = infer.greedy(model, enc[i: i + 1], tok, lang, max_new=40)
                pairs.append((rows[i]["text"], text))
            out[f"cer_{lang}"] = metrics.error_rate(pairs, "char")
            out[f"example_{lang}"] = pairs[0]
    else:
        out["example"] = [(r["text"], h) for r, h in zip(rows, hyps)][:2]
    model.train()
    return out


def alignment_loss(weights, spans, margin, frames_per_second=50):
    """Mean over text tokens of -log(the attention mass, at the position that
    predicts the token, inside the token's spoken span widened by `margin`).
    `weights` [B, positions, frames]; `spans[b][k]` is token k's span or None."""
    b_n, t_n, f_n = weights.shape
    band = torch.zeros(b_n, t_n, f_n, dtype=torch.bool)
    used = torch.zeros(b_n, t_n, dtype=torch.bool)
    for b, sp in enumerate(spans):
        for k in range(1, min(len(sp), t_n + 1)):
            if sp[k] is None:
                continue
            lo = max(0, int((sp[k][0] - margin) * frames_per_second))
            hi = min(f_n, int((sp[k][1] + margin) * frames_per_second) + 1)
            if lo < hi:
                band[b, k - 1, lo:hi] = True
                used[b, k - 1] = True
    if not used.any():
        return weights.sum() * 0.0
    mass = (weights * band).sum(-1)
    return -(mass[used] + 1e-6).log().mean()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stage", choices=["ctc", "joint"], required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--heldout", required=True)
    ap.add_argument("--tokenizer", required=True)
    ap.add_argument("--resume")
    ap.add_argument("--steps", type=int, default=100000)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--warmup", type=int, default=150)
    ap.add_argument("--decay-steps", type=int, default=0,
                    help="cosine decay of the rate over this many steps from where the run starts (0: constant)")
    ap.add_argument("--lr-end", type=float, default=1e-5, help="rate at the end of the decay")
    ap.add_argument("--d", type=int, default=64)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--enc", type=int, default=4)
    ap.add_argument("--dec", type=int, default=2)
    ap.add_argument("--chunk", type=int, default=5)
    ap.add_argument("--max-seconds", type=float, default=4.0, help="clip length cap (ctc stage)")
    ap.add_argument("--ctc-weight", type=float, default=0.3)
    ap.add_argument("--prompt-prob", type=float, default=0.0, help="share of joint clips decoded after a prompt")
    ap.add_argument("--prompt-previous-share", type=float, default=0.4,
                    help="share of prompts that are earlier sentences rather than the application's prompts or terms")
    ap.add_argument("--zero-tail-prob", type=float, default=0.0,
                    help="share of clips whose frames after the audio are 0 (the engine's window padding)")
    ap.add_argument("--condition-prob", type=float, default=0.0,
                    help="share of clips passed through the dictation conditioning")
    ap.add_argument("--perturb-prob", type=float, default=0.0,
                    help="share of utterances resampled to a slightly different speed and pitch")
    ap.add_argument("--perturb-range", type=float, default=0.1, help="largest relative speed change")
    ap.add_argument("--align-weight", type=float, default=0.0,
                    help="weight of the loss that draws one cross-attention head to each text token's spoken span")
    ap.add_argument("--align-head", default="1,0", help="decoder layer,head drawn to the spoken spans")
    ap.add_argument("--align-margin", type=float, default=0.1, help="seconds of slack around a token's span")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--eval-every", type=int, default=100)
    ap.add_argument("--save-minutes", type=float, default=4.0)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    # This build's oneDNN convolution backward returns garbage weight gradients
    # now and then (values up to inf that differ between identical runs); the
    # native convolution is exact and no slower at these sizes.
    torch.backends.mkldnn.enabled = False
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.out, exist_ok=True)

    corpus = data.Corpus(args.corpus)
    with open(args.tokenizer) as f:
        tok = Tokenizer.from_json(json.load(f))
    held_rows_all = heldout.read_tsv(args.heldout)
    step = 0
    if args.resume:
        ck = torch.load(args.resume, map_location="cpu")
        chars = ck["chars"]
        model = TinyWhisper(**ck["dims"])
        model.load_state_dict(ck["model"])
        if ck["stage"] == args.stage:
            step = ck["step"]
    else:
        chars = data.alphabet([m["text"] for m in corpus.meta] + [r["text"] for r in held_rows_all])
        model = TinyWhisper(len(tok), d=args.d, n_head=args.heads, n_enc=args.enc, n_dec=args.dec,
                            n_audio_ctx=args.chunk * 50, n_ctc=len(chars) + 1)
    char_index = {c: i + 1 for i, c in enumerate(chars)}
    if args.stage == "ctc":
        params = [p for n, p in model.named_parameters()
                  if not (n.startswith("dec_") or n.startswith("tok") or n.startswith("ln."))]
    else:
        params = list(model.parameters())
    opt = torch.optim.AdamW(params, lr=args.lr, weight_decay=0.01)
    if args.resume and ck["stage"] == args.stage and "opt" in ck:
        opt.load_state_dict(ck["opt"])
    clips_eval, rows_eval = held_clips(args.heldout, os.path.join(args.out, "heldout_eval.npz"), 3)
    best = float("inf")
    best_path = os.path.join(args.out, f"best_{args.stage}.pt")
    if os.path.exists(best_path):
        best = torch.load(best_path, map_location="cpu").get("score", best)
    last_save = time.time()
    t0 = time.time()
    cpu0 = time.process_time()
    frames = args.chunk * 100
    print(f"start stage={args.stage} step={step} corpus={len(corpus)} chars={len(chars)} "
          f"params={sum(p.numel() for p in model.parameters())}", flush=True)
    model.train()
    avg = None
    first_step = step
    while step < args.steps:
        lr = args.lr * min(1.0, (step + 1) / args.warmup)
        if args.decay_steps:
            done = min(1.0, (step - first_step) / args.decay_steps)
            lr = args.lr_end + (lr - args.lr_end) * 0.5 * (1.0 + math.cos(math.pi * done))
        for g in opt.param_groups:
            g["lr"] = lr
        if args.stage == "ctc":
            batch = [data.make_clip(corpus, rng, args.max_seconds, lead_max=0.3, pair_prob=0.15,
                                    silence_prob=0.03, condition_prob=args.condition_prob,
                                    perturb_prob=args.perturb_prob, perturb_range=args.perturb_range)
                     for _ in range(args.batch)]
            mel = data.mel_batch([b[0] for b in batch], rng=rng, zero_tail_prob=args.zero_tail_prob)
        else:
            batch = [data.make_clip(corpus, rng, args.chunk - 0.2, lead_max=0.9, condition_prob=args.condition_prob,
                                    perturb_prob=args.perturb_prob, perturb_range=args.perturb_range)
                     for _ in range(args.batch)]
            mel = data.mel_batch([b[0] for b in batch], frames=frames, rng=rng, zero_tail_prob=args.zero_tail_prob)
        enc = model.encode(mel)
        # CTC on clips with speech only: an empty label would weigh its every
        # frame as much as a whole sentence's characters.
        speech = [i for i, b in enumerate(batch) if b[2]]
        texts = [" ".join(s[2] for s in batch[i][2]) for i in speech]
        targets = [torch.tensor([char_index[c] for c in t], dtype=torch.long) for t in texts]
        logp = model.ctc_logits(enc[speech]).log_softmax(-1).transpose(0, 1)
        ctc = F.ctc_loss(logp, torch.cat(targets), torch.full((len(speech),), logp.shape[0], dtype=torch.long),
                         torch.tensor([len(t) for t in targets]), zero_infinity=True)
        if args.stage == "ctc":
            loss = ctc
        else:
            seqs, masks, spans = zip(*[data.decoder_sequence(
                tok, b[1], b[2], rng.random() < 0.5, rng,
                data.random_prompt(tok, corpus, rng, args.prompt_previous_share) if rng.random() < args.prompt_prob else None,
                with_spans=True) for b in batch])
            n = max(len(s) for s in seqs)
            inp = torch.full((len(seqs), n - 1), tok.eot, dtype=torch.long)
            tgt = torch.full((len(seqs), n - 1), -100, dtype=torch.long)
            for i, (s, m) in enumerate(zip(seqs, masks)):
                inp[i, : len(s) - 1] = torch.tensor(s[:-1])
                t = torch.tensor(s[1:])
                t[torch.tensor(m) == 0] = -100
                tgt[i, : len(s) - 1] = t
            logits = model.decode(inp, enc)
            align = torch.zeros(())
            if args.align_weight > 0:
                layer, head = (int(v) for v in args.align_head.split(","))
                # A second pass on a detached encoder output: the pull toward
                # the spans teaches the decoder where to look and leaves the
                # encoder alone (through it the gradient blows up on the
                # zero-padded frames).
                _, cross = model.decode(inp, enc.detach(), cross_layer=layer)
                align = alignment_loss(cross[:, head], spans, args.align_margin)
            ce = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1), ignore_index=-100)
            loss = ce + args.ctc_weight * ctc + args.align_weight * align
        opt.zero_grad()
        if not torch.isfinite(loss):
            # A rare batch (an alignment CTC cannot make) must not poison the weights.
            print(f"step {step} skipped: loss {float(loss)}", flush=True)
            continue
        loss.backward()
        norm = torch.nn.utils.clip_grad_norm_(params, 1.0)
        if not torch.isfinite(norm):
            opt.zero_grad()
            print(f"step {step} skipped: gradient norm {float(norm)}", flush=True)
            continue
        opt.step()
        step += 1
        avg = float(loss) if avg is None else 0.95 * avg + 0.05 * float(loss)
        if step % 10 == 0:
            print(f"step {step} loss {avg:.3f} ctc {float(ctc):.3f} align {float(align) if args.stage == 'joint' else 0.0:.3f} lr {lr:.2e} "
                  f"wall {time.time() - t0:.0f}s cpu {time.process_time() - cpu0:.0f}s", flush=True)
        if step % args.eval_every == 0:
            ev = evaluate(model, tok, chars, clips_eval, rows_eval, args.stage)
            score = (ev["ctc_cer_en"] + ev["ctc_cer_ru"]) / 2
            if args.stage == "joint":
                score = (ev["cer_en"] + ev["cer_ru"] + score) / 3 + (1 - ev["lang_acc"])
            print(f"eval step {step} score {score:.3f} {json.dumps(ev, ensure_ascii=False)}", flush=True)
            if score < best:
                best = score
                save(best_path, model, opt, step, args.stage, chars, tok, {"score": score, "eval": ev})
        if time.time() - last_save > args.save_minutes * 60:
            save(os.path.join(args.out, f"last_{args.stage}.pt"), model, opt, step, args.stage, chars, tok, {})
            last_save = time.time()
    save(os.path.join(args.out, f"last_{args.stage}.pt"), model, opt, step, args.stage, chars, tok, {})


if __name__ == "__main__":
    main()
