"""The stand-in networks: a small x-vector speaker embedder and a powerset segmentation net."""
import math

import numpy as np
import torch
import torch.nn as nn


class Context(nn.Module):
    """A TDNN layer as one matrix product: frames t-d*(k//2) .. t+d*(k//2) stacked, every `stride` frames."""

    def __init__(self, cin, cout, k, d=1, stride=1):
        super().__init__()
        self.k, self.d, self.stride = k, d, stride
        self.lin = nn.Linear(cin * k, cout)

    def forward(self, x):  # [B, T, C]
        r = self.d * (self.k // 2)
        if r:
            # Edge frames repeat: a clip's first and last frames stand for what lies beyond.
            x = torch.cat([x[:, :1].expand(-1, r, -1), x, x[:, -1:].expand(-1, r, -1)], dim=1)
        t = x.shape[1] - 2 * r
        parts = [x[:, i * self.d: i * self.d + t: self.stride] for i in range(self.k)]
        return self.lin(torch.cat(parts, dim=2))


class XVector(nn.Module):
    """Filter-bank frames [B, T, 80] -> unnormalised embedding [B, dim]."""

    def __init__(self, dim=256, width=256, n_in=80):
        super().__init__()
        spec = [(n_in, width, 5, 1, 2), (width, width, 3, 2, 1), (width, width, 3, 3, 1),
                (width, width, 1, 1, 1), (width, 3 * width, 1, 1, 1)]
        self.layers = nn.ModuleList([Context(cin, cout, k, d, s) for cin, cout, k, d, s in spec])
        self.norms = nn.ModuleList([nn.LayerNorm(cout) for _, cout, _, _, _ in spec])
        self.head = nn.Linear(6 * width, dim)

    def frames(self, feats):
        h = feats
        for lay, norm in zip(self.layers, self.norms):
            h = norm(torch.relu(lay(h)))
        return h  # [B, T', C]

    @staticmethod
    def pooled(h, mask=None):
        if mask is None:
            mean = h.mean(dim=1)
            var = ((h - mean.unsqueeze(1)) ** 2).mean(dim=1)
        else:
            m = mask.unsqueeze(2)
            n = m.sum(dim=1).clamp(min=1.0)
            mean = (h * m).sum(dim=1) / n
            var = (((h - mean.unsqueeze(1)) ** 2) * m).sum(dim=1) / n
        return torch.cat([mean, torch.sqrt(var + 1e-5)], dim=1)

    def forward(self, feats):
        return self.head(self.pooled(self.frames(feats)))


class TitaNetLite(nn.Module):
    """NeMo-style features audio_signal [B, 80, T_pad] + length [B] -> (logits, embs [B, 192])."""

    def __init__(self, dim=192, width=192, n_classes=1):
        super().__init__()
        self.body = XVector(dim=dim, width=width)
        self.classes = nn.Linear(dim, n_classes, bias=False)

    def forward(self, audio_signal, length):
        h = self.body.frames(audio_signal.transpose(1, 2))
        # The first layer keeps every second frame: frame j stands for input frame 2j.
        t = h.shape[1]
        mask = ((2 * torch.arange(t)).unsqueeze(0) < length.unsqueeze(1)).to(h.dtype)
        embs = self.body.head(self.body.pooled(h, mask))
        return self.classes(embs), embs


class AAMSoftmax(nn.Module):
    def __init__(self, dim, n_classes, margin=0.2, scale=30.0):
        super().__init__()
        self.w = nn.Parameter(torch.randn(n_classes, dim) * 0.01)
        self.m, self.s = margin, scale

    def forward(self, emb, labels, margin=None):
        m = self.m if margin is None else margin
        cos = nn.functional.normalize(emb) @ nn.functional.normalize(self.w).t()
        cos = cos.clamp(-1 + 1e-7, 1 - 1e-7)
        target = torch.cos(torch.acos(cos) + m)
        onehot = nn.functional.one_hot(labels, cos.shape[1]).bool()
        logits = self.s * torch.where(onehot, target, cos)
        return nn.functional.cross_entropy(logits, labels), (cos.argmax(1) == labels).float().mean()


# Segmentation: 10 s at 16 kHz, DFT frames of 1024 every 270 samples -> 589 frames.
SEG_SAMPLES = 160000
SEG_NFFT = 1024
SEG_HOP = 270
SEG_FRAMES = (SEG_SAMPLES - SEG_NFFT) // SEG_HOP + 1
SEG_MELS = 40
# itertools order: none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}
POWERSET = [(), (0,), (1,), (2,), (0, 1), (0, 2), (1, 2)]


def htk_mel_matrix(n_mels=SEG_MELS, n_fft=SEG_NFFT, sr=16000, low=50.0, high=7800.0):
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)  # noqa: E731
    inv = lambda m: 700.0 * (10 ** (m / 2595.0) - 1.0)  # noqa: E731
    edges = inv(np.linspace(mel(low), mel(high), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    w = np.zeros((n_mels, len(freqs)))
    for i in range(n_mels):
        lo, c, hi = edges[i:i + 3]
        w[i] = np.maximum(0, np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c)))
    return w.astype(np.float32)


class Residual(nn.Module):
    """Dilated context layer with a residual path and layer norm, over [B, T, D]."""

    def __init__(self, d, dilation):
        super().__init__()
        self.ctx = Context(d, d, 3, dilation)
        self.norm = nn.LayerNorm(d)

    def forward(self, x):
        return self.norm(x + torch.relu(self.ctx(x)))


class SegmentationNet(nn.Module):
    """Waveform [B, 1, 160000] -> log-probabilities of the 7 powerset classes [B, 589, 7]."""

    def __init__(self, hidden=128):
        super().__init__()
        n_bins = SEG_NFFT // 2 + 1
        t = np.arange(SEG_NFFT)
        win = 0.5 - 0.5 * np.cos(2 * np.pi * t / SEG_NFFT)
        k = np.arange(n_bins)[:, None]
        re = np.cos(2 * np.pi * k * t[None, :] / SEG_NFFT) * win
        im = -np.sin(2 * np.pi * k * t[None, :] / SEG_NFFT) * win
        self.dft = nn.Conv1d(1, 2 * n_bins, SEG_NFFT, stride=SEG_HOP, bias=False)
        self.dft.weight.data = torch.tensor(np.concatenate([re, im])[:, None, :], dtype=torch.float32)
        self.dft.weight.requires_grad_(False)
        self.register_buffer("mel", torch.tensor(htk_mel_matrix().T))
        self.n_bins = n_bins
        self.local = Context(SEG_MELS, hidden, 5)
        self.down = Context(hidden, hidden, 3, stride=3)
        self.blocks = nn.ModuleList([Residual(hidden, d) for d in (1, 2, 4, 8, 16, 32, 1, 4, 16)])
        self.out = nn.Sequential(nn.Linear(2 * hidden, hidden), nn.ReLU(), nn.Linear(hidden, len(POWERSET)))

    def features(self, wave):
        z = self.dft(wave)
        power = z[:, : self.n_bins] ** 2 + z[:, self.n_bins:] ** 2
        return self.normalised(power.transpose(1, 2))

    def normalised(self, power):  # [B, F, bins]
        logmel = torch.log(power @ self.mel + 1e-6)
        # Per-window normalisation: the gain of the take does not matter.
        return logmel - logmel.mean(dim=(1, 2), keepdim=True)

    def head(self, feats):  # [B, F, mels]
        return self.tail(*self.trunk(feats, len(self.blocks)), len(self.blocks))

    def trunk(self, feats, upto):
        """Full-rate features h [B, F, D] and the context stack after its first `upto` blocks."""
        h = torch.relu(self.local(feats))
        g = torch.relu(self.down(h))
        for blk in self.blocks[:upto]:
            g = blk(g)
        return h, g

    def tail(self, h, g, start):
        """The context blocks from `start` on and the output layers."""
        for blk in self.blocks[start:]:
            g = blk(g)
        g = g.repeat_interleave(3, dim=1)[:, : h.shape[1]]
        return torch.log_softmax(self.out(torch.cat([h, g], dim=2)), dim=-1)

    def forward(self, wave):
        return self.head(self.features(wave))


class RandomFeatureEmbedder(nn.Module):
    """Filter-bank frames [B, T, 80] -> embedding [B, dim]: fixed random ReLU features of
    5-frame context, mean and standard deviation over time, then a trained two-layer head.
    Cheap to train: the pooled statistics are computed once, only the head learns."""

    def __init__(self, dim=256, features=512, hidden=384, seed=7):
        super().__init__()
        g = torch.Generator().manual_seed(seed)
        self.context = Context(80, features, 5)
        self.context.lin.weight.data = torch.randn(features, 400, generator=g) / math.sqrt(400)
        self.context.lin.bias.data = torch.randn(features, generator=g) * 0.5
        for p in self.context.parameters():
            p.requires_grad_(False)
        self.head = nn.Sequential(nn.Linear(2 * features, hidden), nn.ReLU(), nn.LayerNorm(hidden),
                                  nn.Linear(hidden, dim))

    def frames(self, feats):
        return torch.relu(self.context(feats))

    @staticmethod
    def pooled_stats(h):
        return XVector.pooled(h)

    def stats(self, feats):
        return XVector.pooled(self.frames(feats))

    def forward(self, feats):
        return self.head(self.stats(feats))
