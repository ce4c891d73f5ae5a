"""Makes the training corpus: one trimmed espeak-ng sentence per entry, in shards.

usage: make_corpus.py OUT_DIR [--shards N] [--per-shard N] [--first-shard K] [--seed S]
Each shard_KKK.npz holds `audio` (int16 16 kHz, all utterances end to end),
`offsets` and `meta` (JSON list: text, lang, kind, voice, speed, pitch).
Held-out sentences are never synthesised here. Noise, gain, silences and
sentence pairs are added when training (data.py).
"""
import argparse
import json
import multiprocessing
import os
import random

import numpy as np

import audio
import sentences
import voices

KINDS = [("en", 0.48), ("ru", 0.37), ("mixed", 0.15)]


def _pick_kind(rng):
    r = rng.random()
    for kind, p in KINDS:
        if r < p:
            return kind
        r -= p
    return KINDS[-1][0]


def make_utterance(args):
    """One trimmed espeak-ng sentence; clips are assembled from these at training time."""
    seed, held = args
    rng = random.Random(seed)
    kind = _pick_kind(rng)
    lang = "en" if kind == "en" else "ru"
    voice = rng.choice(voices.train_voices(lang))
    speed = rng.choice(voices.SPEEDS_TRAIN)
    pitch = rng.choice(voices.PITCHES_TRAIN)
    for _attempt in range(50):
        text = sentences.make_sentence(rng, kind)
        if text not in held:
            break
    else:
        return None
    x = audio.synthesize(voice, speed, pitch, text)
    a, b = audio.speech_bounds(x)
    if b <= a:
        return None
    meta = {"text": text, "lang": lang, "kind": kind, "voice": voice, "speed": speed, "pitch": pitch}
    return x[a:b], meta


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--shards", type=int, default=12)
    ap.add_argument("--first-shard", type=int, default=0)
    ap.add_argument("--per-shard", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    held = set()
    for texts in sentences.held_out_texts().values():
        held.update(texts)
    with multiprocessing.Pool(args.jobs) as pool:
        for shard in range(args.first_shard, args.first_shard + args.shards):
            seeds = [(args.seed * 1000003 + shard * args.per_shard + i, held)
                     for i in range(args.per_shard)]
            clips = [c for c in pool.map(make_utterance, seeds, chunksize=20) if c is not None]
            offsets = np.cumsum([0] + [len(c[0]) for c in clips])
            path = os.path.join(args.out, f"shard_{shard:03d}.npz")
            np.savez(path + ".tmp.npz", audio=np.concatenate([c[0] for c in clips]),
                     offsets=offsets, meta=json.dumps([c[1] for c in clips], ensure_ascii=False))
            os.replace(path + ".tmp.npz", path)
            print(f"shard {shard}: {len(clips)} clips, {offsets[-1] / 16000 / 3600:.2f} h", flush=True)


if __name__ == "__main__":
    main()
