"""Training clips assembled on the fly from the corpus utterances, and their targets."""
import glob
import json
import os

import numpy as np
import torch
from scipy.signal import butter, lfilter

import audio

SR = audio.SAMPLE_RATE


class Corpus:
    def __init__(self, folder):
        self.audio = []
        self.meta = []
        for path in sorted(glob.glob(os.path.join(folder, "shard_*.npz"))):
            d = np.load(path)
            a, off = d["audio"], d["offsets"]
            for i, m in enumerate(json.loads(str(d["meta"]))):
                self.audio.append(a[off[i]: off[i + 1]])
                self.meta.append(m)
        self.by_lang = {"en": [i for i, m in enumerate(self.meta) if m["lang"] == "en"],
                        "ru": [i for i, m in enumerate(self.meta) if m["lang"] == "ru"]}

    def __len__(self):
        return len(self.meta)


def alphabet(texts):
    chars = sorted(set("".join(texts)) | {" "})
    return chars


# The application's own prompts (initial prompts of the "ru", "en" and mixed
# modes); the model sees them after <|startofprev|> as the engine sends them.
APP_PROMPTS = [
    "Транскрипция устной речи на русском языке. Точки, запятые, заглавные буквы. Термины: Python, Docker, "
    "pytest, GitHub, JavaScript, Kubernetes, API, REST, JSON, pipeline, commit.",
    "Transcription of spoken English. Proper punctuation, commas, capitalization. Terms: Python, Docker, pytest, "
    "GitHub, JavaScript.",
    "Python, Docker, pytest, GitHub, pipeline.",
]
VOCABULARY_TERMS = ["Python", "Docker", "pytest", "GitHub", "JavaScript", "Kubernetes", "API", "REST", "JSON",
                    "pipeline", "commit", "pull request", "merge", "deploy", "SQL", "React"]

# What the application does to dictated audio before recognition: an 80 Hz
# second-order Butterworth high-pass, then pre-emphasis 0.97.
_HIGH_PASS = butter(2, 80.0, btype="highpass", fs=SR)


def dictation_conditioning(y):
    y = lfilter(_HIGH_PASS[0], _HIGH_PASS[1], y.astype(np.float64))
    y = np.concatenate([y[:1], y[1:] - 0.97 * y[:-1]])
    return y.astype(np.float32)


def random_prompt(tok, corpus, rng, previous_share=0.4):
    """<|startofprev|> and a prompt as the engine builds it: one of the
    application's prompts, custom-vocabulary terms, or (with probability
    `previous_share`) earlier dictated text."""
    r = rng.random()
    if r < (1.0 - previous_share) * 2 / 3:
        text = APP_PROMPTS[rng.integers(len(APP_PROMPTS))]
    elif r < 1.0 - previous_share:
        k = int(rng.integers(2, 7))
        terms = [VOCABULARY_TERMS[j] for j in rng.choice(len(VOCABULARY_TERMS), k, replace=False)]
        text = ", ".join(terms)
        if rng.random() < 0.5:
            text = f"Термины: {text}."
    else:
        n = int(rng.integers(1, 4))
        text = " ".join(corpus.meta[int(rng.integers(len(corpus)))]["text"] for _ in range(n))
    return [tok.sot_prev] + tok.encode(" " + text)[-223:]


def speed_perturb(x, factor):
    """Plays `x` `factor` times faster (tempo and pitch together) by linear
    resampling; factors near 1 fill the gaps between the corpus's speeds and pitches."""
    n = max(1, int(round(len(x) / factor)))
    return np.interp(np.arange(n) * factor, np.arange(len(x)), x).astype(np.float32)


def make_clip(corpus, rng, max_seconds, lead_max=1.0, pair_prob=0.3, silence_prob=0.06, condition_prob=0.0,
              perturb_prob=0.0, perturb_range=0.1):
    """-> (float32 samples, lang or None, [(start s, end s, text)]). With
    probability `condition_prob` the clip goes through the dictation conditioning;
    with probability `perturb_prob` each utterance is sped up or slowed down by
    up to `perturb_range`."""
    max_len = int(max_seconds * SR)
    if rng.random() < silence_prob:
        n = int(rng.uniform(0.5, max_seconds) * SR)
        level = rng.choice([0.0, 1e-4, 1e-3, 3e-3])
        y = (rng.standard_normal(n) * level).astype(np.float32)
        if rng.random() < condition_prob:
            y = dictation_conditioning(y)
        return y, None, []
    lang = "en" if rng.random() < 0.5 else "ru"
    pool = corpus.by_lang[lang]
    parts = []
    pos = int(rng.uniform(0.0, lead_max) * SR)
    parts.append(np.zeros(pos, np.float32))
    segments = []
    n_utts = 2 if rng.random() < pair_prob else 1
    for k in range(n_utts):
        i = pool[rng.integers(len(pool))]
        x = corpus.audio[i].astype(np.float32) / 32768.0
        if perturb_prob and rng.random() < perturb_prob:
            x = speed_perturb(x, rng.uniform(1.0 - perturb_range, 1.0 + perturb_range))
        gap = int(rng.uniform(0.2, 0.8) * SR) if k else 0
        if pos + gap + len(x) + int(0.05 * SR) > max_len:
            if k == 0:
                pos = 0
                parts = []
                if len(x) > max_len - int(0.05 * SR):
                    continue
            else:
                break
        parts.append(np.zeros(gap, np.float32))
        pos += gap
        segments.append((pos / SR, (pos + len(x)) / SR, corpus.meta[i]["text"]))
        parts.append(x)
        pos += len(x)
    if not segments:
        return make_clip(corpus, rng, max_seconds, lead_max, pair_prob, silence_prob, condition_prob,
                         perturb_prob, perturb_range)
    tail = min(int(rng.uniform(0.05, 0.5) * SR), max(0, max_len - pos))
    parts.append(np.zeros(tail, np.float32))
    y = np.concatenate(parts)
    y = y / max(1e-6, np.abs(y).max()) * rng.uniform(0.05, 0.95)
    level = rng.choice([0.0, 1e-4, 3e-4, 1e-3, 3e-3])
    if level:
        y = y + (rng.standard_normal(len(y)) * level).astype(np.float32)
    if rng.random() < condition_prob:
        y = dictation_conditioning(y)
        y = y / max(1e-6, np.abs(y).max()) * rng.uniform(0.05, 0.95)
    return np.clip(y, -1, 1).astype(np.float32), lang, segments


def mel_batch(clips, frames=None, n_mels=80, rng=None, zero_tail_prob=0.0):
    """Pads each clip with zeros to `frames` * HOP samples (or the longest clip,
    rounded up to an even frame count) -> [B, n_mels, frames]. With probability
    `zero_tail_prob` a clip's frames after its audio are set to 0 instead, as the
    engine's transcription loop pads a window."""
    if frames is None:
        longest = max(len(c) for c in clips)
        frames = -(-longest // audio.HOP)
        frames += frames % 2
    n = frames * audio.HOP
    batch = torch.zeros(len(clips), n, dtype=torch.float32)
    for i, c in enumerate(clips):
        c = c[:n]
        batch[i, : len(c)] = torch.from_numpy(c)
    mel = audio.log_mel_torch(batch, n_mels)
    if zero_tail_prob > 0:
        for i, c in enumerate(clips):
            if rng.random() < zero_tail_prob:
                mel[i, :, len(c) // audio.HOP:] = 0.0
    return mel


def decoder_sequence(tok, lang, segments, timestamps, rng, prompt=None, with_spans=False):
    """-> (tokens, loss mask over next-token targets). Silence clips: either
    <|startoftranscript|> <|nospeech|> or a forced prompt followed by <|endoftext|>.
    `prompt` (from random_prompt) goes first and is never a target. With
    `with_spans`, also the spoken span (start s, end s) of every text token, or
    None, one per token."""
    seq, mask = _decoder_sequence(tok, lang, segments, timestamps, rng)
    spans = _token_spans(tok, seq, segments)
    if prompt:
        seq = list(prompt) + seq
        mask = [0] * len(prompt) + mask
        spans = [None] * len(prompt) + spans
    return (seq, mask, spans) if with_spans else (seq, mask)


def _token_spans(tok, seq, segments):
    """Each segment's text tokens get a share of the segment's time in
    proportion to the characters they end on, so the share follows the speech
    at an even speaking rate."""
    spans = [None] * len(seq)
    i = 0
    for s, e, text in segments:
        ids = tok.encode(" " + text)
        while i + len(ids) <= len(seq) and seq[i: i + len(ids)] != ids:
            i += 1
        if i + len(ids) > len(seq):
            break
        total = max(1, len(tok.decode(ids).strip()))
        before = 0
        for k in range(len(ids)):
            upto = len(tok.decode(ids[: k + 1]).lstrip())
            spans[i + k] = (s + (e - s) * before / total, s + (e - s) * max(upto, before) / total)
            before = max(upto, before)
        i += len(ids)
    return spans

def _decoder_sequence(tok, lang, segments, timestamps, rng):
    if lang is None:
        if rng.random() < 0.5:
            seq = [tok.sot, tok.no_speech, tok.eot]
            return seq, [1, 1]
        forced = tok.lang_token("en" if rng.random() < 0.5 else "ru")
        seq = [tok.sot, forced, tok.transcribe] + ([] if timestamps else [tok.no_timestamps]) + [tok.eot]
        mask = [0] * (len(seq) - 1)
        mask[-1] = 1
        return seq, mask
    seq = [tok.sot, tok.lang_token(lang), tok.transcribe]
    mask = [1, 1]  # language after sot, transcribe after language
    if not timestamps:
        seq.append(tok.no_timestamps)
        mask.append(0)
        for k, (_, _, text) in enumerate(segments):
            # Every segment's text starts with a space, as the engine's
            # callers join segments without a separator.
            ids = tok.encode(" " + text)
            seq += ids
    else:
        for k, (s, e, text) in enumerate(segments):
            seq.append(tok.timestamp_token(s))
            seq += tok.encode(" " + text)
            seq.append(tok.timestamp_token(e))
    seq.append(tok.eot)
    mask += [1] * (len(seq) - len(mask) - 1)
    return seq, mask
