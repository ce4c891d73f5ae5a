"""espeak-ng synthesis, speech boundaries and Whisper's log-mel front end (numpy and torch)."""
import functools
import subprocess

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160


def espeak_command(voice, speed, pitch, text, amplitude=100):
    """The exact command line (argv) that makes a 16 kHz mono 16-bit clip on stdout."""
    return (["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-a", str(amplitude),
             "--stdout", text],
            ["sox", "-D", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16",
             "-c", "1", "-"])


def synthesize(voice, speed, pitch, text, amplitude=100):
    """int16 samples at 16 kHz."""
    espeak, sox = espeak_command(voice, speed, pitch, text, amplitude)
    p1 = subprocess.Popen(espeak, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = subprocess.run(sox, stdin=p1.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True).stdout
    p1.stdout.close()
    p1.wait()
    return np.frombuffer(out, dtype=np.int16).copy()


def speech_bounds(x, threshold_db=-40.0, frame=160):
    """(first, last+1) sample of speech: 10 ms frames whose RMS is within
    threshold_db of the loudest frame."""
    x = x.astype(np.float32)
    n = len(x) // frame
    if n == 0:
        return 0, 0
    rms = np.sqrt(np.mean(x[: n * frame].reshape(n, frame) ** 2, axis=1) + 1e-9)
    loud = np.nonzero(20 * np.log10(rms / rms.max()) > threshold_db)[0]
    if len(loud) == 0:
        return 0, 0
    return int(loud[0] * frame), int((loud[-1] + 1) * frame)


def _hz_to_mel(f):
    f = np.asanyarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def _mel_to_hz(m):
    m = np.asanyarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


@functools.lru_cache(maxsize=4)
def mel_filters(n_mels=80, n_fft=N_FFT, sr=SAMPLE_RATE):
    """Slaney-normalised mel bank [n_mels, n_fft // 2 + 1] (librosa's default)."""
    fftfreqs = np.fft.rfftfreq(n=n_fft, d=1.0 / sr)
    mel_f = _mel_to_hz(np.linspace(_hz_to_mel(0.0), _hz_to_mel(sr / 2.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = np.subtract.outer(mel_f, fftfreqs)
    weights = np.zeros((n_mels, len(fftfreqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2: n_mels + 2] - mel_f[:n_mels])
    weights *= enorm[:, None]
    return weights.astype(np.float32)


def log_mel_numpy(samples, n_mels=80):
    """float samples in [-1, 1] -> [n_mels, len // HOP] (samples already padded to the window)."""
    x = np.asarray(samples, dtype=np.float64)
    pad = N_FFT // 2
    xp = np.pad(x, pad, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    n_frames = 1 + (len(xp) - N_FFT) // HOP
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(n_frames)[:, None]
    spec = np.fft.rfft(xp[idx] * window, axis=1)
    power = (np.abs(spec) ** 2)[:-1].T
    mel = mel_filters(n_mels).astype(np.float64) @ power
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return ((log_spec + 4.0) / 4.0).astype(np.float32)


def log_mel_torch(batch, n_mels=80):
    """torch float [B, T] (T a multiple of HOP) -> [B, n_mels, T // HOP], per-clip clamp."""
    import torch
    window = torch.hann_window(N_FFT, periodic=True, dtype=batch.dtype)
    stft = torch.stft(batch, N_FFT, HOP, window=window, center=True, pad_mode="reflect",
                      return_complex=True)
    power = stft[..., :-1].abs() ** 2
    filt = torch.from_numpy(mel_filters(n_mels)).to(batch.dtype)
    mel = filt @ power
    log_spec = torch.clamp(mel, min=1e-10).log10()
    mx = log_spec.amax(dim=(1, 2), keepdim=True)
    log_spec = torch.maximum(log_spec, mx - 8.0)
    return (log_spec + 4.0) / 4.0
