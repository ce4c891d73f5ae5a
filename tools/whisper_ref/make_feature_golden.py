#!/usr/bin/python3
"""Writes the log-mel golden files used by the Whisper feature tests.

An independent numpy (float64) implementation of Whisper's front end: centred
reflect-padded STFT (n_fft 400, hop 160, periodic Hann), power spectrum with
the last frame dropped, Slaney mel filter bank, log10 clamped at 1e-10 and at
max - 8, then (x + 4) / 4.

The test signal is defined by formula so that the C++ test can rebuild it:
  x[n] = 0.3 sin(2 pi 440 n / sr) + 0.1 sin(2 pi (200 + 900 n / N) n / sr)
         + 0.05 (lcg(n) / 2^32 - 0.5)
with lcg(0) = 12345, lcg(n + 1) = (1664525 lcg(n) + 1013904223) mod 2^32,
N = 24000 samples (1.5 s at 16 kHz), followed by 8000 zero samples of padding.

Usage: /usr/bin/python3 tools/whisper_ref/make_feature_golden.py tests/data/whisper
"""
import os
import sys

import numpy as np

SR = 16000
N_FFT = 400
HOP = 160
N = 24000
PADDING = 8000


def test_signal():
    n = np.arange(N, dtype=np.float64)
    lcg = np.empty(N, dtype=np.float64)
    state = 12345
    for i in range(N):
        lcg[i] = state
        state = (1664525 * state + 1013904223) % (1 << 32)
    x = (0.3 * np.sin(2 * np.pi * 440 * n / SR)
         + 0.1 * np.sin(2 * np.pi * (200 + 900 * n / N) * n / SR)
         + 0.05 * (lcg / float(1 << 32) - 0.5))
    return x.astype(np.float32)


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters(n_mels):
    fftfreqs = np.linspace(0, SR / 2, 1 + N_FFT // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fftfreqs[None, :]
    weights = np.zeros((n_mels, len(fftfreqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels])
    return weights * enorm[:, None]


def log_mel(audio, n_mels):
    audio = np.concatenate([audio.astype(np.float64), np.zeros(PADDING)])
    padded = np.pad(audio, N_FFT // 2, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    frames = 1 + (len(padded) - N_FFT) // HOP
    stft = np.stack([np.fft.rfft(padded[t * HOP:t * HOP + N_FFT] * window) for t in range(frames)], axis=1)
    power = np.abs(stft[:, :-1]) ** 2
    mel = mel_filters(n_mels) @ power
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return ((log_spec + 4.0) / 4.0).astype(np.float32)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "tests/data/whisper"
    os.makedirs(out_dir, exist_ok=True)
    x = test_signal()
    for n_mels in (80, 128):
        mel = log_mel(x, n_mels)
        np.save(os.path.join(out_dir, f"mel_golden_{n_mels}.npy"), mel)
        print(n_mels, mel.shape, float(mel.min()), float(mel.max()))


if __name__ == "__main__":
    main()
