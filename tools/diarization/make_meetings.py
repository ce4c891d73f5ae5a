"""Synthetic meetings of held-out pseudo-speakers, as recipes: every turn's voice, pitch, speed,
text and start time. The tests synthesise them with espeak-ng and build the reference turns from
the clips they place, so no audio is committed.

    python3 tools/diarization/make_meetings.py tests/data/diarization/meetings.json [--count 10]

Meetings last 60-180 s with 2-4 voices, turns of 1-8 s, gaps and at most 10 % overlapped speech.
"""
import argparse
import json
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "speech_model"))
from audio import speech_bounds, synthesize  # noqa: E402

import pseudo_speakers as ps  # noqa: E402


def held_out_speakers(rng, k):
    """k held-out pseudo-speakers with distinct base voices."""
    bases = rng.sample(ps.LATIN_HELD + ps.CYRILLIC_HELD, k)
    return [(b, rng.choice(ps.VARIANTS_HELD), rng.choice(ps.PITCHES_HELD)) for b in bases]


def meeting(rng, seed):
    k = rng.choice([2, 2, 3, 3, 4])
    duration = rng.uniform(60, 180)
    spk = held_out_speakers(rng, k)
    turns = []
    t = 0.5
    last = None
    ends = [0.0, 0.0]
    trng = random.Random(seed)
    while True:
        s = rng.choice([i for i in range(k) if i != last])
        base, variant, pitch = spk[s]
        kind = "en" if base not in ps.CYRILLIC_HELD else rng.choice(["ru", "mixed"])
        text = " ".join(ps.make_sentence(trng, kind) for _ in range(rng.choice([1, 1, 2])))
        speed = rng.choice(ps.SPEEDS)
        x = synthesize(f"{base}+{variant}", speed, pitch, text, amplitude=70)
        a, b = speech_bounds(x)
        length = (b - a) / 16000
        if length < 1.0 or length > 8.0:
            continue
        gap = rng.uniform(-0.8, 1.2) if rng.random() < 0.2 else rng.uniform(0.1, 1.2)
        start = max(t + gap, ends[0] + 0.05)  # never three at once
        if start + length > duration:
            break
        turns.append({"speaker": s, "voice": f"{base}+{variant}", "pitch": pitch, "speed": speed, "text": text,
                      "start": round(start, 3), "end": round(start + length, 3)})
        ends = [ends[1], start + length]
        t = start + length
        last = s
    return {"speakers": k, "duration": round(duration, 1), "turns": turns}


def overlap_fraction(m):
    grid = np.zeros(int(m["duration"] * 100) + 1000, dtype=np.int32)
    for t in m["turns"]:
        grid[int(t["start"] * 100): int(t["end"] * 100)] += 1
    speech = np.sum(grid > 0)
    return float(np.sum(grid > 1) / max(speech, 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=10)
    ap.add_argument("--seed", type=int, default=11)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    out = []
    while len(out) < a.count:
        m = meeting(rng, rng.randrange(1 << 30))
        used = {t["speaker"] for t in m["turns"]}
        if len(used) != m["speakers"] or overlap_fraction(m) > 0.10:
            continue
        m["overlap_fraction"] = round(overlap_fraction(m), 4)
        out.append(m)
        print(f"meeting {len(out)}: {m['speakers']} speakers, {m['duration']} s, {len(m['turns'])} turns, "
              f"overlap {m['overlap_fraction'] * 100:.1f} %")
    json.dump({"meetings": out}, open(a.out, "w"), ensure_ascii=False, indent=0)


if __name__ == "__main__":
    main()
