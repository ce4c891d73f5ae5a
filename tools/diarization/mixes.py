"""Synthetic conversations from the pseudo-speaker pool: turns of 1-8 s, gaps and overlaps."""
import numpy as np

SR = 16000


def conversation(clips_by_spk, speakers, duration, rng, max_overlap=1.0, gap=(-1.0, 1.5),
                 noise=True, start_offset=0.0, sentences=(1, 2), pause=(0.05, 0.3), max_turn=8.0):
    """Lay turns of the given speakers on a timeline of `duration` s.

    `gap` is a (low, high) range in seconds or a function of the generator giving one gap.
    A turn is `sentences` (inclusive range) clips of one speaker with pauses of `pause` s
    between them, cut at `max_turn` s; the whole turn is one reference span, pauses included.
    At most two speakers talk at once: a turn starts no earlier than the end of the turn
    before the previous one. Returns (samples float32, [(start, end, speaker)] in seconds).
    """
    n = int(duration * SR)
    out = np.zeros(n, dtype=np.float32)
    turns = []
    t = -start_offset
    prev_end = [-1e9, -1e9]
    last = None
    gains = {s: 10 ** (rng.uniform(-6, 3) / 20) for s in speakers}
    while t < duration:
        choices = [s for s in speakers if s != last] if len(speakers) > 1 else speakers
        s = choices[rng.integers(len(choices))]
        pool = clips_by_spk[s]
        clip = pool[rng.integers(len(pool))]
        for _ in range(int(rng.integers(sentences[0], sentences[1] + 1)) - 1):
            clip = np.concatenate([clip, np.zeros(int(rng.uniform(*pause) * SR), np.float32),
                                   pool[rng.integers(len(pool))]])
        clip = clip[: int(max_turn * SR)]
        start = max(t, prev_end[0])
        a = int(round(start * SR))
        seg = clip * gains[s]
        lo, hi = max(a, 0), min(a + len(seg), n)
        if hi > lo:
            out[lo:hi] += seg[lo - a: hi - a]
            turns.append((lo / SR, hi / SR, s))
        end = start + len(clip) / SR
        prev_end = [prev_end[1], end]
        last = s
        g = gap(rng) if callable(gap) else rng.uniform(*gap)
        g = max(g, -max_overlap, -(len(clip) / SR) * 0.5)
        t = end + g
    if noise:
        snr = rng.uniform(15, 45)
        p = np.mean(out ** 2) + 1e-8
        out += rng.standard_normal(n).astype(np.float32) * np.sqrt(p / 10 ** (snr / 10))
    return out, turns


def frame_targets(turns, n_frames, frame_start, frame_step, centre):
    """Per-frame activity [n_frames, n_speakers] and the speakers in first-active order."""
    order = []
    for s, e, spk in sorted(turns):
        if spk not in order:
            order.append(spk)
    times = frame_start + np.arange(n_frames) * frame_step + centre
    act = np.zeros((n_frames, max(len(order), 1)), dtype=bool)
    for s, e, spk in turns:
        act[(times >= s) & (times < e), order.index(spk)] = True
    return act, order
