"""A tiny Whisper (same architecture, small dimensions) in PyTorch.

Convolutional stem (k3 s1, k3 s2, GELU), sinusoidal encoder positions, pre-norm
layers, learned decoder positions, output tied to the token embedding, no key
bias. `export_weights` gives the plain dict that tools/ct2_model/writer.py
turns into a CTranslate2 model folder.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F


def sinusoids(length, channels, max_timescale=10000):
    log_timescale_increment = np.log(max_timescale) / (channels // 2 - 1)
    inv_timescales = torch.exp(-log_timescale_increment * torch.arange(channels // 2))
    scaled_time = torch.arange(length)[:, None] * inv_timescales[None, :]
    return torch.cat([torch.sin(scaled_time), torch.cos(scaled_time)], dim=1)


class MultiHeadAttention(nn.Module):
    def __init__(self, d, n_head):
        super().__init__()
        self.n_head = n_head
        self.q = nn.Linear(d, d)
        self.k = nn.Linear(d, d, bias=False)
        self.v = nn.Linear(d, d)
        self.out = nn.Linear(d, d)

    def forward(self, x, xa=None, mask=None, kv_cache=None, return_weights=False):
        q = self.q(x)
        src = x if xa is None else xa
        k = self.k(src)
        v = self.v(src)
        if kv_cache is not None:
            k, v = kv_cache(k, v)
        b, tq, d = q.shape
        h = self.n_head
        q = q.view(b, tq, h, d // h).transpose(1, 2)
        k = k.view(b, k.shape[1], h, d // h).transpose(1, 2)
        v = v.view(b, v.shape[1], h, d // h).transpose(1, 2)
        att = (q @ k.transpose(-1, -2)) / math.sqrt(d // h)
        if mask is not None:
            att = att + mask
        w = att.softmax(dim=-1)
        o = (w @ v).transpose(1, 2).reshape(b, tq, d)
        if return_weights:
            return self.out(o), w
        return self.out(o)


class Block(nn.Module):
    def __init__(self, d, n_head, cross, n_ff=0):
        super().__init__()
        n_ff = n_ff or 4 * d
        self.attn_ln = nn.LayerNorm(d)
        self.attn = MultiHeadAttention(d, n_head)
        self.cross_ln = nn.LayerNorm(d) if cross else None
        self.cross = MultiHeadAttention(d, n_head) if cross else None
        self.mlp_ln = nn.LayerNorm(d)
        self.mlp = nn.Sequential()
        self.mlp.fc1 = nn.Linear(d, n_ff)
        self.mlp.fc2 = nn.Linear(n_ff, d)

    def forward(self, x, xa=None, mask=None, return_cross=False):
        x = x + self.attn(self.attn_ln(x), mask=mask)
        w = None
        if self.cross is not None:
            if return_cross:
                o, w = self.cross(self.cross_ln(x), xa, return_weights=True)
                x = x + o
            else:
                x = x + self.cross(self.cross_ln(x), xa)
        x = x + self.mlp.fc2(F.gelu(self.mlp.fc1(self.mlp_ln(x))))
        return (x, w) if return_cross else x


class TinyWhisper(nn.Module):
    def __init__(self, n_vocab, n_mels=80, d=128, n_head=4, n_enc=3, n_dec=2, n_audio_ctx=400,
                 n_text_ctx=448, n_ctc=0, n_ff=0):
        super().__init__()
        self.dims = dict(n_vocab=n_vocab, n_mels=n_mels, d=d, n_head=n_head, n_enc=n_enc,
                         n_dec=n_dec, n_audio_ctx=n_audio_ctx, n_text_ctx=n_text_ctx, n_ctc=n_ctc, n_ff=n_ff or 4 * d)
        self.conv1 = nn.Conv1d(n_mels, d, 3, padding=1)
        self.conv2 = nn.Conv1d(d, d, 3, stride=2, padding=1)
        self.register_buffer("enc_pos", sinusoids(n_audio_ctx, d))
        self.enc_blocks = nn.ModuleList([Block(d, n_head, False, n_ff) for _ in range(n_enc)])
        self.ln_post = nn.LayerNorm(d)
        self.tok = nn.Embedding(n_vocab, d)
        self.dec_pos = nn.Parameter(torch.randn(n_text_ctx, d) * 0.01)
        self.dec_blocks = nn.ModuleList([Block(d, n_head, True, n_ff) for _ in range(n_dec)])
        self.ln = nn.LayerNorm(d)
        self.ctc = nn.Linear(d, n_ctc) if n_ctc else None
        nn.init.normal_(self.tok.weight, std=0.02)
        mask = torch.full((n_text_ctx, n_text_ctx), float("-inf")).triu_(1)
        self.register_buffer("causal", mask)

    def encode(self, mel):
        x = F.gelu(self.conv1(mel))
        x = F.gelu(self.conv2(x)).transpose(1, 2)
        x = x + self.enc_pos[: x.shape[1]]
        for b in self.enc_blocks:
            x = b(x)
        return self.ln_post(x)

    def ctc_logits(self, enc):
        return self.ctc(enc)

    def decode(self, tokens, enc, cross_layer=None):
        """-> logits, or (logits, that decoder layer's cross-attention weights
        [B, heads, tokens, frames]) when `cross_layer` is given."""
        t = tokens.shape[1]
        x = self.tok(tokens) + self.dec_pos[:t]
        cross = None
        for i, b in enumerate(self.dec_blocks):
            if i == cross_layer:
                x, cross = b(x, enc, mask=self.causal[:t, :t], return_cross=True)
            else:
                x = b(x, enc, mask=self.causal[:t, :t])
        x = self.ln(x)
        logits = x @ self.tok.weight.T
        return logits if cross_layer is None else (logits, cross)

    def export_weights(self):
        sd = {k: v.detach().cpu().numpy().astype(np.float32) for k, v in self.state_dict().items()}
        w = {"conv1.weight": sd["conv1.weight"], "conv1.bias": sd["conv1.bias"],
             "conv2.weight": sd["conv2.weight"], "conv2.bias": sd["conv2.bias"],
             "encoder.positions": sd["enc_pos"],
             "encoder.ln_post.weight": sd["ln_post.weight"], "encoder.ln_post.bias": sd["ln_post.bias"],
             "decoder.embedding": sd["tok.weight"], "decoder.positions": sd["dec_pos"],
             "decoder.ln.weight": sd["ln.weight"], "decoder.ln.bias": sd["ln.bias"]}
        for side, blocks in (("encoder", "enc_blocks"), ("decoder", "dec_blocks")):
            for k, v in sd.items():
                if k.startswith(blocks + "."):
                    w[side + k[len(blocks):]] = v
        return w
