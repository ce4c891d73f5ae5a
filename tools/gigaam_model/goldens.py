"""Goldens for the C++ tests: the front ends on a fixed signal (both versions) and the exported
stand-in's PyTorch outputs on a fixed Russian clip.

usage: goldens.py OUT_DIR [--checkpoint CKPT]
       goldens.py --int32-decoder CKPT OUT_DIR
front_signal.npy, front_v3.npy [64, T], front_v2.npy [64, T]; with a checkpoint also clip.wav,
clip_ctc_log_probs.npy [T', 34] and clip_tokens.json (RNN-T and CTC token ids and texts).
"""
import argparse
import json
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "speech_model"))
import audio  # noqa: E402

import frontend  # noqa: E402

CLIP = ("ru+m3", 150, 50, "проверь сервер сейчас")


def front_signal():
    rng = np.random.RandomState(7)
    n = 20037  # not a whole number of hops
    t = np.arange(n) / 16000.0
    x = 0.3 * np.sin(2 * np.pi * (200 + 1500 * t) * t) + 0.05 * rng.randn(n)
    x[8000:9600] = 0.0  # exact silence reaches the clamp
    return x.astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--checkpoint")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    x = front_signal()
    np.save(os.path.join(args.out, "front_signal.npy"), x)
    np.save(os.path.join(args.out, "front_v3.npy"), frontend.log_mel(x, "v3"))
    np.save(os.path.join(args.out, "front_v2.npy"), frontend.log_mel(x, "v2"))
    if not args.checkpoint:
        return

    import torch
    import export_onnx as export
    import train_standin as train
    torch.set_num_threads(3)
    model = export.build(args.checkpoint)
    pcm = audio.synthesize(*CLIP)
    pcm = np.concatenate([np.zeros(3200, np.int16), pcm, np.zeros(1600, np.int16)])
    with wave.open(os.path.join(args.out, "clip.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())
    samples = pcm.astype(np.float32) / 32768.0
    with torch.no_grad():
        feats, lens = train.features_batch([samples])
        enc, el = model.encoder(feats, lens)
        lp = model.ctc(enc)[0]
        np.save(os.path.join(args.out, "clip_ctc_log_probs.npy"), np.ascontiguousarray(lp.numpy().astype(np.float32)))
        ctc_text = train.ctc_greedy(lp, int(el[0]))
        rnnt_text = train.rnnt_greedy(model, enc[0], int(el[0]))
    with open(os.path.join(args.out, "clip_texts.json"), "w", encoding="utf-8") as f:
        json.dump({"reference": CLIP[3], "ctc": ctc_text, "rnnt": rnnt_text}, f, ensure_ascii=False)
    print("ctc:", ctc_text, "| rnnt:", rnnt_text)


if __name__ == "__main__" and sys.argv[1:2] != ["--int32-decoder"]:
    main()


def write_int32_decoder(checkpoint, out_dir):
    """goldens/int32_decoder/v3_rnnt_decoder.onnx: int32 `x`, `unused_x_len`, states named
    `state_h`/`state_c` (outputs paired by order)."""
    import torch
    import export_onnx as export

    class Decoder(torch.nn.Module):
        def __init__(self, predictor):
            super().__init__()
            self.predictor = predictor

        def forward(self, x, unused_x_len, state_h, state_c):
            dec, h, c = self.predictor(x.long(), state_h, state_c)
            return dec + 0.0 * unused_x_len.float().sum(), h, c

    model = export.build(checkpoint)
    os.makedirs(out_dir, exist_ok=True)
    h = torch.zeros(1, 1, 320)
    export.export(Decoder(model.predictor), (torch.tensor([[33]], dtype=torch.int32), torch.tensor([1], dtype=torch.int32),
                                             h, h.clone()),
                  os.path.join(out_dir, "v3_rnnt_decoder.onnx"), ["x", "unused_x_len", "state_h", "state_c"],
                  ["decoder_out", "next_h", "next_c"], None)


if __name__ == "__main__" and len(sys.argv) > 3 and sys.argv[1] == "--int32-decoder":
    write_int32_decoder(sys.argv[2], sys.argv[3])
