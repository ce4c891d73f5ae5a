"""Evaluates a checkpoint and its exported model folders on the held-out set in PyTorch.

usage: evaluate.py CKPT HELDOUT.tsv [--folders DIR] [--json OUT.json] [--cache NPZ]

Figures per model (checkpoint, float32 folder, int8 folder with weights
dequantised) and per set (seen = training voices at held-out speeds and
pitches; unseen = voices never heard): CER and WER for en, ru (Russian and
mixed sentences) and mixed alone, language accuracy, and the mean absolute
error of the first segment's start and the last segment's end in timestamp
mode.
"""
import argparse
import json
import os

import numpy as np
import torch

import export
import heldout
import infer
import metrics

# New tokens per decode, <|endoftext|> included; the C++ test passes max_length 64,
# which the engine turns into the same cap of 32.
MAX_NEW = 32


@torch.no_grad()
def run(model, tok, rows, clips):
    out = []
    for r, clip in zip(rows, clips):
        enc = model.encode(infer.window_mel(clip, model))
        no_speech, probs = infer.detect_language(model, enc, tok)
        lang = max(probs, key=probs.get)
        text, _, _ = infer.greedy(model, enc, tok, lang, timestamps=False, max_new=MAX_NEW)
        ts_text, _, seq = infer.greedy(model, enc, tok, lang, timestamps=True, max_new=MAX_NEW)
        # first and last timestamp token of the timed run, paired or not (as the C++ test reads them)
        times = [(t - tok.timestamp_begin) * 0.02 for t in seq[3:] if t >= tok.timestamp_begin]
        out.append({"id": r["id"], "ref": r["text"], "hyp": text, "lang": lang, "ts_hyp": ts_text,
                    "start": times[0] if times else None, "end": times[-1] if times else None,
                    "no_speech": no_speech})
    return out


N_PROBES = 3


@torch.no_grad()
def probes(model, tok, rows, clips):
    """Numbers from the first seen clip of each kind (en, ru, mixed) that any bug in features, encoder or
    decoder moves: per encoder frame the mean, the sum of squares and a channel-ramp
    sum (sum of x[c] * (c + 1) / d), and the full-vocabulary logits after the prompt
    <|startoftranscript|> <|lang|> <|transcribe|> <|notimestamps|>."""
    out = []
    chosen, kinds = [], set()
    for r, clip in zip(rows, clips):
        if r["set"] == "seen" and r["kind"] not in kinds:
            kinds.add(r["kind"])
            chosen.append((r, clip))
    for r, clip in chosen[:N_PROBES]:
        enc = model.encode(infer.window_mel(clip, model))
        e = enc[0]
        ramp = (torch.arange(e.shape[1], dtype=torch.float32) + 1) / e.shape[1]
        prompt = [tok.sot, tok.lang_token(r["lang"]), tok.transcribe, tok.no_timestamps]
        logits = model.decode(torch.tensor([prompt]), enc)[0, -1]
        out.append({"id": r["id"], "prompt": prompt,
                    "enc_mean": [round(float(x), 6) for x in e.mean(1)],
                    "enc_sumsq": [round(float(x), 5) for x in (e * e).sum(1)],
                    "enc_ramp": [round(float(x), 5) for x in (e * ramp).sum(1)],
                    "logits": [round(float(x), 5) for x in logits]})
    return out


def figures(rows, results):
    fig = {}
    for s in ("seen", "unseen"):
        sel = [(r, x) for r, x in zip(rows, results) if r["set"] == s]
        if not sel:
            continue
        f = {}
        for name, kinds in (("en", {"en"}), ("ru", {"ru", "mixed"}), ("mixed", {"mixed"})):
            pairs = [(r["text"], x["hyp"]) for r, x in sel if r["kind"] in kinds]
            if pairs:
                f[f"cer_{name}"] = round(metrics.error_rate(pairs, "char"), 4)
                f[f"wer_{name}"] = round(metrics.error_rate(pairs, "word"), 4)
        f["lang_acc"] = round(sum(x["lang"] == r["lang"] for r, x in sel) / len(sel), 4)
        errs = []
        missing = 0
        for r, x in sel:
            if x["start"] is None:
                missing += 1
                continue
            errs += [abs(x["start"] - r["ref_start"]), abs(x["end"] - r["ref_end"])]
        f["ts_mae_s"] = round(float(np.mean(errs)), 4) if errs else None
        f["ts_missing"] = missing
        f["items"] = len(sel)
        fig[s] = f
    return fig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ckpt")
    ap.add_argument("tsv")
    ap.add_argument("--folders")
    ap.add_argument("--json")
    ap.add_argument("--cache")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    model, tok, _ = infer.load(args.ckpt)
    rows = heldout.read_tsv(args.tsv)
    if args.cache and os.path.exists(args.cache):
        clips = list(np.load(args.cache, allow_pickle=True)["clips"])
    else:
        clips = [heldout.synthesize(r) for r in rows]
        if args.cache:
            np.savez(args.cache, clips=np.array(clips, dtype=object))
    models = {"checkpoint": model}
    if args.folders:
        for quant, name in export.FOLDERS.items():
            models[name] = export.load_folder(os.path.join(args.folders, name), tok)
    report = {}
    for name, m in models.items():
        results = run(m, tok, rows, clips)
        fig = figures(rows, results)
        seen = fig["seen"]
        bar_met = seen["cer_en"] <= 0.10 and seen["cer_ru"] <= 0.10 and seen["lang_acc"] >= 0.95
        report[name] = {"figures": fig, "bar_met": bar_met, "results": results,
                        "probes": probes(m, tok, rows, clips)}
        print(name, json.dumps(report[name]["figures"], ensure_ascii=False), flush=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(report, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
