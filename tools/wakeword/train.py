"""Trains the "zapis" (запись) and "stop" (стоп) keyword classifiers.

The classifier inputs are [16, 96] windows of embeddings computed by the program's own
feature pipeline (delvanook_wakeword_dump), so training and inference share one front end.

    nice -n 10 /usr/bin/python3 tools/wakeword/train.py --tool build/rel/bin/delvanook_wakeword_dump \
        --features third_party/models/keyword --work /tmp/ww_work --out data/wakeword

Positives: espeak-ng Russian voices (ru, ru-lv x variants) at the training speeds and pitches,
alone and after a sentence, at the gain-controlled level and at the stop watcher's x15
clipped level. Negatives: corpus sentences, near words, the other keyword, noise, silence.
Held-out voices, speeds and pitches are kept for evaluate.py.
"""
import argparse
import json
import os
import random
import sys
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "speech_model"))
import clips  # noqa: E402
import audio  # noqa: E402
import sentences  # noqa: E402
import voices  # noqa: E402

WORDS = {"zapis": ["запись"], "stop": ["стоп"]}
NEAR_WORDS = ["записка", "писать", "запас", "стопка", "сто", "топ", "записки", "запасть", "стопы",
              "сапсан", "постой", "топот", "сток", "пись", "запястье", "стог",
              # Words of the dictation corpus that sound alike in some voices.
              "запушь", "запусти", "пять", "запиши", "записку", "зависть", "сервис", "пусть", "стой", "сто пять"]
STOP_GAIN = 15.0
SR = 16000
CHUNK = clips.CHUNK
EXTRA = False  # set by --extra-voices


def heldout_combos():
    """Voices, speeds and pitches never used in training."""
    speeds = voices.SPEEDS_HELD + [128, 195]
    pitches = voices.PITCHES_HELD + [30, 72]
    return [(v, s, p) for v in voices.RU_UNSEEN for s in speeds for p in pitches]


# More espeak-ng variants for the keyword models (none of them held out), so that unseen
# voices meet a wider range of timbres in training.
EXTRA_VARIANTS = ["+Andy", "+Annie", "+edward", "+iven", "+john", "+klatt", "+klatt3", "+m5", "+m8", "+max",
                  "+paul", "+steph", "+robert", "+victor", "+linda", "+quincy", "+Alex", "+david", "+norbert",
                  "+f4", "+m4", "+benjamin", "+aunty", "+grandpa"]


def keyword_voices(lang="ru", extra=True):
    bases = voices.RU_BASES_TRAIN if lang == "ru" else voices.EN_BASES_TRAIN
    out = voices.train_voices(lang)
    if extra:
        out += [b + v for b in bases for v in EXTRA_VARIANTS]
    return out


def train_combos(extra=False, per_voice=12, seed=5):
    if not extra:
        return [(v, s, p) for v in voices.train_voices("ru") for s in voices.SPEEDS_TRAIN
                for p in voices.PITCHES_TRAIN]
    rng = random.Random(seed)
    grid = [(s, p) for s in voices.SPEEDS_TRAIN for p in voices.PITCHES_TRAIN]
    return [(v, s, p) for v in keyword_voices("ru") for (s, p) in rng.sample(grid, per_voice)]


def synth(args):
    voice, speed, pitch, text = args
    x = audio.synthesize(voice, speed, pitch, text)
    lo, hi = audio.speech_bounds(x.astype(np.float32) / 32768.0)
    return x[max(0, lo - 800):hi + 800]


def synth_all(jobs, pool):
    return pool.map(synth, jobs, chunksize=8)


def noise(rng, n, level):
    kind = rng.randrange(3)
    w = rng_np(rng).standard_normal(n).astype(np.float32)
    if kind == 1:  # brown-ish
        w = np.cumsum(w)
        w -= np.convolve(w, np.ones(400) / 400, mode="same")
    elif kind == 2:  # hum
        t = np.arange(n) / SR
        w = np.sin(2 * np.pi * rng.choice([50, 60, 100, 120]) * t) + 0.1 * w
    w /= max(1e-6, float(np.sqrt(np.mean(w ** 2))))
    return w * level


def rng_np(rng):
    return np.random.default_rng(rng.randrange(1 << 30))


def place(rng, word, lead_sec, context=None, level="agc", noise_level=0.0, tail_sec=0.6):
    """A clip: [context speech] + lead silence + word + tail, at a level; returns (int16, end sample)."""
    parts = []
    if context is not None:
        parts.append(context.astype(np.float32))
    parts.append(np.zeros(int(lead_sec * SR), np.float32))
    start = sum(len(p) for p in parts)
    parts.append(word.astype(np.float32))
    end = start + len(word)
    parts.append(np.zeros(int(tail_sec * SR), np.float32))
    x = np.concatenate(parts) / 32768.0
    if noise_level > 0:
        x = x + noise(rng, len(x), noise_level)
    return scale(rng, x, level), end


def scale(rng, x, level):
    """float -1..1 to int16 at the listener's level ("agc", with some spread) or x15 clipped."""
    if level == "stop":
        g = STOP_GAIN
    else:
        voiced = np.abs(x) > 1e-3
        rms = float(np.sqrt(np.mean(x[voiced] ** 2))) if voiced.any() else 0.0
        g = 3500.0 / (rms * 32767.0) if rms > 0.005 else 1.0
        g = min(max(g, 0.1), 20.0) * (rng.uniform(0.5, 2.0) if level == "agc_spread" else 1.0)
    return np.clip(x * g * 32767.0, -32768, 32767).astype(np.int16)


def end_emits(end, n, after=(0, 1, 2, 3)):
    c = end // CHUNK
    return [c + a for a in after if (c + a + 1) * CHUNK <= n]


def all_emits(n, step=1, first=0):
    return list(range(first, n // CHUNK, step))


def negative_texts(rng, count):
    out = []
    while len(out) < count:
        kind = rng.choice(["ru", "ru", "en", "mixed"])
        t = sentences.make_sentence(rng, kind)
        if "запис" in t or "стоп" in t:
            continue
        voice = rng.choice(keyword_voices("ru" if kind != "en" else "en", EXTRA))
        out.append((voice, rng.choice(voices.SPEEDS_TRAIN), rng.choice(voices.PITCHES_TRAIN), t))
    return out


def build(args, combos, rng, pool, tag, n_sentences, near_per_word):
    """Clips with labels: returns dict name -> (clip list, label per emitted window per word)."""
    # Keyword utterances.
    kw = {}
    for name, texts in WORDS.items():
        jobs = [(v, s, p, t) for (v, s, p) in combos for t in texts]
        kw[name] = synth_all(jobs, pool)
    near_jobs = [(v, s, p, t) for t in NEAR_WORDS for (v, s, p) in rng.sample(combos, near_per_word)]
    near = synth_all(near_jobs, pool)
    sent_jobs = negative_texts(rng, n_sentences)
    sents = synth_all(sent_jobs, pool)
    print(f"[{tag}] synthesized {sum(len(v) for v in kw.values())} keywords, {len(near)} near words, "
          f"{len(sents)} sentences", flush=True)

    items = []  # (samples, emits, label dict per window)

    def add(x, emits, labels):
        if emits:
            items.append((x, emits, labels))

    for name, utts in kw.items():
        for u in utts:
            for level in ("agc", "stop", "agc_spread"):
                ctx = None
                lead = rng.uniform(0.2, 1.5)
                if rng.random() < 0.4:
                    ctx = sents[rng.randrange(len(sents))]
                    lead = rng.uniform(0.15, 0.8)
                x, end = place(rng, u, lead, ctx, level, noise_level=rng.choice([0, 0, 0.002, 0.01]))
                e = end_emits(end, len(x))
                add(x, e, {w: (1.0 if w == name else 0.0) for w in WORDS})
                # The same clip before the word began: negatives for every word.
                before = [c for c in all_emits(len(x), 3) if (c + 1) * CHUNK < end - len(u) - 1600]
                add(x, before, {w: 0.0 for w in WORDS})
    for u in near:
        for level in ("agc", "stop"):
            x, end = place(rng, u, rng.uniform(0.2, 1.2), None, level, rng.choice([0, 0.002]))
            add(x, end_emits(end, len(x), (0, 1, 2, 3, 4)), {w: 0.0 for w in WORDS})
    for s in sents:
        for level in ("agc", "stop"):
            f = np.concatenate([np.zeros(rng.randrange(1, 16000), np.float32), s.astype(np.float32) / 32768.0,
                                np.zeros(8000, np.float32)])
            x = scale(rng, f, level)
            add(x, all_emits(len(x), 2, rng.randrange(2)), {w: 0.0 for w in WORDS})
    for i in range(n_sentences // 4):
        n = SR * rng.randrange(2, 5)
        level = rng.choice([0.0, 0.0005, 0.003, 0.02, 0.1, 0.3])
        f = noise(rng, n, level) if level > 0 else np.zeros(n, np.float32)
        x = (np.clip(f * 32767.0, -32768, 32767).astype(np.int16) if rng.random() < 0.5
             else scale(rng, f, rng.choice(["agc", "stop"])))
        add(x, all_emits(len(x), 2), {w: 0.0 for w in WORDS})
    return items


def dump(args, items, tag):
    feats = clips.run_dump(args.tool, args.features, [(x, e) for x, e, _ in items], args.work, tag,
                           jobs=args.jobs)
    labels = {w: np.array([l[w] for x, e, l in items for _ in e], dtype=np.float32) for w in WORDS}
    return feats, labels


def make_model():
    import torch
    return torch.nn.Sequential(
        torch.nn.Flatten(), torch.nn.Linear(16 * 96, 128), torch.nn.LayerNorm(128), torch.nn.ReLU(),
        torch.nn.Linear(128, 128), torch.nn.LayerNorm(128), torch.nn.ReLU(), torch.nn.Linear(128, 1),
        torch.nn.Sigmoid())


def train_word(X, y, seed, epochs, args_pos_weight=0.5, init=None, lr=3e-3):
    import torch
    torch.backends.mkldnn.enabled = False
    torch.set_num_threads(3)
    torch.manual_seed(seed)
    model = init if init is not None else make_model()
    Xt = torch.from_numpy(X)
    yt = torch.from_numpy(y)
    pos_w = float((y < 0.5).sum()) / max(1.0, float((y >= 0.5).sum()))
    opt = torch.optim.Adam(model.parameters(), lr=lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, epochs)
    g = torch.Generator().manual_seed(seed)
    for ep in range(epochs):
        model.train()
        perm = torch.randperm(len(Xt), generator=g)
        total = 0.0
        for i in range(0, len(perm), 1024):
            idx = perm[i:i + 1024]
            p = model(Xt[idx]).squeeze(1).clamp(1e-6, 1 - 1e-6)
            t = yt[idx]
            # Positives weighted up to balance; false accepts cost more than a missed chunk.
            w = torch.where(t > 0.5, torch.full_like(t, pos_w * args_pos_weight), torch.ones_like(t))
            loss = (w * torch.nn.functional.binary_cross_entropy(p, t, reduction="none")).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
            total += float(loss) * len(idx)
        sched.step()
        print(f"  epoch {ep} loss {total / len(Xt):.4f}", flush=True)
    model.eval()
    return model


def export(model, path, golden_dir, name):
    import torch
    x = torch.from_numpy(np.random.default_rng(7).standard_normal((1, 16, 96)).astype(np.float32))
    torch.onnx.export(model, x, path, input_names=["input"], output_names=["score"], opset_version=13)
    with torch.no_grad():
        y = model(x).numpy()
    np.save(os.path.join(golden_dir, f"{name}_golden_in.npy"), x.numpy())
    np.save(os.path.join(golden_dir, f"{name}_golden_out.npy"), y)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--features", required=True, help="folder with melspectrogram.onnx and embedding_model.onnx")
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--sentences", type=int, default=1500)
    ap.add_argument("--extra-voices", action="store_true", help="also the extra espeak-ng variants")
    ap.add_argument("--pos-weight", type=float, default=0.25, help="share of the class balance given to positives")
    ap.add_argument("--words", default=",".join(WORDS), help="which words to train, comma-separated")
    ap.add_argument("--combos", type=int, default=0, help="use only this many voice combinations (smoke runs)")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(20261219)
    cache = os.path.join(args.work, "train_features.npz")
    if os.path.exists(cache):
        d = np.load(cache)
        X = d["X"]
        labels = {w: d[w] for w in WORDS}
    else:
        with Pool(args.jobs) as pool:
            global EXTRA
            EXTRA = args.extra_voices
            combos = train_combos(args.extra_voices)
            if args.combos:
                combos = rng.sample(combos, args.combos)
            items = build(args, combos, rng, pool, "train", args.sentences, near_per_word=min(100, len(combos)))
        print(f"dumping {sum(len(e) for _, e, _ in items)} windows from {len(items)} clips", flush=True)
        X, labels = dump(args, items, "train")
        np.savez(cache, X=X, **labels)
    print(f"features {X.shape}", flush=True)
    import torch
    report = {}
    for i, w in enumerate(WORDS):
        if w not in args.words.split(","):
            continue
        print(f"training {w}: {int(labels[w].sum())} positive windows of {len(X)}", flush=True)
        model = train_word(X, labels[w], 100 + i, args.epochs, args.pos_weight)
        with torch.no_grad():
            p = model(torch.from_numpy(X)).squeeze(1).numpy()
        pos = labels[w] > 0.5
        report[w] = {"train_pos_mean": float(p[pos].mean()), "train_neg_max": float(p[~pos].max()),
                     "train_neg_over_0.3": int((p[~pos] >= 0.3).sum())}
        print(f"  {w}: {report[w]}", flush=True)
        export(model, os.path.join(args.out, f"{w}.onnx"), args.work, w)
    with open(os.path.join(args.work, "train_report.json"), "w") as f:
        json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
