"""Writes the held-out table of the GigaAM stand-in (same columns as tests/data/speech_model).

usage: make_heldout.py OUT.tsv
seen: training voices at speeds and pitches training never used, sentences never spoken in
training; unseen: Russian voices never heard in training.
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "speech_model"))
import audio  # noqa: E402
import sentences  # noqa: E402
import voices  # noqa: E402

import vocab  # noqa: E402


def rows(seed=77):
    rng = random.Random(seed)
    texts = sentences.held_out_texts()["ru"]
    out = []
    for i, text in enumerate(texts):
        out.append(("seen", f"seen-ru-{i:03d}", rng.choice(voices.train_voices("ru")), text))
    for i, text in enumerate(texts[:16]):
        out.append(("unseen", f"unseen-ru-{i:03d}", voices.RU_UNSEEN[i % len(voices.RU_UNSEEN)], text))
    result = []
    for set_name, ident, voice, text in out:
        speed = rng.choice(voices.SPEEDS_HELD)
        pitch = rng.choice(voices.PITCHES_HELD)
        lead = rng.choice([100, 200, 300, 400, 500])
        x = audio.synthesize(voice, speed, pitch, text)
        a, b = audio.speech_bounds(x)
        result.append((ident, set_name, "ru", "ru", voice, speed, pitch, lead, round(lead / 1000 + a / 16000, 2),
                       round(lead / 1000 + b / 16000, 2), vocab.normalise(text)))
    return result


def main():
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        f.write("id\tset\tlang\tkind\tvoice\tspeed\tpitch\tlead_ms\tref_start\tref_end\ttext\n")
        f.write("# made with: eSpeak NG text-to-speech: 1.51; sox resampling to 16 kHz 16-bit mono without dither (-D)\n")
        for r in rows():
            f.write("\t".join(str(v) for v in r) + "\n")


if __name__ == "__main__":
    main()
