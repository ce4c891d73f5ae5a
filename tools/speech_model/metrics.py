"""Error rates."""


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, y in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y))
        prev = cur
    return prev[-1]


def normalize(text):
    """Lower case, single spaces, ASCII punctuation around words dropped (as the C++ tests compare)."""
    words = ("".join(c for c in w if not c.isascii() or c.isalnum() or c in "'-") for w in text.lower().split())
    return " ".join(w for w in words if w)


def error_rate(pairs, unit):
    """pairs of (reference, hypothesis); unit "char" or "word"; total edits / total reference length."""
    edits = total = 0
    for ref, hyp in pairs:
        r, h = normalize(ref), normalize(hyp)
        if unit == "word":
            r, h = r.split(), h.split()
        edits += edit_distance(r, h)
        total += len(r)
    return edits / max(1, total)
