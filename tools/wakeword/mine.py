"""Second round of keyword training: hard negatives.

Speech of the training voices (new sentences, both levels) is dumped through the program's
feature pipeline; the windows the first-round models score highest are added as negatives
and each model is trained further from its first-round weights.

    nice -n 10 /usr/bin/python3 tools/wakeword/mine.py --tool $PWD/build/rel/bin/delvanook_wakeword_dump \
        --features third_party/models/keyword --work /tmp/ww_mine --base-work /tmp/ww_work \
        --models /tmp/ww_work/out --out data/wakeword
"""
import argparse
import os
import random
import sys
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "speech_model"))
sys.path.insert(0, HERE)
import train  # noqa: E402  (this folder's)
import sentences  # noqa: E402
import voices  # noqa: E402


def mining_features(args):
    cache = os.path.join(args.work, "mine_features.npz")
    if os.path.exists(cache):
        return np.load(cache)["X"]
    rng = random.Random(args.seed)
    jobs = []
    while len(jobs) < args.sentences:
        kind = rng.choice(["ru", "ru", "ru", "en", "mixed"])
        t = sentences.make_sentence(rng, kind)
        if "запис" in t or "стоп" in t:
            continue
        v = rng.choice(voices.train_voices("en" if kind == "en" else "ru"))
        jobs.append((v, rng.choice(voices.SPEEDS_TRAIN), rng.choice(voices.PITCHES_TRAIN), t))
    with Pool(args.jobs) as pool:
        speech = train.synth_all(jobs, pool)
    # Several sentences per clip with pauses between them, under a light noise floor, as a
    # microphone hears a dictation: speech onsets after a pause are where the first round erred.
    items = []
    nrng = np.random.default_rng(args.seed + 1)
    for k in range(0, len(speech), 4):
        parts = []
        for s in speech[k:k + 4]:
            parts.append(np.zeros(int(rng.uniform(0.2, 0.8) * 16000), np.float32))
            parts.append(s.astype(np.float32) / 32768.0)
        parts.append(np.zeros(8000, np.float32))
        f = np.concatenate(parts)
        for level in ("agc", "stop"):
            g = f + nrng.standard_normal(len(f)).astype(np.float32) * rng.choice([0.0, 0.0003, 0.0005, 0.001, 0.003])
            x = train.scale(rng, g, level)
            items.append((x, train.all_emits(len(x))))
    print(f"mining: {len(items)} clips, {sum(len(e) for _, e in items)} windows", flush=True)
    X = train.clips.run_dump(args.tool, args.features, items, args.work, "mine", jobs=args.jobs)
    np.savez(cache, X=X)
    return X


def load_model(path):
    import onnx
    import torch
    from onnx import numpy_helper
    model = train.make_model()
    state = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in onnx.load(path).graph.initializer}
    model.load_state_dict(state)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--features", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--base-work", required=True, help="work folder of train.py (its train_features.npz)")
    ap.add_argument("--models", required=True, help="first-round zapis.onnx and stop.onnx")
    ap.add_argument("--out", required=True)
    ap.add_argument("--sentences", type=int, default=1500)
    ap.add_argument("--epochs", type=int, default=4)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--dump-only", action="store_true")
    ap.add_argument("--seed", type=int, default=31337, help="of the mined sentences and noise")
    ap.add_argument("--repeat", type=int, default=5, help="copies of each hard training negative")
    ap.add_argument("--words", default=",".join(train.WORDS))
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    M = mining_features(args)
    if args.dump_only:
        return
    import torch
    torch.backends.mkldnn.enabled = False
    torch.set_num_threads(3)
    base = np.load(os.path.join(args.base_work, "train_features.npz"))
    X = base["X"]
    for i, w in enumerate(train.WORDS):
        if w not in args.words.split(","):
            continue
        model = load_model(os.path.join(args.models, f"{w}.onnx"))
        model.eval()
        with torch.no_grad():
            p = torch.cat([model(torch.from_numpy(M[j:j + 8192])).squeeze(1) for j in range(0, len(M), 8192)]).numpy()
        hard = M[p >= 0.05]
        print(f"{w}: {len(hard)} hard negatives of {len(M)} (>=0.3: {(p >= 0.3).sum()})", flush=True)
        # The training negatives the first round still scores high count several times over.
        with torch.no_grad():
            pb = torch.cat([model(torch.from_numpy(X[j:j + 8192])).squeeze(1) for j in range(0, len(X), 8192)]).numpy()
        own = X[(base[w] < 0.5) & (pb >= 0.2)]
        print(f"  {len(own)} training negatives at 0.2 or more", flush=True)
        extra = np.concatenate([np.repeat(hard, 3, axis=0), np.repeat(own, args.repeat, axis=0), M[::4]])
        Xw = np.concatenate([X, extra])
        yw = np.concatenate([base[w], np.zeros(len(extra), np.float32)])
        model = train.train_word(Xw, yw, 200 + i, args.epochs, 0.25, init=model, lr=1e-3)
        with torch.no_grad():
            p2 = torch.cat([model(torch.from_numpy(M[j:j + 8192])).squeeze(1) for j in range(0, len(M), 8192)]).numpy()
        print(f"  {w}: after the round, >=0.3 on mined speech: {(p2 >= 0.3).sum()}", flush=True)
        train.export(model, os.path.join(args.out, f"{w}.onnx"), args.work, w)


if __name__ == "__main__":
    main()
