"""Keyword models after the second round: calibration on validation voices, optionally after
training on (onsets and near words, balanced batches).

With --no-train the given models are only calibrated; that is how the committed models were
made (the training below was tried, made the validation figures worse and was not kept; see
README.md). Otherwise it first trains on from the second-round models at a low learning rate,
instead of training again from scratch, on:

- a fresh copy of the base training set (train.build) over the training voices, the extra
  variants and more espeak-ng variants (FINETUNE_VARIANTS);
- near words at the onset of speech after a pause, often followed by more speech (where the
  second round still fired): the windows from the start of the word (from its end for words
  that begin with a keyword) to after its end;
- clips of several sentences with pauses, mined with the second-round models: the windows
  they score at 0.05 or more.

Each batch holds fixed shares of positives, hard negatives (the two sets above) and general
negatives. Calibration: on validation voices (VALIDATION_VARIANTS, used by no round and not the
held-out voices of evaluate.py) each word gets a logit offset folded into the last layer's bias,
the most negative whose validation false rejects rise by at most --max-frr-rise over the
uncalibrated model's. The tool's score modes write every chunk's scores once and the listener's
and the watcher's rules are replayed here for each offset.

    nice -n 10 /usr/bin/python3 tools/wakeword/finetune.py --tool-dump $PWD/build/rel/bin/delvanook_wakeword_dump \
        --tool-eval $PWD/build/rel/bin/delvanook_wakeword_eval --features third_party/models/keyword \
        --models DIR_WITH_SECOND_ROUND_MODELS --work /tmp/ww_cal --out data/wakeword --no-train
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "speech_model"))
sys.path.insert(0, HERE)
import evaluate  # noqa: E402  (this folder's, before the speech model's comes first on the path)
import train  # noqa: E402  (this folder's)
import mine  # noqa: E402
import sentences  # noqa: E402
import voices  # noqa: E402

SR = train.SR
CHUNK = train.CHUNK

# espeak-ng variants new to this round (none of them held out by evaluate.py).
FINETUNE_VARIANTS = ["+adam", "+Alicia", "+Andrea", "+antonio", "+belinda", "+boris", "+caleb", "+Denis", "+ed",
                     "+Gene", "+gustave", "+Hugo", "+iven2", "+Jacky", "+Lee", "+marcelo", "+Michael", "+miguel",
                     "+pablo", "+rob", "+sandro", "+shelby", "+travis", "+zac", "+anika", "+steph2", "+klatt2",
                     "+edward2"]
# Used only to calibrate the score scale: never trained on, and not the held-out voices.
VALIDATION_VARIANTS = ["+Diogo", "+Henrique", "+Marco", "+Mario", "+michel", "+Mike", "+pedro", "+iven3",
                       "+steph3", "+klatt4", "+kaukovalta", "+grandma"]

# Near words heard at the start of speech; the ones the second round fired on come first and
# are drawn more often.
ONSET_WORDS = {
    "zapis": ["запушь", "закрой", "записка", "запас", "запусти", "запиши", "зависть", "запах", "запуск",
              "заплыв", "закрыть", "залив", "за пять", "запеть", "сапсан", "писать", "пись", "запястье",
              "записки", "записку", "зачем"],
    "stop": ["сто", "сток", "стол", "стой", "стон", "стог", "топ", "стоит", "столько", "стук",
             "сто пять", "сто два", "постой", "топот", "стоять", "сторона", "шторм", "стопка", "стопы",
             "ступор", "стёб", "сноп"],
}
HARD_SHARE = {"zapis": 6, "stop": 6}  # how many of the first words of each list get double weight
# Words that begin with a keyword: until their ending is heard they are the keyword, so only
# the windows from the end of the word on are negatives.
KEYWORD_PREFIXES = ("запис", "стоп")


NEW_VOICES = True  # set by --same-voices


def ft_voices():
    more = [b + v for b in voices.RU_BASES_TRAIN for v in FINETUNE_VARIANTS] if NEW_VOICES else []
    return train.keyword_voices("ru") + more


def val_voices(lang):
    bases = voices.RU_BASES_TRAIN if lang == "ru" else ["en-us", "en-gb"]
    return [b + v for b in bases for v in VALIDATION_VARIANTS]


def grid_combos(vs, per_voice, rng):
    grid = [(s, p) for s in voices.SPEEDS_TRAIN for p in voices.PITCHES_TRAIN]
    return [(v, s, p) for v in vs for (s, p) in rng.sample(grid, per_voice)]


def sentence_jobs(rng, count, ru_voices, en_voices):
    out = []
    while len(out) < count:
        kind = rng.choice(["ru", "ru", "ru", "en", "mixed"])
        t = sentences.make_sentence(rng, kind)
        if "запис" in t or "стоп" in t or "stop" in t:
            continue
        out.append((rng.choice(en_voices if kind == "en" else ru_voices), rng.choice(voices.SPEEDS_TRAIN),
                    rng.choice(voices.PITCHES_TRAIN), t))
    return out


def onset_items(rng, pool, combos, n_per_word, sents):
    """Near words after a pause and followed by speech; every window over the word and after it."""
    jobs = []
    for w, words in ONSET_WORDS.items():
        weights = [2.0 if i < HARD_SHARE[w] else 1.0 for i in range(len(words))]
        for t in rng.choices(words, weights, k=n_per_word):
            jobs.append(rng.choice(combos) + (t,))
    near = train.synth_all(jobs, pool)
    items = []
    for (_, _, _, text), u in zip(jobs, near):
        parts = [np.zeros(int(rng.uniform(0.3, 2.0) * SR), np.float32)]
        start = len(parts[0])
        parts.append(u.astype(np.float32))
        end = start + len(u)
        if rng.random() < 0.6:
            parts.append(np.zeros(int(rng.uniform(0.0, 0.3) * SR), np.float32))
            parts.append(sents[rng.randrange(len(sents))].astype(np.float32))
        parts.append(np.zeros(int(0.4 * SR), np.float32))
        f = np.concatenate(parts) / 32768.0
        f = f + np.random.default_rng(rng.randrange(1 << 30)).standard_normal(len(f)).astype(np.float32) * \
            rng.choice([0.0, 0.0003, 0.001, 0.003])
        level = rng.choice(["agc", "agc", "agc_spread", "stop"])
        x = train.scale(rng, f, level)
        first = (end if text.startswith(KEYWORD_PREFIXES) else start) // CHUNK
        last = min(len(x) // CHUNK - 1, end // CHUNK + 10)
        items.append((x, list(range(first, last + 1))))
    return items


def stream_items(rng, speech, per_clip=4):
    """Several sentences with pauses under a light noise floor, every window (as mine.py)."""
    items = []
    for k in range(0, len(speech), per_clip):
        parts = []
        for s in speech[k:k + per_clip]:
            parts.append(np.zeros(int(rng.uniform(0.2, 1.2) * SR), np.float32))
            parts.append(s.astype(np.float32) / 32768.0)
        parts.append(np.zeros(8000, np.float32))
        f = np.concatenate(parts)
        f = f + np.random.default_rng(rng.randrange(1 << 30)).standard_normal(len(f)).astype(np.float32) * \
            rng.choice([0.0, 0.0003, 0.0005, 0.001, 0.003])
        x = train.scale(rng, f, rng.choice(["agc", "agc", "stop"]))
        items.append((x, train.all_emits(len(x))))
    return items


def features(args, pool_jobs):
    """The base set and the mined streams (one cache), and the onset near words (another)."""
    cache = os.path.join(args.work, "ft_features.npz")
    cache_onset = os.path.join(args.work, "ft_onset.npz")
    d = dict(np.load(cache)) if os.path.exists(cache) else None
    rng = random.Random(args.seed)
    train.EXTRA = True
    ru = ft_voices()
    combos = grid_combos(ru, args.per_voice, rng)
    if d is None:
        with Pool(pool_jobs) as pool:
            base = train.build(args, combos, rng, pool, "ft", args.sentences, near_per_word=args.near_per_word)
            en = [b + v for b in voices.EN_BASES_TRAIN for v in [""] + (FINETUNE_VARIANTS[:8] if NEW_VOICES else [])]
            sents = train.synth_all(sentence_jobs(rng, args.stream_sentences, ru, en), pool)
            streams = stream_items(rng, sents)
        print(f"base {len(base)} clips, streams {len(streams)} clips", flush=True)
        Xb, yb = train.dump(args, base, "ft_base")
        Xs = train.clips.run_dump(args.tool, args.features, streams, args.work, "ft_streams", jobs=args.jobs)
        d = {"Xb": Xb, "Xs": Xs, **{"y_" + w: yb[w] for w in train.WORDS}}
        np.savez(cache, **d)
    if os.path.exists(cache_onset):
        d["Xo"] = np.load(cache_onset)["Xo"]
        return d
    orng = random.Random(args.seed + 3)
    with Pool(pool_jobs) as pool:
        follow = train.synth_all(sentence_jobs(orng, 300, ru, ru), pool)
        onset = onset_items(orng, pool, combos, args.onset_per_word, follow)
    print(f"onset {len(onset)} clips", flush=True)
    d["Xo"] = train.clips.run_dump(args.tool, args.features, onset, args.work, "ft_onset", jobs=args.jobs)
    np.savez(cache_onset, Xo=d["Xo"])
    return d


def scores(model, X):
    import torch
    with torch.no_grad():
        return torch.cat([model(torch.from_numpy(X[j:j + 8192])).squeeze(1)
                          for j in range(0, len(X), 8192)]).numpy() if len(X) else np.zeros(0, np.float32)


def finetune_word(model, pos, hard, neg, epochs, lr, seed, batch=1024, shares=(0.2, 0.3)):
    """Batches of fixed shares: positives, hard negatives, general negatives."""
    import torch
    torch.manual_seed(seed)
    g = np.random.default_rng(seed)
    n_pos, n_hard = int(batch * shares[0]), int(batch * shares[1])
    n_neg = batch - n_pos - n_hard
    steps = max(1, len(neg) // n_neg)
    opt = torch.optim.Adam(model.parameters(), lr=lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, epochs * steps)
    y = torch.cat([torch.ones(n_pos), torch.zeros(n_hard + n_neg)])
    for ep in range(epochs):
        model.train()
        perm = g.permutation(len(neg))
        total = 0.0
        for s in range(steps):
            idx_n = perm[s * n_neg:(s + 1) * n_neg]
            xb = np.concatenate([pos[g.integers(0, len(pos), n_pos)], hard[g.integers(0, len(hard), n_hard)],
                                 neg[idx_n]])
            p = model(torch.from_numpy(xb)).squeeze(1).clamp(1e-6, 1 - 1e-6)
            loss = torch.nn.functional.binary_cross_entropy(p, y[:len(p)])
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += float(loss)
        print(f"  epoch {ep} loss {total / steps:.4f}", flush=True)
    model.eval()
    return model


def shifted_copy(model, calibration):
    """The same classifier with its output logit x mapped to scale * x + offset."""
    import copy
    import torch
    scale, offset = calibration
    m = copy.deepcopy(model)
    with torch.no_grad():
        m[-2].weight *= scale
        m[-2].bias.copy_(m[-2].bias * scale + offset)
    return m


# --- validation -------------------------------------------------------------------------------

def validation_streams(args):
    """Keyword streams (each word alone; stop after a sentence for the watcher) and a false-accept
    stream, all of the validation voices; written once as f32 files."""
    vdir = os.path.join(args.work, "val")
    meta = os.path.join(vdir, "streams.json")
    if os.path.exists(meta):
        return json.load(open(meta))
    os.makedirs(vdir, exist_ok=True)
    rng = random.Random(args.seed + 7)
    combos = grid_combos(val_voices("ru"), 3, rng)
    with Pool(args.jobs) as pool:
        kw = {w: train.synth_all([c + (t,) for c in combos for t in texts], pool) for w, texts in train.WORDS.items()}
        need = int(args.val_hours * 3600 / 3.3) + 1
        speech = train.synth_all(sentence_jobs(rng, need, val_voices("ru"), val_voices("en")), pool)
    out = {}
    for w, utts in kw.items():
        x, spans = evaluate.keyword_stream(rng, utts)
        path = os.path.join(vdir, f"frr_{w}.f32")
        x.astype(np.float32).tofile(path)
        out[f"frr_listener_{w}"] = {"path": path, "spans": spans, "mode": "listener", "active": w}
    x, spans = evaluate.keyword_stream(rng, kw["stop"], context=speech[:len(kw["stop"])], gap=0.5)
    path = os.path.join(vdir, "frr_watcher.f32")
    x.astype(np.float32).tofile(path)
    out["frr_watcher_stop"] = {"path": path, "spans": spans, "mode": "watcher", "active": None}
    chunks = []
    for i, s in enumerate(speech):
        chunks.append(s.astype(np.float32) / 32768.0)
        chunks.append(np.zeros(int(rng.uniform(0.2, 0.8) * SR), np.float32))
        if i % 10 == 9:
            chunks.append(train.noise(rng, int(rng.uniform(3, 8) * SR), rng.choice([0.001, 0.01, 0.05])))
    fa = np.concatenate(chunks)
    fa = fa + np.random.default_rng(5).standard_normal(len(fa)).astype(np.float32) * 0.0005
    third = len(fa) // args.jobs
    for i in range(args.jobs):
        path = os.path.join(vdir, f"fa_{i}.f32")
        fa[i * third:(i + 1) * third].astype(np.float32).tofile(path)
        out[f"fa_{i}"] = {"path": path, "spans": [], "seconds": third / SR}
    json.dump(out, open(meta, "w"))
    return out


def run_scores(tool, models, mode, path):
    """Per-chunk scores of every word (model-name order) from delvanook_wakeword_eval."""
    out = subprocess.run(["nice", "-n", "10", tool, models, mode + "-scores", path], check=True,
                         capture_output=True, text=True).stdout
    return np.array([[float(v) for v in line.split()] for line in out.splitlines()], dtype=np.float64)


def shift(score, calibration):
    scale, offset = calibration
    logit = np.log(np.clip(score, 1e-9, 1 - 1e-9)) - np.log(np.clip(1 - score, 1e-9, 1))
    return 1 / (1 + np.exp(-(scale * logit + offset)))


def cal_key(word, calibration):
    scale, offset = calibration
    return f"{word}{offset:+.2f}" if scale == 1 else f"{word}x{scale:g}{offset:+.2f}"


def listener_rule(times, score, consecutive=2, cooldown=1.5, exclusion=1.0):
    """The listener's rule (DetectionRule) for one active word: detection times."""
    dets, count, last = [], 0, None
    for t, s in zip(times, score):
        if t < exclusion:
            continue
        if s < 0.3:
            count = 0
            continue
        count += 1
        if count < consecutive and s < 0.6:
            continue
        if last is not None and t - last < cooldown:
            continue
        last, count = t, 0
        dets.append(t)
    return dets


def watcher_rule(times, score):
    """The stop watcher's rule: 0.9 once or 0.5 twice in a row (without its engine reset)."""
    dets, run = [], 0
    for t, s in zip(times, score):
        if s >= 0.9 or (s >= 0.5 and run + 1 >= 2):
            dets.append(t)
            run = 0
        elif s >= 0.5:
            run += 1
        else:
            run = 0
    return dets


def validation_scores(args, streams, model_dir):
    runs = []
    for name, s in streams.items():
        modes = ["listener", "watcher"] if name.startswith("fa_") else [s["mode"]]
        runs += [(name, m, (args.tool_eval, model_dir, m, s["path"])) for m in modes]
    with Pool(args.jobs) as pool:
        results = pool.starmap(run_scores, [r for _, _, r in runs])
    return {(name, m): r for (name, m, _), r in zip(runs, results)}


def validate(streams, sc, calibrations):
    """False rejects and false accepts per hour on the validation streams for each calibration."""
    names = sorted(train.WORDS)  # the tool's column order
    rep = {}
    hours = sum(s["seconds"] for n, s in streams.items() if n.startswith("fa_")) / 3600
    for w in train.WORDS:
        col = 1 + names.index(w)
        for o in calibrations:
            r = rep.setdefault(cal_key(w, o), {})
            fa = 0
            for (name, mode), a in sc.items():
                if mode == "watcher" and w != "stop":
                    continue
                rule = watcher_rule if mode == "watcher" else listener_rule
                dets = rule(a[:, 0], shift(a[:, col], o))
                if name.startswith("fa_"):
                    if mode == "listener":
                        fa += len(dets)
                    else:
                        r["fa_per_hour_watcher"] = r.get("fa_per_hour_watcher", 0) + len(dets) / hours
                elif name.endswith(w):
                    spans = streams[name]["spans"]
                    got = sum(1 for s0, e in spans if any(s0 <= t <= e + 1.2 for t in dets))
                    r[name] = 1 - got / len(spans)
            r["fa_per_hour"] = fa / hours
    return rep


def write_models(args, models, d):
    os.makedirs(d, exist_ok=True)
    for f in ("melspectrogram.onnx", "embedding_model.onnx"):
        if not os.path.exists(os.path.join(d, f)):
            shutil.copy(os.path.join(args.features, f), d)
    for w, m in models.items():
        train.export(m, os.path.join(d, f"{w}.onnx"), d, w)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool-dump", dest="tool", required=True)
    ap.add_argument("--tool-eval", required=True)
    ap.add_argument("--features", required=True)
    ap.add_argument("--models", required=True, help="second-round zapis.onnx and stop.onnx")
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=2412)
    ap.add_argument("--per-voice", type=int, default=5, help="speed and pitch pairs per training voice")
    ap.add_argument("--sentences", type=int, default=1200)
    ap.add_argument("--near-per-word", type=int, default=60)
    ap.add_argument("--stream-sentences", type=int, default=1600)
    ap.add_argument("--onset-per-word", type=int, default=3000)
    ap.add_argument("--epochs", type=int, default=3)
    ap.add_argument("--lr", type=float, default=3e-4)
    ap.add_argument("--pos-share", type=float, default=0.2, help="of each batch")
    ap.add_argument("--hard-share", type=float, default=0.3, help="of each batch")
    ap.add_argument("--val-hours", type=float, default=0.5)
    ap.add_argument("--max-frr-rise", type=float, default=0.03,
                    help="validation false rejects an offset may add to those of the uncalibrated model")
    ap.add_argument("--offsets", default=",".join(str(o / 4) for o in range(4, -25, -1)))
    ap.add_argument("--scales", default="1", help="logit scales tried with each offset")
    ap.add_argument("--no-train", action="store_true", help="calibrate the given models only")
    ap.add_argument("--words", default=",".join(train.WORDS), help="which words to train on")
    ap.add_argument("--same-voices", action="store_true", help="only the voices of the earlier rounds")
    args = ap.parse_args()
    global NEW_VOICES
    NEW_VOICES = not args.same_voices
    os.makedirs(args.work, exist_ok=True)
    import torch
    torch.backends.mkldnn.enabled = False
    torch.set_num_threads(3)
    models = {w: mine.load_model(os.path.join(args.models, f"{w}.onnx")).eval() for w in train.WORDS}
    report = {}
    if not args.no_train:
        d = features(args, args.jobs)
        neg_b = d["Xb"]
        for i, w in enumerate(train.WORDS):
            if w not in args.words.split(","):
                continue
            m = models[w]
            yb = d["y_" + w]
            pos = neg_b[yb > 0.5]
            neg = neg_b[yb < 0.5]
            ps = scores(m, d["Xs"])
            po = scores(m, d["Xo"])
            pn = scores(m, neg)
            # Hard negatives: every onset near-word window, the mined stream windows and the base
            # negatives the second round still scores at 0.05 or more.
            hard = np.concatenate([d["Xo"], d["Xs"][ps >= 0.05], neg[pn >= 0.05]])
            neg = np.concatenate([neg, d["Xs"]])
            print(f"{w}: {len(pos)} positives, {len(hard)} hard negatives (onset >=0.3: {(po >= 0.3).sum()} of "
                  f"{len(po)}, streams >=0.3: {(ps >= 0.3).sum()} of {len(ps)}), {len(neg)} negatives", flush=True)
            models[w] = finetune_word(m, pos, hard, neg, args.epochs, args.lr, 300 + i,
                                      shares=(args.pos_share, args.hard_share))
            report[w] = {"train_pos_mean": float(scores(models[w], pos).mean()),
                         "onset_over_0.3_after": int((scores(models[w], d["Xo"]) >= 0.3).sum()),
                         "streams_over_0.3_after": int((scores(models[w], d["Xs"]) >= 0.3).sum())}
            print(f"  {w}: {report[w]}", flush=True)
    streams = validation_streams(args)
    offsets = [float(o) for o in args.offsets.split(",")]
    cals = [(float(a), o) for a in args.scales.split(",") for o in offsets]
    d0 = os.path.join(args.work, "uncalibrated")
    write_models(args, models, d0)
    val = validate(streams, validation_scores(args, streams, d0), cals)
    for k, v in val.items():
        print(f"{k}: {json.dumps(v)}", flush=True)
    report["validation"] = val
    # Per word: of the calibrations whose validation false rejects rise by at most --max-frr-rise
    # over the uncalibrated model's (for stop: in the listener and in the watcher), the one with
    # the fewest false accepts (listener and watcher together), on a tie the most negative offset.
    chosen = {}
    for w in train.WORDS:
        ref = val[cal_key(w, (1.0, 0.0))]
        ok = [c for c in cals if c[1] <= 0 and all(v <= ref[k] + args.max_frr_rise + 1e-9
                                                   for k, v in val[cal_key(w, c)].items() if k.startswith("frr"))]
        fa = {c: sum(v for k, v in val[cal_key(w, c)].items() if k.startswith("fa")) for c in ok}
        chosen[w] = min(ok, key=lambda c: (round(fa[c], 6), c[1], c[0])) if ok else (1.0, 0.0)
    report["offsets"] = chosen
    print(f"chosen offsets {chosen}", flush=True)
    write_models(args, {w: shifted_copy(m, chosen[w]) for w, m in models.items()}, args.out)
    with open(os.path.join(args.work, "finetune_report.json"), "w") as f:
        json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
