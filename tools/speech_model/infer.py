"""Greedy decoding in PyTorch with Whisper's prompt and timestamp rules."""
import numpy as np
import torch

import audio
import data


def window_mel(samples, model):
    """Pads/cuts to the model's window (as the engine does) -> [1, n_mels, frames]."""
    frames = model.dims["n_audio_ctx"] * 2
    return data.mel_batch([samples], frames=frames, n_mels=model.dims["n_mels"])


def ctc_greedy(model, enc, chars):
    ids = model.ctc_logits(enc).argmax(-1)
    out = []
    for row in ids.tolist():
        prev = 0
        s = []
        for i in row:
            if i != prev and i != 0:
                s.append(chars[i - 1])
            prev = i
        out.append("".join(s))
    return out


@torch.no_grad()
def detect_language(model, enc, tok):
    """-> (no_speech_prob, {code: prob}) from one step on <|startoftranscript|>."""
    logits = model.decode(torch.tensor([[tok.sot]]), enc)[0, -1]
    probs = logits.softmax(-1)
    no_speech = float(probs[tok.no_speech])
    lang_logits = logits[tok.lang_ids].softmax(-1)
    from tokenizer import LANGUAGES
    return no_speech, {c: float(p) for c, p in zip(LANGUAGES, lang_logits)}


@torch.no_grad()
def greedy(model, enc, tok, lang, timestamps=False, max_new=60):
    """-> (text, [(start, end, text)] segments, token ids)."""
    prompt = [tok.sot, tok.lang_token(lang), tok.transcribe]
    if not timestamps:
        prompt.append(tok.no_timestamps)
    seq = list(prompt)
    ts0 = tok.timestamp_begin
    blank = tok.ids["Ġ"]
    for _ in range(max_new):
        logits = model.decode(torch.tensor([seq]), enc)[0, -1].clone()
        # config.json's suppress_ids: every special token between <|endoftext|> and <|0.00|>
        logits[tok.eot + 1: ts0] = float("-inf")
        gen = seq[len(prompt):]
        if not gen:
            logits[blank] = float("-inf")
            logits[tok.eot] = float("-inf")
        if timestamps:
            check_mass = False
            if not gen:
                logits[: ts0] = float("-inf")
                logits[ts0 + 50 + 1:] = float("-inf")  # latest first timestamp: 1.00 s
            else:
                last_ts = gen[-1] >= ts0
                pen_ts = len(gen) < 2 or gen[-2] >= ts0
                if last_ts and pen_ts:
                    logits[ts0:] = float("-inf")
                elif last_ts:
                    logits[: tok.eot] = float("-inf")
                    check_mass = True
                else:
                    check_mass = True
                prev = [t for t in gen if t >= ts0]
                if prev:
                    logits[ts0: prev[-1]] = float("-inf")  # timestamps never decrease
            if check_mass:
                lp = logits.log_softmax(-1)
                if torch.logsumexp(lp[ts0:], 0) > lp[: ts0].max():
                    logits[: ts0] = float("-inf")
        nxt = int(logits.argmax())
        seq.append(nxt)
        if nxt == tok.eot:
            break
    gen = [t for t in seq[len(prompt):] if t != tok.eot]
    text_ids = [t for t in gen if t < tok.eot]
    segments = []
    if timestamps:
        start = None
        cur = []
        for t in gen:
            if t >= ts0:
                if start is None:
                    start = (t - ts0) * 0.02
                else:
                    segments.append((start, (t - ts0) * 0.02, tok.decode(cur)))
                    start, cur = None, []
            else:
                cur.append(t)
    return tok.decode(text_ids), segments, seq


def load(path):
    import json
    from model import TinyWhisper
    from tokenizer import Tokenizer
    ck = torch.load(path, map_location="cpu")
    model = TinyWhisper(**ck["dims"])
    model.load_state_dict(ck["model"])
    model.eval()
    tok = Tokenizer.from_json(ck["tokenizer"])
    return model, tok, ck
