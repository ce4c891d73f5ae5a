"""A small byte-level BPE tokenizer with Whisper's special tokens.

Layout (as Whisper's): ids 0-255 the byte tokens in GPT-2's printable
mapping, then the learned merges, then <|endoftext|>, <|startoftranscript|>,
the language tokens (Whisper's first LANGUAGES, of which en and ru are
trained), <|translate|>, <|transcribe|>, <|startoflm|>, <|startofprev|>,
<|nospeech|>, <|notimestamps|> and the timestamps <|0.00|> .. <|CHUNK.00|>
in 0.02 s steps.
"""
import collections
import json
import random

import sentences

LANGUAGES = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja"]


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


BYTE_ENCODER = bytes_to_unicode()
BYTE_DECODER = {v: k for k, v in BYTE_ENCODER.items()}


def _pretokens(text):
    # Texts are lower-case words separated by single spaces: GPT-2's pattern
    # reduces to " word" pieces.
    words = text.split(" ")
    return [("" if i == 0 else " ") + w for i, w in enumerate(words) if w]


def _mapped(piece):
    return "".join(BYTE_ENCODER[b] for b in piece.encode("utf-8"))


def train_merges(texts, n_merges):
    counts = collections.Counter()
    for t in texts:
        for p in _pretokens(t):
            counts[_mapped(p)] += 1
    words = {w: list(w) for w in counts}
    merges = []
    for _ in range(n_merges):
        pairs = collections.Counter()
        for w, c in counts.items():
            sym = words[w]
            for a, b in zip(sym, sym[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        joined = best[0] + best[1]
        for w in words:
            sym = words[w]
            i = 0
            out = []
            while i < len(sym):
                if i + 1 < len(sym) and sym[i] == best[0] and sym[i + 1] == best[1]:
                    out.append(joined)
                    i += 2
                else:
                    out.append(sym[i])
                    i += 1
            words[w] = out
    return merges


class Tokenizer:
    def __init__(self, merges, chunk_seconds):
        self.merges = [tuple(m) for m in merges]
        self.ranks = {m: i for i, m in enumerate(self.merges)}
        vocab = [BYTE_ENCODER[b] for b in sorted(BYTE_ENCODER, key=lambda b: ord(BYTE_ENCODER[b]))]
        for a, b in self.merges:
            vocab.append(a + b)
        self.eot = len(vocab)
        specials = ["<|endoftext|>", "<|startoftranscript|>"] + [f"<|{l}|>" for l in LANGUAGES] + \
            ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
             "<|notimestamps|>"]
        n_ts = int(round(chunk_seconds / 0.02)) + 1
        specials += [f"<|{i * 0.02:.2f}|>" for i in range(n_ts)]
        self.vocab = vocab + specials
        self.ids = {t: i for i, t in enumerate(self.vocab)}
        self.sot = self.ids["<|startoftranscript|>"]
        self.lang_ids = [self.ids[f"<|{l}|>"] for l in LANGUAGES]
        self.translate = self.ids["<|translate|>"]
        self.transcribe = self.ids["<|transcribe|>"]
        self.sot_lm = self.ids["<|startoflm|>"]
        self.sot_prev = self.ids["<|startofprev|>"]
        self.no_speech = self.ids["<|nospeech|>"]
        self.no_timestamps = self.ids["<|notimestamps|>"]
        self.timestamp_begin = self.ids["<|0.00|>"]
        self.n_timestamps = n_ts
        self.chunk_seconds = chunk_seconds

    def __len__(self):
        return len(self.vocab)

    def lang_token(self, code):
        return self.ids[f"<|{code}|>"]

    def timestamp_token(self, seconds):
        i = int(round(seconds / 0.02))
        return self.timestamp_begin + max(0, min(self.n_timestamps - 1, i))

    def _bpe(self, word):
        sym = list(word)
        while len(sym) > 1:
            best = None
            for i in range(len(sym) - 1):
                r = self.ranks.get((sym[i], sym[i + 1]))
                if r is not None and (best is None or r < best[0]):
                    best = (r, i)
            if best is None:
                break
            i = best[1]
            sym[i: i + 2] = [sym[i] + sym[i + 1]]
        return sym

    def encode(self, text):
        out = []
        for p in _pretokens(text):
            out.extend(self.ids[s] for s in self._bpe(_mapped(p)))
        return out

    def decode(self, ids):
        data = b"".join(bytes(BYTE_DECODER[c] for c in self.vocab[i]) for i in ids if i < self.eot)
        return data.decode("utf-8", errors="replace")

    def tokenizer_json(self):
        added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                  "normalized": False, "special": True}
                 for i, t in enumerate(self.vocab) if i >= self.eot]
        byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                      "use_regex": True}
        return {
            "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
            "normalizer": None, "pre_tokenizer": byte_level, "post_processor": byte_level,
            "decoder": byte_level,
            "model": {"type": "BPE", "dropout": None, "unk_token": None,
                      "continuing_subword_prefix": "", "end_of_word_suffix": "",
                      "fuse_unk": False, "byte_fallback": False,
                      "vocab": {t: i for i, t in enumerate(self.vocab) if i < self.eot},
                      "merges": [f"{a} {b}" for a, b in self.merges]},
        }

    def to_json(self):
        return {"merges": [list(m) for m in self.merges], "chunk_seconds": self.chunk_seconds}

    @classmethod
    def from_json(cls, d):
        return cls(d["merges"], d["chunk_seconds"])


def build(n_merges=300, chunk_seconds=5, seed=7, n_texts=20000):
    rng = random.Random(seed)
    texts = [sentences.make_sentence(rng, k) for k in ("en", "ru", "mixed") for _ in range(n_texts // 3)]
    return Tokenizer(train_merges(texts, n_merges), chunk_seconds)


if __name__ == "__main__":
    import sys
    tok = build()
    with open(sys.argv[1], "w") as f:
        json.dump(tok.to_json(), f, ensure_ascii=False)
    for s in ["я пишу на питоне", "push the commit to github tomorrow", "сделай pull request снова"]:
        ids = tok.encode(s)
        print(len(tok), s, ids, repr(tok.decode(ids)))
