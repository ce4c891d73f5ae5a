#!/usr/bin/python3
"""Writes the golden values the audio tests compare against.

tests/data/audio/butter_hp80.json: scipy's second-order Butterworth high-pass
  at 80 Hz / 16 kHz (b, a) and lfilter's output for the probe signal below.
tests/data/audio/resample_48k_16k.json: scipy.signal.resample_poly(x, 1, 3)
  of the 48 kHz probe below (mean of its two channels).

Both probes are closed-form, so the C++ tests rebuild the inputs themselves.
Run with Debian's interpreter: /usr/bin/python3 tools/make_audio_golden.py
"""
import json
import os

import numpy as np
from scipy import signal

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "audio")


def hp_probe(n=1600, sr=16000):
    i = np.arange(n, dtype=np.float64)
    x = 0.5 * np.sin(2 * np.pi * 50 * i / sr) + 0.3 * np.sin(2 * np.pi * 1000 * i / sr)
    x[0] += 0.25  # a step at the start exercises the zero initial state
    return x.astype(np.float32)


def resample_probe(n=4800, sr=48000):
    i = np.arange(n, dtype=np.float64)
    left = 0.4 * np.sin(2 * np.pi * 440 * i / sr) + 0.2 * np.sin(2 * np.pi * 3000 * i / sr)
    right = 0.3 * np.sin(2 * np.pi * 1000 * i / sr)
    return np.stack([left, right], axis=1).astype(np.float32)


def main():
    os.makedirs(OUT, exist_ok=True)
    b, a = signal.butter(2, 80 / (16000 / 2), btype="high")
    y = signal.lfilter(b, a, hp_probe().astype(np.float64)).astype(np.float32)
    with open(os.path.join(OUT, "butter_hp80.json"), "w") as f:
        json.dump({"b": b.tolist(), "a": a.tolist(), "y": [float(v) for v in y]}, f)

    mono = resample_probe().astype(np.float64).mean(axis=1)
    r = signal.resample_poly(mono, 1, 3)
    with open(os.path.join(OUT, "resample_48k_16k.json"), "w") as f:
        json.dump({"y": [round(float(v), 7) for v in r]}, f)


if __name__ == "__main__":
    main()
