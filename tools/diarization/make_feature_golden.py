"""Golden values of the embedding front ends (numpy replicas in features.py), for the C++ test.

    python3 tools/diarization/make_feature_golden.py tests/data/diarization/features_golden.json
"""
import json
import sys

import numpy as np

import features


def signal(n):
    """A deterministic test tone: two partials and a chirp, computed in float64."""
    t = np.arange(n, dtype=np.float64)
    x = 0.3 * np.sin(2 * np.pi * 440.0 * t / 16000) + 0.2 * np.sin(2 * np.pi * 1234.5 * t / 16000 + 0.3) \
        + 0.05 * np.sin(t * t * 1e-5)
    return x.astype(np.float32)


def main():
    out = {"cases": []}
    for n in (400, 559, 560, 4000, 9600):
        x = signal(n)
        fb = features.kaldi_fbank(x)
        tf, t = features.nemo_titanet_features(x)
        out["cases"].append({"samples": n, "fbank": np.round(fb, 5).tolist(),
                             "titanet_frames": int(t), "titanet": np.round(tf[0], 5).tolist()})
    json.dump(out, open(sys.argv[1], "w"))


if __name__ == "__main__":
    main()
