"""numpy replicas of the application's speaker-embedding front ends.

The stand-ins train on exactly these features; tests pin the C++ front ends to
golden values made here, so training and inference cannot drift apart.
"""
import functools

import numpy as np

FLOAT_MIN = 1.1754944e-38


def _triangles(edges, n_bins=257, guard=True):
    freqs = 8000.0 * np.arange(n_bins) / 256.0
    w = np.zeros((len(edges) - 2, n_bins))
    for i in range(len(edges) - 2):
        lo, c, hi = edges[i], edges[i + 1], edges[i + 2]
        d1 = c - lo
        d2 = hi - c
        if guard:
            d1, d2 = max(d1, 1e-12), max(d2, 1e-12)
        w[i] = np.maximum(0.0, np.minimum((freqs - lo) / d1, (hi - freqs) / d2))
    return w


@functools.lru_cache(maxsize=None)
def kaldi_mel_weights(n_mels=80, low=20.0, high=8000.0):
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)  # noqa: E731
    inv = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)  # noqa: E731
    edges = inv(np.linspace(mel(low), mel(high), n_mels + 2))
    return _triangles(edges)


def kaldi_fbank(audio, apply_cmn=True):
    """audio: float samples in [-1, 1] at 16 kHz -> frames x 80 float32."""
    x = np.asarray(audio, dtype=np.float32).reshape(-1).astype(np.float64) * 32768.0
    if len(x) < 400:
        return np.zeros((0, 80), dtype=np.float32)
    n = 1 + (len(x) - 400) // 160
    idx = np.arange(400)[None, :] + 160 * np.arange(n)[:, None]
    fr = x[idx]
    fr = fr - fr.mean(axis=1, keepdims=True)
    pre = np.concatenate([fr[:, :1] * (1 - 0.97), fr[:, 1:] - 0.97 * fr[:, :-1]], axis=1)
    win = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(400) / 399)
    spec = np.abs(np.fft.rfft(pre * win, n=512, axis=1)) ** 2
    e = spec @ kaldi_mel_weights().T
    f = np.log(np.maximum(e, FLOAT_MIN))
    if apply_cmn:
        f = f - f.mean(axis=0, keepdims=True)
    return f.astype(np.float32)


def _slaney_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000.0, 3.0 * f / 200.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0))


def _slaney_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15.0, 200.0 * m / 3.0, 1000.0 * np.exp((m - 15.0) * np.log(6.4) / 27.0))


@functools.lru_cache(maxsize=None)
def slaney_weights(n_mels=80):
    edges = _slaney_hz(np.linspace(_slaney_mel(0.0), _slaney_mel(8000.0), n_mels + 2))
    w = _triangles(edges, guard=False)
    return w * (2.0 / (edges[2:] - edges[:-2]))[:, None]


def nemo_titanet_features(audio):
    """-> (1 x 80 x T_padded float32, T)."""
    x = np.asarray(audio, dtype=np.float32).reshape(-1).astype(np.float64)
    if len(x) < 400:
        return np.zeros((1, 80, 16), dtype=np.float32), 0
    y = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    y = np.pad(y, 256, mode="reflect")
    n = 1 + (len(y) - 512) // 160
    idx = np.arange(512)[None, :] + 160 * np.arange(n)[:, None]
    win = np.zeros(512)
    win[56:456] = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    spec = np.abs(np.fft.rfft(y[idx] * win, n=512, axis=1)) ** 2
    f = np.log(spec @ slaney_weights().T + 2.0 ** -24)
    std = f.std(axis=0, ddof=1) if n > 1 else np.zeros(80)
    f = (f - f.mean(axis=0)) / (np.nan_to_num(std) + 1e-5)
    pad = (-n) % 16
    f = np.concatenate([f, np.zeros((pad, 80))], axis=0)
    return f.T[None].astype(np.float32), n
