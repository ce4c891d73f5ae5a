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
    return " ".join(text.lower().split())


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
