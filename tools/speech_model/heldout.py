"""The held-out set: sentences never used in training, spoken by training voices
at held-out speeds and pitches ("seen"), and by voices never heard ("unseen").

Each item is one espeak-ng command (see audio.espeak_command) resampled to
16 kHz by sox, preceded by `lead_ms` of digital silence. ref_start/ref_end
(seconds, lead included) bound the speech (10 ms frames within 40 dB of the
loudest).

usage: heldout.py OUT.tsv   writes the table (synthesises each item once).
"""
import random
import subprocess
import sys

import numpy as np

import audio
import sentences
import voices

COLUMNS = ["id", "set", "lang", "kind", "voice", "speed", "pitch", "lead_ms", "ref_start", "ref_end", "text"]


def items(seed=99):
    rng = random.Random(seed)
    # Every drawn sentence takes its voice, speed, pitch and lead (and its place
    # in the numbering), held out or not, so that taking a template out of the
    # held-out set leaves every other item as it was.
    held = sentences.drawn_held_out_texts()
    out = []
    for kind in ("en", "ru", "mixed"):
        lang = "en" if kind == "en" else "ru"
        for text in held[kind]:
            out.append({"set": "seen", "lang": lang, "kind": kind, "text": text,
                        "voice": rng.choice(voices.train_voices(lang)),
                        "speed": rng.choice(voices.SPEEDS_HELD), "pitch": rng.choice(voices.PITCHES_HELD),
                        "lead_ms": rng.choice([0, 200, 400, 600, 900])})
    for kind in ("en", "ru"):
        lang = kind
        unseen = voices.EN_UNSEEN if lang == "en" else voices.RU_UNSEEN
        for text in held[kind][:12]:
            out.append({"set": "unseen", "lang": lang, "kind": kind, "text": text,
                        "voice": rng.choice(unseen),
                        "speed": rng.choice(voices.SPEEDS_HELD + [150]),
                        "pitch": rng.choice(voices.PITCHES_HELD + [50]),
                        "lead_ms": rng.choice([0, 300, 700])})
    for i, it in enumerate(out):
        it["id"] = f"{it['set']}-{it['kind']}-{i:03d}"
    return [it for it in out if sentences.is_held_out_candidate(it["text"])]


def synthesize(item):
    x = audio.synthesize(item["voice"], item["speed"], item["pitch"], item["text"])
    lead = np.zeros(int(item["lead_ms"]) * audio.SAMPLE_RATE // 1000, dtype=np.float32)
    return np.concatenate([lead, x.astype(np.float32) / 32768.0])


def read_tsv(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            for k in ("speed", "pitch", "lead_ms"):
                r[k] = int(r[k])
            for k in ("ref_start", "ref_end"):
                r[k] = float(r[k])
            rows.append(r)
    return rows


def main(path):
    version = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True).stdout.split("  Data")[0].strip()
    rows = []
    for it in items():
        y = synthesize(it)
        a, b = audio.speech_bounds((y * 32768).astype(np.int16))
        it["ref_start"] = f"{a / audio.SAMPLE_RATE:.2f}"
        it["ref_end"] = f"{b / audio.SAMPLE_RATE:.2f}"
        rows.append(it)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\t".join(COLUMNS) + "\n")
        f.write(f"# made with: {version}; sox resampling to 16 kHz 16-bit mono without dither (-D)\n")
        for r in rows:
            f.write("\t".join(str(r[c]) for c in COLUMNS) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
