"""Deepens or widens a trained checkpoint without changing what it computes.

Each new layer is a copy of the last encoder (or decoder) layer with its two
residual outputs (attention and cross-attention out-projections and the MLP's
second linear layer) set to zero, so it adds nothing until training moves
those weights; the copied input projections give them a gradient from the
first step. New layers go after the existing ones, so the decoder's layer
numbers (and the alignment heads) stay as they were. The optimizer state is
dropped (its shapes no longer fit).

--ffn N gives every layer N hidden MLP units: the new units take freshly
drawn input weights and zero output weights, so they add nothing until trained.

--double-width doubles d_model and the number of heads by giving every unit
a twin: each weight matrix becomes [[W/2, W/2], [W/2, W/2]] over (twin,
twin) blocks (the mel input and the token logits keep their size), so every
activation is its own value twice, layer norms see the same mean and
variance, and each head has the same width and the same scores. The final
layer norm is halved, as the tied output embedding now sums over both
twins. Twins would get equal gradients forever, so `--noise` (relative to
each tensor's spread) sets them apart; the drift it causes is printed.

usage: grow_model.py CKPT_IN CKPT_OUT [--enc N] [--dec N] [--ffn N] [--double-width [--noise X]]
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


def widen_ffn(model, n_ff, gen):
    for block in list(model.enc_blocks) + list(model.dec_blocks):
        fc1, fc2 = block.mlp.fc1, block.mlp.fc2
        old = fc1.out_features
        if n_ff <= old:
            continue
        new1 = torch.nn.Linear(fc1.in_features, n_ff)
        new2 = torch.nn.Linear(n_ff, fc2.out_features)
        with torch.no_grad():
            new1.weight[:old] = fc1.weight
            new1.bias[:old] = fc1.bias
            std = float(fc1.weight.std())
            new1.weight[old:] = torch.randn(n_ff - old, fc1.in_features, generator=gen) * std
            new1.bias[old:] = 0
            new2.weight.zero_()
            new2.weight[:, :old] = fc2.weight
            new2.bias.copy_(fc2.bias)
        block.mlp.fc1, block.mlp.fc2 = new1, new2
    model.dims["n_ff"] = max(n_ff, model.dims.get("n_ff") or 4 * model.dims["d"])
    return model


def double_width(model, noise, gen):
    """-> a new TinyWhisper of twice the width computing the same (before noise)."""
    dims = dict(model.dims)
    dims["n_ff"] = dims.get("n_ff") or 4 * dims["d"]
    wide_dims = dict(dims, d=2 * dims["d"], n_head=2 * dims["n_head"], n_ff=2 * dims["n_ff"])
    wide = TinyWhisper(**wide_dims)
    sd = model.state_dict()
    out = {}
    for k, v in sd.items():
        if k == "causal":
            out[k] = v
        elif k == "conv1.weight":                      # [d, mels, 3]: output twins
            out[k] = torch.cat([v, v], 0)
        elif k == "conv2.weight":                      # [d, d, 3]
            h = torch.cat([v, v], 1) / 2
            out[k] = torch.cat([h, h], 0)
        elif k in ("tok.weight", "dec_pos", "enc_pos"):  # [n, d]
            out[k] = torch.cat([v, v], 1)
        elif k.startswith("ctc.") and k.endswith("weight"):  # [n_ctc, d]: input twins
            out[k] = torch.cat([v, v], 1) / 2
        elif k.startswith("ctc."):
            out[k] = v
        elif v.dim() == 2:                             # linear [out, in]
            h = torch.cat([v, v], 1) / 2
            out[k] = torch.cat([h, h], 0)
        elif v.dim() == 1:                             # biases and layer norms
            out[k] = torch.cat([v, v], 0)
        else:
            raise SystemExit(f"do not know how to widen {k} {tuple(v.shape)}")
    out["ln.weight"] = out["ln.weight"] / 2
    out["ln.bias"] = out["ln.bias"] / 2
    if noise > 0:
        for k, v in out.items():
            if k in ("causal", "enc_pos") or not v.is_floating_point() or v.numel() < 2:
                continue
            spread = float(v.std())
            out[k] = v + torch.randn(v.shape, generator=gen) * spread * noise
    wide.load_state_dict(out)
    wide.eval()
    return wide


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ckpt_in")
    ap.add_argument("ckpt_out")
    ap.add_argument("--enc", type=int, default=0, help="encoder layers wanted (no fewer than now)")
    ap.add_argument("--dec", type=int, default=0, help="decoder layers wanted (no fewer than now)")
    ap.add_argument("--ffn", type=int, default=0, help="hidden MLP units wanted (no fewer than now)")
    ap.add_argument("--double-width", action="store_true", help="twice d_model and heads")
    ap.add_argument("--noise", type=float, default=1e-2, help="relative noise that sets twins apart")
    args = ap.parse_args()
    gen = torch.Generator().manual_seed(0)
    ck = torch.load(args.ckpt_in, map_location="cpu")
    model = TinyWhisper(**ck["dims"])
    model.load_state_dict(ck["model"])
    model.eval()
    probe_mel = torch.randn(1, ck["dims"]["n_mels"], 2 * ck["dims"]["n_audio_ctx"], generator=torch.Generator().manual_seed(0))
    probe_tok = torch.arange(8).unsqueeze(0)
    with torch.no_grad():
        before = model.decode(probe_tok, model.encode(probe_mel))
        grow(model, max(args.enc, len(model.enc_blocks)), max(args.dec, len(model.dec_blocks)))
        widen_ffn(model, args.ffn, gen)
        if args.double_width:
            exact = double_width(model, 0.0, gen)
            after = exact.decode(probe_tok, exact.encode(probe_mel))
            model = double_width(model, args.noise, gen)
            noisy = model.decode(probe_tok, model.encode(probe_mel))
            print(f"noise moves the logits by up to {float((noisy - before).abs().max()):.2e} "
                  f"(logits span {float(before.abs().max()):.1f})")
        else:
            after = model.decode(probe_tok, model.encode(probe_mel))
    drift = float((after - before).abs().max())
    if drift > 1e-4:
        raise SystemExit(f"the grown model computes something else (logit drift {drift})")
    ck = {k: v for k, v in ck.items() if k not in ("opt", "score", "eval")}
    ck["model"] = model.state_dict()
    ck["dims"] = model.dims
    torch.save(ck, args.ckpt_out)
    print(f"d_model {model.dims['d']}, {model.dims['n_head']} heads, {model.dims['n_ff']} MLP units, "
          f"{model.dims['n_enc']} encoder and {model.dims['n_dec']} decoder layers, "
          f"{sum(p.numel() for p in model.parameters())} parameters, logit drift {drift:.1e}")


if __name__ == "__main__":
    main()
