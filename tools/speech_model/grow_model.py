"""Deepens a trained checkpoint without changing what it computes.

Each new layer is a copy of the last encoder (or decoder) layer with its two
residual outputs (attention and cross-attention out-projections and the MLP's
second linear layer) set to zero, so it adds nothing until training moves
those weights; the copied input projections give them a gradient from the
first step. New layers go after the existing ones, so the decoder's layer
numbers (and the alignment heads) stay as they were. The optimizer state is
dropped (its shapes no longer fit).

usage: grow_model.py CKPT_IN CKPT_OUT [--enc N] [--dec N]
"""
import argparse
import copy

import torch

from model import TinyWhisper


def silence(block):
    for lin in [block.attn.out, block.mlp.fc2] + ([block.cross.out] if block.cross is not None else []):
        torch.nn.init.zeros_(lin.weight)
        torch.nn.init.zeros_(lin.bias)


def grow(model, n_enc, n_dec):
    for blocks, n in ((model.enc_blocks, n_enc), (model.dec_blocks, n_dec)):
        while len(blocks) < n:
            block = copy.deepcopy(blocks[-1])
            silence(block)
            blocks.append(block)
    model.dims["n_enc"] = len(model.enc_blocks)
    model.dims["n_dec"] = len(model.dec_blocks)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ckpt_in")
    ap.add_argument("ckpt_out")
    ap.add_argument("--enc", type=int, default=0, help="encoder layers wanted (no fewer than now)")
    ap.add_argument("--dec", type=int, default=0, help="decoder layers wanted (no fewer than now)")
    args = ap.parse_args()
    ck = torch.load(args.ckpt_in, map_location="cpu")
    model = TinyWhisper(**ck["dims"])
    model.load_state_dict(ck["model"])
    model.eval()
    probe_mel = torch.randn(1, ck["dims"]["n_mels"], 2 * ck["dims"]["n_audio_ctx"], generator=torch.Generator().manual_seed(0))
    probe_tok = torch.arange(8).unsqueeze(0)
    with torch.no_grad():
        before = model.decode(probe_tok, model.encode(probe_mel))
        grow(model, max(args.enc, len(model.enc_blocks)), max(args.dec, len(model.dec_blocks)))
        after = model.decode(probe_tok, model.encode(probe_mel))
    drift = float((after - before).abs().max())
    if drift > 1e-4:
        raise SystemExit(f"the grown model computes something else (logit drift {drift})")
    ck = {k: v for k, v in ck.items() if k not in ("opt", "score", "eval")}
    ck["model"] = model.state_dict()
    ck["dims"] = model.dims
    torch.save(ck, args.ckpt_out)
    print(f"{model.dims['n_enc']} encoder and {model.dims['n_dec']} decoder layers, "
          f"{sum(p.numel() for p in model.parameters())} parameters, logit drift {drift:.1e}")


if __name__ == "__main__":
    main()
