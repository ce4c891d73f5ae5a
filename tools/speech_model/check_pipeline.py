"""Checks the data pipeline before training.

usage: check_pipeline.py CORPUS_DIR TOKENIZER_STATE.json [CHUNK_SECONDS]

- torch log-mel (training) equals the numpy reference (the engine's recipe);
- every utterance's CTC label fits the encoder frames after the stride-2 conv
  (50 frames per second), repeats included;
- the tokenizer round-trips every corpus text and the special-token layout is
  Whisper's (timestamps right after <|notimestamps|>);
- clip assembly keeps every clip inside the window and segment times inside the clip.
"""
import json
import sys

import numpy as np
import torch

import audio
import data
from tokenizer import Tokenizer


def main(corpus_dir, tok_path, chunk=5):
    corpus = data.Corpus(corpus_dir)
    with open(tok_path) as f:
        tok = Tokenizer.from_json(json.load(f))
    rng = np.random.default_rng(0)
    clip, _, _ = data.make_clip(corpus, rng, chunk - 0.2)
    padded = np.zeros(chunk * audio.SAMPLE_RATE, np.float32)
    padded[: len(clip)] = clip
    diff = np.abs(audio.log_mel_numpy(padded) - data.mel_batch([clip], frames=chunk * 100)[0].numpy()).max()
    print(f"mel torch vs numpy: max |diff| {diff:.2e}")
    assert diff < 1e-4

    worst = 0.0
    for x, m in zip(corpus.audio, corpus.meta):
        frames = len(x) / audio.SAMPLE_RATE * 50
        text = m["text"]
        need = len(text) + sum(a == b for a, b in zip(text, text[1:]))
        worst = max(worst, need / frames)
        assert tok.decode(tok.encode(text)) == text, text
    print(f"CTC: largest label/frames ratio {worst:.2f} (must stay below 1)")
    assert worst < 1.0

    assert tok.timestamp_begin == tok.no_timestamps + 1
    assert tok.vocab[tok.eot] == "<|endoftext|>" and tok.vocab[tok.sot] == "<|startoftranscript|>"
    assert tok.vocab[-1] == f"<|{chunk:.2f}|>", tok.vocab[-1]

    for _ in range(500):
        y, lang, segs = data.make_clip(corpus, rng, chunk - 0.2)
        assert len(y) <= chunk * audio.SAMPLE_RATE
        for s, e, _ in segs:
            assert 0 <= s < e <= len(y) / audio.SAMPLE_RATE + 1e-6
        seq, mask = data.decoder_sequence(tok, lang, segs, bool(rng.integers(2)), rng)
        assert len(mask) == len(seq) - 1
    print(f"corpus: {len(corpus)} utterances; pipeline checks passed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 5)
