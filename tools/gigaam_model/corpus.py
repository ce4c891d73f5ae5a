"""Russian espeak-ng corpus for the GigaAM stand-in (reuses tools/speech_model).

usage: corpus.py OUT.npz [--count N] [--seed S] [--jobs J]
One trimmed sentence per entry, training voices (ru, ru-lv x variants) at training speeds and
pitches; held-out sentences are never spoken. Stores int16 audio end to end, offsets and texts.
"""
import argparse
import json
import multiprocessing
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "speech_model"))
import audio  # noqa: E402
import sentences  # noqa: E402
import voices  # noqa: E402

import vocab  # noqa: E402


def held_out():
    return set(sentences.held_out_texts()["ru"])


def make(args):
    seed, held = args
    rng = random.Random(seed)
    voice = rng.choice(voices.train_voices("ru"))
    speed = rng.choice(voices.SPEEDS_TRAIN)
    pitch = rng.choice(voices.PITCHES_TRAIN)
    for _ in range(50):
        text = sentences.make_sentence(rng, "ru")
        if text not in held:
            break
    else:
        return None
    x = audio.synthesize(voice, speed, pitch, text)
    a, b = audio.speech_bounds(x)
    if b <= a:
        return None
    return x[a:b], vocab.normalise(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=6000)
    ap.add_argument("--seed", type=int, default=4242)
    ap.add_argument("--jobs", type=int, default=3)
    args = ap.parse_args()
    held = held_out()
    with multiprocessing.Pool(args.jobs) as pool:
        clips = [c for c in pool.map(make, [(args.seed * 1000003 + i, held) for i in range(args.count)],
                                     chunksize=20) if c is not None]
    offsets = np.cumsum([0] + [len(c[0]) for c in clips])
    np.savez(args.out, audio=np.concatenate([c[0] for c in clips]), offsets=offsets,
             texts=json.dumps([c[1] for c in clips], ensure_ascii=False))
    print(f"{len(clips)} clips, {offsets[-1] / 16000 / 3600:.2f} h")


if __name__ == "__main__":
    main()
