"""Clip files for delvanook_wakeword_dump: int32 count, int32 emits, int32 chunk indices, int16 samples."""
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "speech_model"))
import audio  # noqa: E402  (the espeak-ng helpers shared with the speech model)

CHUNK = 1280
FRAMES = 16
EMB = 96


def write_clips(path, clips):
    """clips: list of (int16 samples, list of chunk indices to emit)."""
    with open(path, "wb") as f:
        for samples, emit in clips:
            samples = np.asarray(samples, dtype=np.int16)
            f.write(np.array([len(samples), len(emit)], dtype=np.int32).tobytes())
            f.write(np.asarray(emit, dtype=np.int32).tobytes())
            f.write(samples.tobytes())


def run_dump(tool, model_dir, clips, work, name, frames=FRAMES, jobs=3):
    """Runs the dump tool over `clips` in `jobs` shards; returns [n, frames, 96] (or score lines)."""
    shards = [clips[i::jobs] for i in range(jobs)]
    procs = []
    for i, shard in enumerate(shards):
        src = os.path.join(work, f"{name}.{i}.bin")
        dst = os.path.join(work, f"{name}.{i}.out")
        write_clips(src, shard)
        procs.append((subprocess.Popen(["nice", "-n", "10", tool, model_dir, str(frames), src, dst],
                                       stderr=subprocess.DEVNULL), dst, len(shard)))
    outs = []
    for p, dst, _ in procs:
        if p.wait() != 0:
            raise RuntimeError(f"dump failed for {dst}")
        outs.append(dst)
    if frames == 0:
        lines = [open(d).read().split("\n")[:-1] for d in outs]
        # Undo the sharding order.
        merged = [None] * len(clips)
        for i, ls in enumerate(lines):
            for j, line in enumerate(ls):
                merged[i + j * jobs] = [float(v) for v in line.split()]
        return merged
    parts = [np.fromfile(d, dtype=np.float32).reshape(-1, frames, EMB) for d in outs]
    # Rows come shard by shard; restore clip order by the emit counts.
    counts = [[len(c[1]) for c in shard] for shard in shards]
    rows = [None] * len(clips)
    for i, (part, cs) in enumerate(zip(parts, counts)):
        pos = 0
        for j, c in enumerate(cs):
            rows[i + j * jobs] = part[pos:pos + c]
            pos += c
    return np.concatenate([r for r in rows if len(r)], axis=0) if rows else np.zeros((0, frames, EMB))


def to_level(x, gain=None, target_rms=3500.0):
    """int16 clip at the listener's gain-controlled level (gain None) or x gain clipped."""
    f = x.astype(np.float32) / 32768.0
    if gain is None:
        rms = float(np.sqrt(np.mean(f[np.abs(f) > 1e-4] ** 2))) if np.any(np.abs(f) > 1e-4) else 0.0
        g = target_rms / (rms * 32767.0) if rms > 0.005 else 1.0
        g = min(max(g, 0.1), 20.0)
    else:
        g = gain
    return np.clip(f * g * 32767.0, -32768, 32767).astype(np.int16)
