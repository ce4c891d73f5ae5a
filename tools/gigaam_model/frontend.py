"""GigaAM log-mel front ends in numpy: the reference the C++ front end is pinned to.

v3: 16 kHz, no centring, 320-point periodic Hann window and FFT, hop 160, power spectrum,
64 HTK mel bins over 0-8000 Hz without normalisation, ln(clamp(x, 1e-9, 1e9)); the window and
the filter bank are rounded to bfloat16 as the v3 models compute them. T = (N - 320) // 160 + 1.
v2: 400-point window and FFT, reflect padding of 200 on both sides, no rounding. T = N // 160 + 1.
"""
import numpy as np

SAMPLE_RATE = 16000
HOP = 160
N_MELS = 64
CONFIGS = {
    "v3": {"n_fft": 320, "center": False, "bf16": True},
    "v2": {"n_fft": 400, "center": True, "bf16": False},
}


def bfloat16_round(x):
    """float32 -> nearest bfloat16 value (ties to even), kept as float32."""
    a = np.ascontiguousarray(x, dtype=np.float32)
    bits = a.view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32).reshape(a.shape)


def window(version):
    n = CONFIGS[version]["n_fft"]
    w = (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)).astype(np.float32)
    return bfloat16_round(w) if CONFIGS[version]["bf16"] else w


def _hz_to_mel(f):
    return 2595.0 * np.log10(1.0 + f / 700.0)


def _mel_to_hz(m):
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


def mel_bank(version):
    """[n_fft // 2 + 1, 64] triangular HTK filters, 0 .. 8000 Hz, no normalisation."""
    n_fft = CONFIGS[version]["n_fft"]
    n_freqs = n_fft // 2 + 1
    freqs = np.linspace(0.0, SAMPLE_RATE // 2, n_freqs)
    m_pts = np.linspace(_hz_to_mel(0.0), _hz_to_mel(SAMPLE_RATE / 2.0), N_MELS + 2)
    f_pts = _mel_to_hz(m_pts)
    f_diff = f_pts[1:] - f_pts[:-1]
    slopes = f_pts[None, :] - freqs[:, None]
    down = -slopes[:, :-2] / f_diff[:-1]
    up = slopes[:, 2:] / f_diff[1:]
    fb = np.maximum(0.0, np.minimum(down, up)).astype(np.float32)
    return bfloat16_round(fb) if CONFIGS[version]["bf16"] else fb


def frame_count(n_samples, version):
    cfg = CONFIGS[version]
    if n_samples < cfg["n_fft"]:
        return 0
    if cfg["center"]:
        return n_samples // HOP + 1
    return (n_samples - cfg["n_fft"]) // HOP + 1


def log_mel(samples, version="v3"):
    """float samples in [-1, 1] -> float32 [64, T]."""
    cfg = CONFIGS[version]
    n_fft = cfg["n_fft"]
    x = np.asarray(samples, dtype=np.float32).astype(np.float64)
    t = frame_count(len(x), version)
    if t == 0:
        return np.zeros((N_MELS, 0), np.float32)
    if cfg["center"]:
        x = np.pad(x, n_fft // 2, mode="reflect")
    idx = np.arange(n_fft)[None, :] + HOP * np.arange(t)[:, None]
    spec = np.fft.rfft(x[idx] * window(version).astype(np.float64), axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    mel = power @ mel_bank(version).astype(np.float64)
    return np.ascontiguousarray(np.log(np.clip(mel, 1e-9, 1e9)).T.astype(np.float32))
