"""Pseudo-speakers (espeak-ng voice x variant x pitch) and the clip pool the stand-ins train on.

Training and held-out speakers share no voice and no variant, so held-out figures
measure voices the models never heard.

    python3 tools/diarization/pseudo_speakers.py OUT.npz [--train 600] [--held 80] [--per 10]
"""
import argparse
import os
import random
import sys
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "speech_model"))
from audio import speech_bounds, synthesize  # noqa: E402
from sentences import make_sentence  # noqa: E402

LATIN_TRAIN = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc", "de", "nl",
               "fr", "es", "it", "pt", "pl", "cs", "sv", "da", "nb", "fi", "hu", "ro", "hr", "id",
               "sw", "tr"]
CYRILLIC_TRAIN = ["ru", "uk", "bg"]
LATIN_HELD = ["en-gb-x-gbclan", "en-gb-x-gbcwmd", "sk", "et", "af", "ca"]
CYRILLIC_HELD = ["ru-lv"]

VARIANTS = ["adam", "Alex", "Alicia", "Andrea", "Andy", "Annie", "antonio", "aunty", "belinda",
            "benjamin", "boris", "caleb", "david", "Denis", "Diogo", "ed", "edward", "edward2",
            "Gene", "Gene2", "gustave", "announcer", "Henrique", "Hugo", "iven", "iven2", "iven3",
            "iven4", "Jacky", "john", "kaukovalta", "Lee", "linda", "marcelo", "Marco", "Mario",
            "max", "Michael", "michel", "miguel", "Mike", "Mr", "Nguyen", "pablo", "paul", "pedro",
            "quincy", "rob", "robert", "steph", "steph2", "steph3", "Storm", "Tweaky", "zac",
            "anika", "AnxiousAndy", "f1", "f2", "f3", "f4", "f5", "grandpa", "klatt", "klatt2",
            "klatt3", "klatt4", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "norbert", "sandro",
            "shelby", "travis", "victor", "grandma"]
# Every fifth variant is kept out of training.
VARIANTS_HELD = VARIANTS[2::5]
VARIANTS_TRAIN = [v for v in VARIANTS if v not in VARIANTS_HELD]
PITCHES_TRAIN = [25, 40, 55, 70, 85]
PITCHES_HELD = [33, 48, 62, 78]
SPEEDS = [130, 145, 160, 175, 190]


def speakers(held, count, seed):
    rng = random.Random(seed)
    bases = (LATIN_HELD + CYRILLIC_HELD) if held else (LATIN_TRAIN + CYRILLIC_TRAIN)
    variants = VARIANTS_HELD if held else VARIANTS_TRAIN
    pitches = PITCHES_HELD if held else PITCHES_TRAIN
    all_ = [(b, v, p) for b in bases for v in variants for p in pitches]
    rng.shuffle(all_)
    return all_[:count]


def texts_for(base, rng, n):
    cyr = base in CYRILLIC_TRAIN + CYRILLIC_HELD
    out = []
    for i in range(n):
        if cyr:
            kind = ["ru", "mixed", "en"][i % 3]
        else:
            kind = "en"
        out.append((make_sentence(rng, kind) + " " + make_sentence(rng, kind)))
    return out


def _job(args):
    (base, variant, pitch), seed, per = args
    rng = random.Random(seed)
    clips = []
    for text in texts_for(base, rng, per):
        x = synthesize(f"{base}+{variant}", rng.choice(SPEEDS), pitch, text, amplitude=70)
        a, b = speech_bounds(x)
        if b - a >= 8000:
            clips.append(x[a:b])
    return clips


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--train", type=int, default=600)
    ap.add_argument("--held", type=int, default=80)
    ap.add_argument("--per", type=int, default=10)
    ap.add_argument("--procs", type=int, default=3)
    a = ap.parse_args()
    spk = [(s, False) for s in speakers(False, a.train, 1)] + [(s, True) for s in speakers(True, a.held, 2)]
    jobs = [(s, 1000 + i, a.per) for i, (s, _) in enumerate(spk)]
    with Pool(a.procs) as pool:
        results = pool.map(_job, jobs, chunksize=8)
    audio, spk_id, names, held = [], [], [], []
    for i, ((s, h), clips) in enumerate(zip(spk, results)):
        names.append("%s+%s@%d" % s)
        held.append(h)
        for c in clips:
            audio.append(c)
            spk_id.append(i)
    lengths = np.array([len(c) for c in audio], dtype=np.int64)
    np.savez(a.out, audio=np.concatenate(audio), lengths=lengths, speaker=np.array(spk_id),
             names=np.array(names), held=np.array(held))
    print(f"{len(names)} speakers, {len(audio)} clips, {lengths.sum() / 16000 / 3600:.2f} h")


if __name__ == "__main__":
    main()
