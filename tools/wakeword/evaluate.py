"""Measures the trained keyword models with the listener's own rule (delvanook_wakeword_eval).

    nice -n 10 /usr/bin/python3 tools/wakeword/evaluate.py --tool build/rel/bin/delvanook_wakeword_eval \
        --models DIR_WITH_FEATURES_AND_WORDS --work /tmp/ww_eval [--hours 1.0]

False rejects: held-out voices, speeds and pitches, each word alone at the gain-controlled
level (listener) and "стоп" after a sentence at the x15 clipped level (stop watcher).
False accepts: at least an hour of held-out non-keyword speech (unseen voices) and noise,
through the listener (every word active) and through the stop watcher.
"""
import argparse
import json
import os
import random
import subprocess
import sys
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "speech_model"))
sys.path.insert(0, HERE)  # this folder's train.py before the speech model's
import train  # noqa: E402
import sentences  # noqa: E402
import voices  # noqa: E402

SR = 16000


def run_eval(tool, models, mode, path, active=None):
    extra = ["2", active] if active else []
    out = subprocess.run(["nice", "-n", "10", tool, models, mode, path] + extra, check=True, capture_output=True,
                         text=True).stdout
    dets = []
    for line in out.splitlines():
        t, word, score, trig = line.split()
        dets.append((float(t), word, float(score), trig))
    return dets


def keyword_stream(rng, utts, context=None, gap=2.2):
    """Utterances with gaps; returns (float stream, [(start_s, end_s)])."""
    parts, spans, pos = [], [], 0
    for i, u in enumerate(utts):
        lead = np.zeros(int(gap * SR), np.float32)
        parts.append(lead)
        pos += len(lead)
        if context is not None:
            c = context[i % len(context)].astype(np.float32) / 32768.0
            parts.append(c)
            pos += len(c)
            pause = np.zeros(int(rng.uniform(0.2, 0.6) * SR), np.float32)
            parts.append(pause)
            pos += len(pause)
        w = u.astype(np.float32) / 32768.0
        parts.append(w)
        spans.append((pos / SR, (pos + len(w)) / SR))
        pos += len(w)
    parts.append(np.zeros(2 * SR, np.float32))
    x = np.concatenate(parts)
    x = x + np.random.default_rng(rng.randrange(1 << 30)).standard_normal(len(x)).astype(np.float32) * 0.0005
    return x, spans


def hits(dets, spans, word):
    """(detected count, latencies from the end of the word to the detection, seconds)."""
    got, lat = 0, []
    for s, e in spans:
        times = [t for t, w, _, _ in dets if w == word and s <= t <= e + 1.2]
        if times:
            got += 1
            lat.append(times[0] - e)
    return got, lat


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--hours", type=float, default=1.0)
    ap.add_argument("--jobs", type=int, default=3)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rng = random.Random(4242)
    combos = train.heldout_combos()
    report = {"heldout_combinations": len(combos)}
    with Pool(args.jobs) as pool:
        kw = {w: train.synth_all([(v, s, p, t) for (v, s, p) in combos for t in texts], pool)
              for w, texts in train.WORDS.items()}
        # Held-out speech: unseen voices and speeds, sentences without either keyword.
        held_voices = voices.RU_UNSEEN + voices.EN_UNSEEN
        texts = []
        need = int(args.hours * 3600 / 3.3) + 1
        srng = random.Random(777)
        while len(texts) < need:
            kind = srng.choice(["ru", "ru", "en", "mixed"])
            t = sentences.make_sentence(srng, kind)
            if "запис" in t or "стоп" in t or "stop" in t:
                continue
            v = srng.choice(voices.EN_UNSEEN if kind == "en" else voices.RU_UNSEEN)
            texts.append((v, srng.choice(voices.SPEEDS_HELD + [128, 195]), srng.choice(voices.PITCHES_HELD), t))
        speech = train.synth_all(texts, pool)
        jobs = []
        # False rejects and cross-fires in the listener (each word alone).
        # The listener reacts to one word at a time in the program (the other is only logged),
        # so each word is measured with only itself active; cross-fires use every word.
        streams = {}
        for w, utts in kw.items():
            streams[w] = keyword_stream(rng, utts)
        for w in kw:
            x, spans = streams[w]
            jobs.append(("frr_listener_" + w, "listener:" + w, x, spans, w))
            jobs.append(("cross_listener_" + w, "listener", x, spans, w))
        # "стоп" at the end of a dictation, heard by the stop watcher.
        x, spans = keyword_stream(rng, kw["stop"], context=speech[:len(kw["stop"])], gap=0.5)
        jobs.append(("frr_watcher_stop", "watcher", x, spans, "stop"))
        # False accepts: speech with short pauses and noise stretches.
        chunks, total, layout = [], 0, []
        nrng = np.random.default_rng(99)
        for i, s in enumerate(speech):
            layout.append((sum(len(c) for c in chunks) / SR, texts[i][0], texts[i][3]))
            chunks.append(s.astype(np.float32) / 32768.0)
            chunks.append(np.zeros(int(rng.uniform(0.2, 0.8) * SR), np.float32))
            if i % 10 == 9:
                n = int(rng.uniform(3, 8) * SR)
                chunks.append(train.noise(rng, n, rng.choice([0.001, 0.01, 0.05])).astype(np.float32))
        fa = np.concatenate(chunks)
        fa = fa + nrng.standard_normal(len(fa)).astype(np.float32) * 0.0005
        report["fa_hours"] = len(fa) / SR / 3600
        with open(os.path.join(args.work, "fa_layout.json"), "w") as f:
            json.dump({"part_seconds": len(fa) // args.jobs / SR, "sentences": layout}, f, ensure_ascii=False)
        third = len(fa) // args.jobs
        for i in range(args.jobs):
            part = fa[i * third:(i + 1) * third]
            for w in kw:
                jobs.append((f"fa_listener_{w}_{i}", "listener:" + w, part, [], w))
            jobs.append((f"fa_watcher_{i}", "watcher", part, [], None))

        # One audio file per stream, shared by the runs over it.
        args_list = []
        for name, mode, x, _, _ in jobs:
            path = os.path.join(args.work, (f"fa_{name.rsplit('_', 1)[1]}" if name.startswith("fa_") else
                                            name.replace("cross_", "frr_")) + ".f32")
            m, _, active = mode.partition(":")
            if not os.path.exists(path):
                x.astype(np.float32).tofile(path)
            args_list.append((args.tool, args.models, m, path, active or None))
        results = pool.starmap(run_eval, args_list)
    for (name, mode, x, spans, word), dets in zip(jobs, results):
        if name.startswith("cross"):
            other = [w for w in train.WORDS if w != word]
            report[name] = {"utterances": len(spans), "other_word_fired": sum(1 for d in dets if d[1] in other)}
        if name.startswith("frr"):
            n = len(spans)
            got, lat = hits(dets, spans, word)
            report[name] = {"utterances": n, "detected": got, "false_reject_rate": 1 - got / n,
                            "latency_median_s": float(np.median(lat)) if lat else None,
                            "latency_p90_s": float(np.percentile(lat, 90)) if lat else None}
    fa_l = [d for (name, *_), ds in zip(jobs, results) if name.startswith("fa_listener") for d in ds
            if name.startswith(f"fa_listener_{d[1]}_")]
    fa_w = [d for (name, *_), ds in zip(jobs, results) if name.startswith("fa_watcher") for d in ds]
    hours = report["fa_hours"]
    report["fa_listener"] = {w: sum(1 for d in fa_l if d[1] == w) for w in train.WORDS}
    report["fa_listener_per_hour"] = {w: c / hours for w, c in report["fa_listener"].items()}
    report["fa_watcher_stop"] = len(fa_w)
    report["fa_watcher_stop_per_hour"] = len(fa_w) / hours
    print(json.dumps(report, indent=1, ensure_ascii=False))
    with open(os.path.join(args.work, "eval_report.json"), "w") as f:
        json.dump(report, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
