"""Gives every word a token that carries its leading space, and carries a
checkpoint over to the larger vocabulary.

The tokenizer's merges were learnt on sentences whose first word has no space
in front, so a word that only ever starts a sentence ("у", "i", "we") has no
" word" merge: with the space the engine's segments start with, it encodes as
a bare " " token and then the word. The decoder can never begin a segment that
way, because the engine suppresses the bare-space token at the first step (as
Whisper does). This script appends one merge (" ", piece) for every such pair
found in the corpus, the held-out set and a sample of the sentence templates.
The new tokens go after the learnt merges, before <|endoftext|>, so every
special token moves up by the number of new merges; the checkpoint's token
embedding gets the new rows (each starts as the embedding of the piece it
joins the space to) and the special rows move with their tokens. The
optimizer state is dropped (its shapes no longer fit).

usage: extend_tokenizer.py STATE_IN CKPT_IN STATE_OUT CKPT_OUT --corpus DIR [--heldout TSV]
"""
import argparse
import collections
import json
import random

import torch

import data
import heldout
import sentences
from tokenizer import Tokenizer


def bare_space_pairs(tok, texts):
    """(" ", next piece) pairs, most frequent first, of " " + text encodings."""
    space = tok.ids["Ġ"]
    pairs = collections.Counter()
    for text in texts:
        ids = tok.encode(" " + text)
        for a, b in zip(ids, ids[1:]):
            if a == space:
                pairs[tok.vocab[b]] += 1
    return [p for p, _ in pairs.most_common()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("state_in")
    ap.add_argument("ckpt_in")
    ap.add_argument("state_out")
    ap.add_argument("ckpt_out")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--heldout")
    ap.add_argument("--samples", type=int, default=30000, help="template sentences sampled per kind")
    args = ap.parse_args()

    with open(args.state_in) as f:
        old = Tokenizer.from_json(json.load(f))
    texts = [m["text"] for m in data.Corpus(args.corpus).meta]
    if args.heldout:
        texts += [r["text"] for r in heldout.read_tsv(args.heldout)]
    rng = random.Random(11)
    texts += [sentences.make_sentence(rng, k) for k in ("en", "ru", "mixed") for _ in range(args.samples)]
    pieces = bare_space_pairs(old, texts)
    new = Tokenizer([*old.merges, *(("Ġ", p) for p in pieces)], old.chunk_seconds)
    added = len(new.vocab) - len(old.vocab)
    left = bare_space_pairs(new, texts)
    print(f"{added} merges added; bare-space pairs left: {len(left)}")

    ck = torch.load(args.ckpt_in, map_location="cpu")
    emb = ck["model"]["tok.weight"]
    rows = [emb[: old.eot]]
    rows += [emb[old.ids[p]].unsqueeze(0) for p in pieces]
    rows.append(emb[old.eot:])
    ck["model"]["tok.weight"] = torch.cat(rows)
    assert ck["model"]["tok.weight"].shape[0] == len(new.vocab)
    ck["dims"] = {**ck["dims"], "n_vocab": len(new.vocab)}
    ck["tokenizer"] = new.to_json()
    ck.pop("opt", None)
    torch.save(ck, args.ckpt_out)
    with open(args.state_out, "w") as f:
        json.dump(new.to_json(), f, ensure_ascii=False)


if __name__ == "__main__":
    main()
