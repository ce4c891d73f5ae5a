"""Held-out pseudo-speakers for judging the embedding stand-in through the C++ runner: voices,
variants and pitches never used in training, four utterances of 1.5 s or more each.

    python3 tools/diarization/make_heldout_speakers.py tests/data/diarization/heldout_speakers.json [SEED]

The committed set uses the default seed; another seed gives a validation set of other
pseudo-speakers from the same held-out voices (for tuning without touching the judged set).
"""
import json
import random
import sys

import pseudo_speakers as ps


def main():
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    rng = random.Random(23 + seed)
    speakers = ps.speakers(True, 24, 77 + seed)
    out = []
    for base, variant, pitch in speakers:
        kind = "en" if base not in ps.CYRILLIC_HELD else "ru"
        utts = [{"text": ps.make_sentence(rng, kind) + " " + ps.make_sentence(rng, kind), "speed": rng.choice(ps.SPEEDS)}
                for _ in range(4)]
        out.append({"voice": f"{base}+{variant}", "pitch": pitch, "utterances": utts})
    json.dump({"speakers": out}, open(sys.argv[1], "w"), ensure_ascii=False, indent=0)


if __name__ == "__main__":
    main()
