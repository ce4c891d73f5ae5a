"""Checks the writer against CTranslate2-written folders: reading a float32
folder and writing it again (float32, float16, int8) must give identical bytes.

usage: check_writer.py FIXTURE_DIR  (the ct2-micro folder)
"""
import filecmp
import json
import os
import sys
import tempfile

import writer


def main(fixtures):
    src = os.path.join(fixtures, "micro-80-float32")
    _, _, variables, _ = writer.read_model_bin(os.path.join(src, "model.bin"))
    weights = writer.weights_from_variables(variables)
    n_heads = int(variables["encoder/num_heads"])
    with open(os.path.join(src, "config.json")) as f:
        config = json.load(f)
    with open(os.path.join(src, "vocabulary.json")) as f:
        vocabulary = json.load(f)
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for quant, folder in (("float32", "micro-80-float32"), ("float16", "micro-80-float16"),
                              ("int8", "micro-80-int8")):
            out = os.path.join(tmp, quant)
            writer.write_whisper_folder(out, weights, n_heads, vocabulary, config,
                                        writer.preprocessor_config(80, 30), quantization=quant)
            for name in ("model.bin", "config.json", "vocabulary.json", "preprocessor_config.json"):
                same = filecmp.cmp(os.path.join(out, name), os.path.join(fixtures, folder, name), shallow=False)
                print(f"{folder}/{name}: {'identical' if same else 'DIFFERENT'}")
                ok &= same
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
