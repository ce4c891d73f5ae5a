"""The character vocabulary of the v3 models: "▁" (space) 0, а..я without ё 1..32, <blk> 33."""
LETTERS = [chr(c) for c in range(ord("а"), ord("я") + 1)]
TOKENS = ["▁"] + LETTERS
BLANK = len(TOKENS)  # 33
SIZE = BLANK + 1


def normalise(text):
    text = text.lower().replace("ё", "е")
    words = ["".join(ch for ch in w if ch in LETTERS) for w in text.split()]
    return " ".join(w for w in words if w)


def encode(text):
    return [0 if ch == " " else LETTERS.index(ch) + 1 for ch in normalise(text)]


def decode(ids):
    return "".join(TOKENS[i] for i in ids if i < BLANK).replace("▁", " ").strip()


def write(path, tokens=None):
    tokens = tokens or TOKENS + ["<blk>"]
    with open(path, "w", encoding="utf-8") as f:
        for i, t in enumerate(tokens):
            f.write(f"{t} {i}\n")
