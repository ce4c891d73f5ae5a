"""Chooses the decoder cross-attention heads that word timings are read from.

For every (decoder layer, head) and for sets of the best heads, the reference
text is decoded teacher-forced with the engine's word-timing prompt
(<|startoftranscript|> <lang> <|transcribe|> <|notimestamps|> text <|endoftext|>)
and word times are computed as src/engine/whisper/word_timing.cpp computes them
(find_alignment: per-frame standardisation over the tokens, median filter of
width 7 along the frames, mean over the heads, dynamic time warping, jump
times, words split at a leading space). The segment-level corrections of
add_word_timestamps, which lean on the timestamp decode, are left out.

Test audio:
- word by word: held-out sentences ("seen" set, en, ru and mixed), each word
  spoken on its own with the row's voice, speed and pitch, trimmed to its
  audible part (|x| > 0.005), joined with 0.12 s pauses, 0.5 s of silence before
  and after, so that every word's true span is known (as the C++ test
  WordTimesFallInsideTheSpokenWords builds it); clips longer than the model's
  window are skipped;
- natural sentences: the held-out clips themselves, where only the speech start
  and end are known (ref_start, ref_end): first word start, last word end.

Figures per head set (seconds, over all words of the word-by-word clips):
outside = how far a word's [start, end] reaches outside its spoken span;
start/end = mean |error| of word starts and ends; nat = mean |error| of the
natural clips' first start and last end. Sets are ranked by outside.

usage: alignment_heads.py MODEL [--heldout TSV] [--tokenizer STATE.json]
           [--per-kind N] [--write HEADS.json] [--json FIGURES.json] [--padding engine|audio]
           [--show N [--show-heads L.H,...]]
MODEL is a checkpoint (.pt, as train.py saves it) or a model folder (then
--tokenizer names the tokenizer state that tokenizer.py wrote).
HEADS.json ({"alignment_heads": [[layer, head], ...], ...}) is what
export.py --alignment-heads reads.
"""
import argparse
import itertools
import json
import os

import numpy as np
import torch
import torch.nn.functional as F

import audio
import heldout
import infer

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TSV = os.path.join(HERE, "..", "..", "tests", "data", "speech_model", "heldout.tsv")

TOKENS_PER_SECOND = 50.0  # encoder positions per second
MEDIAN_WIDTH = 7
AUDIBLE_LEVEL = 0.005
PAUSE_S = 0.12
EDGE_S = 0.5
# Heads whose subsets (up to MAX_SET heads) are tried after the single heads.
TOP_SINGLES = 6
MAX_SET = 4


# ---- the engine's word-timing algorithm ------------------------------------

def median_filter_rows(x, width):
    """Median along each row, edges reflected without repeating the edge value;
    rows of at most width // 2 values are left unchanged."""
    pad = width // 2
    if x.shape[1] <= pad:
        return x
    padded = np.pad(x, ((0, 0), (pad, pad)), mode="reflect")
    windows = np.lib.stride_tricks.sliding_window_view(padded, width, axis=1)
    return np.median(windows, axis=-1).astype(np.float32)


def dynamic_time_warping(x):
    """Minimum-cost monotonic path through x[N, M] (float32) -> [(row, col)],
    same costs (float32 sums), tie-breaking and back-trace as the engine."""
    n, m = x.shape
    cost = np.full((n + 1, m + 1), np.inf, dtype=np.float32)
    trace = np.full((n + 1, m + 1), -1, dtype=np.int8)
    cost[0, 0] = 0.0
    # Cells on one anti-diagonal depend only on the two before it.
    for k in range(2, n + m + 1):
        i = np.arange(max(1, k - m), min(n, k - 1) + 1)
        j = k - i
        c0, c1, c2 = cost[i - 1, j - 1], cost[i - 1, j], cost[i, j - 1]
        t = np.where((c0 < c1) & (c0 < c2), 0, np.where((c1 < c0) & (c1 < c2), 1, 2)).astype(np.int8)
        c = np.where(t == 0, c0, np.where(t == 1, c1, c2))
        cost[i, j] = x[i - 1, j - 1] + c
        trace[i, j] = t
    trace[0, :] = 2
    trace[:, 0] = 1
    path = []
    i, j = n, m
    while i > 0 or j > 0:
        path.append((i - 1, j - 1))
        t = trace[i, j]
        if t == 0:
            i, j = i - 1, j - 1
        elif t == 1:
            i -= 1
        else:
            j -= 1
    path.reverse()
    return [(a, b) for a, b in path if a >= 0 and b >= 0]


def _valid_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def split_to_word_tokens(tok, tokens):
    """Text tokens ending with <|endoftext|> -> (words, word_tokens); a word starts
    at a subword with a leading space, at punctuation and at a special token."""
    from tokenizer import BYTE_DECODER
    punctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"
    subwords, sub_tokens, current = [], [], []
    for t in tokens:
        current.append(t)
        special = t >= tok.eot
        data = b"".join(bytes(BYTE_DECODER[c] for c in tok.vocab[i]) for i in current if i < tok.eot)
        if special or _valid_utf8(data):
            subwords.append(tok.vocab[t] if special else tok.decode(current))
            sub_tokens.append(current)
            current = []
    words, word_tokens = [], []
    for sub, ids in zip(subwords, sub_tokens):
        stripped = sub.strip()
        is_punct = stripped in punctuation  # "" counts, as std::string::find("") does
        if ids[0] >= tok.eot or sub.startswith(" ") or is_punct or not words:
            words.append(sub)
            word_tokens.append(list(ids))
        else:
            words[-1] += sub
            word_tokens[-1] += ids
    return words, word_tokens


def find_alignment(tok, heads_attention, text_begin, text_tokens, num_frames):
    """heads_attention [heads, T, all_frames] (softmax rows) of the fed sequence
    (prompt, text tokens, <|endoftext|>) -> [(word, start, end)] in seconds."""
    if not text_tokens:
        return []
    n_heads, T, all_frames = heads_attention.shape
    Fr = max(1, min(all_frames, num_frames // 2))
    first_row = text_begin - 1
    N = T - 1 - first_row
    matrix = np.zeros((N, Fr), dtype=np.float32)
    for head in heads_attention:
        w = head[:, :Fr].astype(np.float64)
        mean = w.mean(axis=0, keepdims=True)
        sd = np.sqrt(((w - mean) ** 2).mean(axis=0, keepdims=True))
        w = np.where(sd > 0, (w - mean) / np.where(sd > 0, sd, 1.0), 0.0).astype(np.float32)
        w = median_filter_rows(w, MEDIAN_WIDTH)
        matrix += w[first_row: first_row + N] / np.float32(n_heads)
    path = dynamic_time_warping(-matrix)
    words, word_tokens = split_to_word_tokens(tok, list(text_tokens) + [tok.eot])
    if len(word_tokens) <= 1:
        return []
    jump_times = [path[k][1] / TOKENS_PER_SECOND for k in range(len(path))
                  if k == 0 or path[k][0] != path[k - 1][0]]
    boundaries = [0]
    for wt in word_tokens[:-1]:
        boundaries.append(boundaries[-1] + len(wt))
    last = len(jump_times) - 1
    return [(words[w], jump_times[min(boundaries[w], last)], jump_times[min(boundaries[w + 1], last)])
            for w in range(len(boundaries) - 1)]


# ---- model ------------------------------------------------------------------

@torch.no_grad()
def cross_attention(model, tokens, enc):
    """Teacher-forced decode -> cross-attention weights [layers, heads, T, frames]."""
    t = len(tokens)
    ids = torch.tensor([tokens])
    x = model.tok(ids) + model.dec_pos[:t]
    out = []
    for b in model.dec_blocks:
        x = x + b.attn(b.attn_ln(x), mask=model.causal[:t, :t])
        o, w = b.cross(b.cross_ln(x), enc, return_weights=True)
        x = x + o
        x = x + b.mlp.fc2(F.gelu(b.mlp.fc1(b.mlp_ln(x))))
        out.append(w[0].numpy())
    return np.stack(out)


def load_model(path, tokenizer_state):
    if os.path.isdir(path):
        import export
        from tokenizer import Tokenizer
        if not tokenizer_state:
            raise SystemExit("a model folder needs --tokenizer STATE.json")
        with open(tokenizer_state, encoding="utf-8") as f:
            tok = Tokenizer.from_json(json.load(f))
        return export.load_folder(path, tok), tok
    model, tok, _ = infer.load(path)
    return model, tok


def engine_mel(samples, model):
    """The engine's window features: log-mel of the clip followed by one window of
    zeros, the clip's own frames kept and the rest of the window set to 0."""
    frames = model.dims["n_audio_ctx"] * 2
    x = np.concatenate([samples, np.zeros(frames * audio.HOP, dtype=np.float32)])
    mel = audio.log_mel_torch(torch.from_numpy(x)[None], model.dims["n_mels"])
    content = min(frames, len(samples) // audio.HOP)
    out = torch.zeros(1, model.dims["n_mels"], frames)
    out[:, :, :content] = mel[:, :, :content]
    return out


# ---- test audio ---------------------------------------------------------------

def audible_span(x, level=AUDIBLE_LEVEL):
    loud = np.nonzero(np.abs(x) > level)[0]
    if len(loud) == 0:
        return 0, 0
    return int(loud[0]), int(loud[-1]) + 1


def speak_words(row):
    """-> (samples, [(word, start_s, end_s)])"""
    sr = audio.SAMPLE_RATE
    parts = [np.zeros(int(EDGE_S * sr), dtype=np.float32)]
    n = len(parts[0])
    spans = []
    for word in row["text"].split():
        x = audio.synthesize(row["voice"], row["speed"], row["pitch"], word).astype(np.float32) / 32768.0
        a, b = audible_span(x)
        parts.append(x[a:b])
        spans.append((word, n / sr, (n + b - a) / sr))
        n += b - a
        gap = np.zeros(int(PAUSE_S * sr), dtype=np.float32)
        parts.append(gap)
        n += len(gap)
    parts.append(np.zeros(int(EDGE_S * sr), dtype=np.float32))
    return np.concatenate(parts), spans


def make_items(rows, per_kind, window_s):
    items = []
    for kind in ("en", "ru", "mixed"):
        taken = 0
        for r in rows:
            if taken >= per_kind:
                break
            if r["set"] != "seen" or r["kind"] != kind:
                continue
            clip, spans = speak_words(r)
            if len(clip) > window_s * audio.SAMPLE_RATE:
                continue
            items.append({"row": r, "words": clip, "spans": spans, "natural": heldout.synthesize(r)})
            taken += 1
    return items


# ---- evaluation -------------------------------------------------------------

def prepare(model, tok, items, padding):
    """Cross-attention of every head for both clips of every item."""
    prepared = []
    for it in items:
        r = it["row"]
        prompt = [tok.sot, tok.lang_token(r["lang"]), tok.transcribe, tok.no_timestamps]
        text = tok.encode(r["text"])
        fed = prompt + text + [tok.eot]
        entry = {"item": it, "text": text, "text_begin": len(prompt)}
        for name in ("words", "natural"):
            clip = it[name]
            mel = engine_mel(clip, model) if padding == "engine" else infer.window_mel(clip, model)
            enc = model.encode(mel)
            entry[name] = (cross_attention(model, fed, enc), len(clip) // audio.HOP)
        prepared.append(entry)
    return prepared


def score(tok, prepared, heads):
    outside, start_err, end_err, nat = [], [], [], []
    mismatched = 0
    for e in prepared:
        for name in ("words", "natural"):
            att, frames = e[name]
            sel = np.stack([att[l, h] for l, h in heads])
            timed = find_alignment(tok, sel, e["text_begin"], e["text"], frames)
            if name == "words":
                spans = e["item"]["spans"]
                if len(timed) != len(spans):
                    mismatched += 1
                    continue
                for (_, ts, te), (_, s, en) in zip(timed, spans):
                    outside.append(max(0.0, s - ts) + max(0.0, te - en))
                    start_err.append(abs(ts - s))
                    end_err.append(abs(te - en))
            elif timed:
                r = e["item"]["row"]
                nat += [abs(timed[0][1] - r["ref_start"]), abs(timed[-1][2] - r["ref_end"])]
    return {"heads": [list(h) for h in heads], "outside": float(np.mean(outside)),
            "start": float(np.mean(start_err)), "end": float(np.mean(end_err)),
            "nat": float(np.mean(nat)), "words": len(outside), "mismatched": mismatched}


def fmt(s):
    heads = " ".join(f"{l}.{h}" for l, h in s["heads"])
    return f"{heads:<16} {s['outside']:7.3f} {s['start']:7.3f} {s['end']:7.3f} {s['nat']:7.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model", help="checkpoint .pt or model folder")
    ap.add_argument("--heldout", default=DEFAULT_TSV)
    ap.add_argument("--tokenizer", help="tokenizer state (needed for a model folder)")
    ap.add_argument("--per-kind", type=int, default=8, help="sentences per kind (en, ru, mixed)")
    ap.add_argument("--write", help="writes the chosen heads here (for export.py --alignment-heads)")
    ap.add_argument("--json", help="writes every figure here")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--padding", choices=("engine", "audio"), default="engine",
                    help="window past the clip: mel frames of 0 as the engine feeds them, or the "
                         "log-mel of zero samples as training saw it")
    ap.add_argument("--show", type=int, default=0, help="prints word times of the first N clips")
    ap.add_argument("--show-heads", help="heads for --show, as LAYER.HEAD,... (default: the chosen ones)")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)

    model, tok = load_model(args.model, args.tokenizer)
    window_s = model.dims["n_audio_ctx"] * 2 * audio.HOP / audio.SAMPLE_RATE
    items = make_items(heldout.read_tsv(args.heldout), args.per_kind, window_s)
    prepared = prepare(model, tok, items, args.padding)
    n_layers, n_heads = model.dims["n_dec"], model.dims["n_head"]
    n_words = sum(len(it["spans"]) for it in items)
    print(f"{len(items)} sentences, {n_words} words; seconds: outside = beyond the spoken word, "
          f"start/end = mean |error|, nat = natural clips' first start / last end mean |error|")

    singles = [score(tok, prepared, [(l, h)]) for l in range(n_layers) for h in range(n_heads)]
    print("per head            outside   start     end     nat")
    for s in singles:
        print("  " + fmt(s))
    top = [tuple(s["heads"][0]) for s in sorted(singles, key=lambda s: s["outside"])[:TOP_SINGLES]]
    sets = list(singles)
    for k in range(2, min(MAX_SET, len(top)) + 1):
        for combo in itertools.combinations(sorted(top), k):
            sets.append(score(tok, prepared, list(combo)))
    default = [(n_layers - 1, h) for h in range(n_heads)]
    default_score = next((s for s in sets if s["heads"] == [list(h) for h in default]), None) \
        or score(tok, prepared, default)
    ranked = sorted(sets, key=lambda s: (s["outside"], s["start"] + s["end"]))
    print("best sets           outside   start     end     nat")
    for s in ranked[:8]:
        print("  " + fmt(s))
    for k in range(1, MAX_SET + 1):
        best_k = next((s for s in ranked if len(s["heads"]) == k), None)
        if best_k:
            print(f"best of {k}:          " + fmt(best_k))
    print("last layer, all:    " + fmt(default_score))
    best = ranked[0]
    print("chosen:             " + fmt(best))
    if best["outside"] > 0.2:
        print("note: even the best set reaches more than 0.2 s outside the spoken words")
    if any(s["mismatched"] for s in sets):
        print("note: some clips gave a word count other than the reference's")

    if args.show:
        shown = best["heads"]
        if args.show_heads:
            shown = [[int(x) for x in p.split(".")] for p in args.show_heads.split(",")]
        for e in prepared[: args.show]:
            att, frames = e["words"]
            sel = np.stack([att[l, h] for l, h in shown])
            timed = find_alignment(tok, sel, e["text_begin"], e["text"], frames)
            for (w, ts, te), (_, s, en) in zip(timed, e["item"]["spans"]):
                print(f"{e['item']['row']['id']} {w.strip():<14} spoken {s:.2f}-{en:.2f}, timed {ts:.2f}-{te:.2f}")

    if args.write:
        with open(args.write, "w", encoding="utf-8") as f:
            json.dump({"alignment_heads": best["heads"], "model": os.path.abspath(args.model),
                       "figures": {k: round(best[k], 4) for k in ("outside", "start", "end", "nat")},
                       "words": best["words"]}, f, indent=1)
            f.write("\n")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"singles": singles, "sets": ranked, "default": default_score, "chosen": best}, f, indent=1)


if __name__ == "__main__":
    main()
