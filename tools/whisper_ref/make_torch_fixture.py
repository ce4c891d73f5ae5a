#!/usr/bin/python3
"""Writes the PyTorch-reference fixture of the Whisper engine tests:
two small seeded random-weight model folders (float32 and int8) made with
ct2_writer.py and tools/ct2_model/writer.py, each with a small byte-level BPE tokenizer.json, and the
outputs of torch_reference.py's forward pass on a deterministic input.

Usage: /usr/bin/python3 tools/whisper_ref/make_torch_fixture.py [OUT_DIR]
       (OUT_DIR defaults to tests/data/whisper/torch_ref)
"""
import collections
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ct2_model"))
import ct2_writer  # noqa: E402
import writer  # noqa: E402
from torch_reference import Reference  # noqa: E402

SEED = 20260
N_MELS = 80
FRAMES = 3000
# d_model, heads, encoder layers, decoder layers (head size 8, FFN 128).
SHAPE = (32, 4, 3, 2)
MERGES = 120
GREEDY_STEPS = 24
LOGIT_STEPS = 4  # generated tokens whose logits are kept after the prompt's

TEXT = ("the quick brown fox jumps over the lazy dog while the other dogs watch the fox and the cat. "
        "speech recognition turns spoken words into written text, one short window of audio at a time. "
        "there is a lot of noise in the room, so the model listens to the voice and ignores the rest.")


def byte_tokens():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    order = bs + [b for b in range(256) if b not in bs]
    mapped = {b: chr(b) for b in bs}
    n = 0
    for b in range(256):
        if b not in mapped:
            mapped[b] = chr(256 + n)
            n += 1
    return [mapped[b] for b in order], mapped


def train_bpe(text, merges, mapped):
    words = collections.Counter()
    for i, w in enumerate(text.split(" ")):
        word = (" " if i else "") + w
        words[tuple(mapped[b] for b in word.encode("utf-8"))] += 1
    result = []
    for _ in range(merges):
        pairs = collections.Counter()
        for word, count in words.items():
            for a, b in zip(word, word[1:]):
                pairs[(a, b)] += count
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        result.append(best)
        merged = collections.Counter()
        for word, count in words.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] += count
        words = merged
    return result


def vocabulary_and_tokenizer():
    tokens, mapped = byte_tokens()
    merges = train_bpe(TEXT, MERGES, mapped)
    for a, b in merges:
        if a + b not in tokens:
            tokens.append(a + b)
    specials = ["<|endoftext|>", "<|startoftranscript|>"] + ["<|%s|>" % lang for lang in ct2_writer.LANGUAGES]
    specials += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                 "<|notimestamps|>"]
    specials += ["<|%.2f|>" % (i * 0.02) for i in range(1501)]
    first_special = len(tokens)
    tokens += specials
    tokenizer = {
        "version": "1.0",
        "added_tokens": [{"id": first_special + i, "content": t, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}
                         for i, t in enumerate(specials) if not t[2].isdigit()],  # timestamps left out
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False,
                  "vocab": {t: i for i, t in enumerate(tokens[:first_special])},
                  "merges": ["%s %s" % m for m in merges]},
    }
    return tokens, tokenizer


def test_mel():
    """[80, 3000] values in [-1.2, 0.8) from an integer hash; the C++ test
    computes the same float32 values."""
    i = np.arange(N_MELS * FRAMES, dtype=np.uint64)
    k = ((i * np.uint64(2654435761)) % np.uint64(2 ** 32)) >> np.uint64(8)
    mel = (k.astype(np.int64) - 2 ** 23).astype(np.float32) / np.float32(2 ** 23) - np.float32(0.2)
    return mel.reshape(N_MELS, FRAMES)


def write_folder(out_dir, quantization, tokens, tokenizer):
    ids = {t: i for i, t in enumerate(tokens)}
    variables, dec_layers, heads = ct2_writer.random_whisper(SHAPE, n_mels=N_MELS, seed=SEED, vocab=len(tokens),
                                                             eot=ids["<|endoftext|>"])
    variables = writer.quantize_variables(variables, quantization)
    os.makedirs(out_dir, exist_ok=True)
    writer.write_model_bin(os.path.join(out_dir, "model.bin"), variables,
                           {"decoder/projection/weight": "decoder/embeddings/weight"})
    specials = [ids[t] for t in ("<|startoftranscript|>", "<|translate|>", "<|transcribe|>", "<|startoflm|>",
                                 "<|startofprev|>", "<|nospeech|>")]
    config = {
        "alignment_heads": [[dec_layers - 1, h] for h in range(heads)],
        "lang_ids": [ids["<|%s|>" % lang] for lang in ct2_writer.LANGUAGES],
        "suppress_ids": [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93]
                        + specials,
        "suppress_ids_begin": [ids["\u0120"], ids["<|endoftext|>"]],
    }
    dumps = {
        "vocabulary.json": (tokens, {"indent": 2}),
        "config.json": (config, {"indent": 2}),
        "tokenizer.json": (tokenizer, {"ensure_ascii": False}),
        "preprocessor_config.json": ({"chunk_length": 30, "feature_extractor_type": "WhisperFeatureExtractor",
                                      "feature_size": N_MELS, "hop_length": 160, "n_fft": 400,
                                      "n_samples": 480000, "nb_max_frames": 3000, "padding_side": "right",
                                      "padding_value": 0.0, "return_attention_mask": False,
                                      "sampling_rate": 16000}, {"indent": 2}),
    }
    for name, (obj, kw) in dumps.items():
        with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
            json.dump(obj, f, **kw)
            f.write("\n")
    return config, ids


def reference_outputs(model_dir, config, tokens, ids, mel):
    ref = Reference(model_dir)
    with torch.no_grad():
        enc = ref.encode(mel)
        np.save(os.path.join(model_dir, "ref_encoder_output.npy"), enc.numpy().astype(np.float32))
        state = ref.start(enc)
        lang_logits = ref.step(state, ids["<|startoftranscript|>"])
        probs = torch.softmax(lang_logits[config["lang_ids"]], dim=-1)
        ranked = sorted(((tokens[i][2:-2], float(p)) for i, p in zip(config["lang_ids"], probs)),
                        key=lambda t: -t[1])
        no_speech = float(torch.softmax(lang_logits, dim=-1)[ids["<|nospeech|>"]])

        prompt = [ids[t] for t in ("<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>")]
        state = ref.start(enc)
        rows = []
        for t in prompt:
            logits = ref.step(state, t)
            rows.append(logits)
        suppress = sorted(set(config["suppress_ids"]))
        greedy, log_probs = [], []
        for step in range(GREEDY_STEPS):
            masked = logits.clone()
            masked[suppress] = -np.inf
            if step == 0:
                masked[config["suppress_ids_begin"]] = -np.inf
            lp = torch.log_softmax(masked, dim=-1)
            token = int(torch.argmax(masked))
            log_probs.append(float(lp[token]))
            if token == ids["<|endoftext|>"]:
                break
            greedy.append(token)
            logits = ref.step(state, token)
            if len(rows) < len(prompt) + LOGIT_STEPS:
                rows.append(logits)
        np.save(os.path.join(model_dir, "ref_logits.npy"), torch.stack(rows).numpy().astype(np.float32))
    result = {
        "generator": "tools/whisper_ref/make_torch_fixture.py",
        "mel_sum": float(mel.astype(np.float64).sum()),
        "prompt_ids": prompt,
        "logits_input_ids": (prompt + greedy)[:len(rows)],
        "greedy_ids": greedy,
        "greedy_ended": len(greedy) < GREEDY_STEPS,
        "greedy_log_probs": log_probs,
        "no_speech_prob": no_speech,
        "languages": ranked,
    }
    with open(os.path.join(model_dir, "reference.json"), "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    return result


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "tests", "data", "whisper",
                                                              "torch_ref")
    torch.manual_seed(0)
    tokens, tokenizer = vocabulary_and_tokenizer()
    mel = test_mel()
    for quantization in ("float32", "int8"):
        model_dir = os.path.join(out, quantization)
        config, ids = write_folder(model_dir, quantization, tokens, tokenizer)
        r = reference_outputs(model_dir, config, tokens, ids, mel)
        print(quantization, "vocabulary", len(tokens), "greedy", r["greedy_ids"], "top languages", r["languages"][:3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
