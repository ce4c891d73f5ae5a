"""Writes a trained stand-in as a GigaAM v3 ONNX folder (the file names, tensor names and
shapes of the published folders) and the goldens the C++ tests compare against.

usage: export_onnx.py CHECKPOINT OUT_DIR [--goldens DIR]
Files: config.json, v3_vocab.txt, v3_e2e_ctc_vocab.txt (257), v3_e2e_rnnt_vocab.txt (1025),
v3_ctc.onnx, v3_rnnt_{encoder,decoder,joint}.onnx and the same four for v3_e2e. The e2e models
are the character model with its output rows placed at the ids of a SentencePiece-format
vocabulary (word pieces, capitals and punctuation that the stand-in never emits).
Weights are rounded to float16 and stored so (a Cast to float32 in front), which halves the
files; the PyTorch goldens use the same rounded weights.
"""
import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vocab  # noqa: E402
from standin import PRED, StandIn, CtcHead, Joint, Predictor  # noqa: E402

torch.backends.mkldnn.enabled = False
OPSET = 17
CONFIG = {"model_type": "gigaam", "version": "v3", "features_size": 64, "subsampling_factor": 4,
          "max_tokens_per_step": 3}


def e2e_tokens(size):
    """A SentencePiece-format list of `size` entries, the last "<blk>": "<unk>", "▁", the
    letters, capitals, punctuation, then word pieces."""
    toks = ["<unk>", "▁"] + vocab.LETTERS + [c.upper() for c in vocab.LETTERS] + [".", ",", "?", "!", "-"]
    words = ["▁" + w for w in ["при", "на", "по", "за", "не", "от", "до", "со", "вы", "пере", "раз", "под", "без"]]
    toks += words
    pairs = [a + b for a in vocab.LETTERS for b in vocab.LETTERS]
    for piece in [p for pair in pairs for p in ("▁" + pair, pair)]:
        if len(toks) >= size - 1:
            break
        if piece not in toks:
            toks.append(piece)
    return toks + ["<blk>"]


def e2e_index(tokens):
    """char-model id -> e2e id."""
    return [tokens.index(t) for t in vocab.TOKENS] + [len(tokens) - 1]


def remap_linear(old_w, old_b, index, size):
    w = torch.zeros(size, *old_w.shape[1:])
    b = torch.full((size,), -30.0)
    w[index] = old_w
    b[index] = old_b
    return w, b


class CtcModel(nn.Module):
    def __init__(self, encoder, head):
        super().__init__()
        self.encoder, self.head = encoder, head

    def forward(self, features, feature_lengths):
        enc, _ = self.encoder(features, feature_lengths)
        return self.head(enc)


class EncoderModel(nn.Module):
    def __init__(self, encoder):
        super().__init__()
        self.encoder = encoder

    def forward(self, audio_signal, length):
        enc, n = self.encoder(audio_signal, length)
        return enc, n.to(torch.int32)


class DecoderModel(nn.Module):
    def __init__(self, predictor):
        super().__init__()
        self.predictor = predictor

    def forward(self, x, h, c):
        return self.predictor(x, h, c)


def store_float16(path):
    """Float initializers of 256+ values become float16 with a Cast in front."""
    m = onnx.load(path)
    g = m.graph
    casts, keep = [], []
    for init in g.initializer:
        arr = numpy_helper.to_array(init)
        if init.data_type == TensorProto.FLOAT and arr.size >= 256:
            half = numpy_helper.from_array(arr.astype(np.float16), init.name + "_f16")
            keep.append(half)
            casts.append(helper.make_node("Cast", [half.name], [init.name], to=TensorProto.FLOAT))
        else:
            keep.append(init)
    del g.initializer[:]
    g.initializer.extend(keep)
    nodes = list(g.node)
    del g.node[:]
    g.node.extend(casts + nodes)
    onnx.checker.check_model(m)
    onnx.save(m, path)


def export(module, args, path, inputs, outputs, dynamic):
    torch.onnx.export(module, args, path, input_names=inputs, output_names=outputs, dynamic_axes=dynamic,
                      opset_version=OPSET, do_constant_folding=True)
    store_float16(path)


def build(ckpt):
    model = StandIn()
    model.load_state_dict(torch.load(ckpt)["model"])
    model.eval()
    with torch.no_grad():
        for p in model.parameters():
            p.copy_(p.half().float())
    return model


def heads(model, size):
    """(ctc head, joint, predictor) with output rows and embedding rows at the e2e vocabulary's
    ids; None size = the character model."""
    if size is None:
        return model.ctc, model.joint, model.predictor
    tokens = e2e_tokens(size)
    idx = e2e_index(tokens)
    ctc = CtcHead(size)
    w, b = remap_linear(model.ctc.out.weight.data, model.ctc.out.bias.data, idx, size)
    ctc.out.weight.data, ctc.out.bias.data = w, b
    joint = Joint(size)
    joint.enc.load_state_dict(model.joint.enc.state_dict())
    joint.pred.load_state_dict(model.joint.pred.state_dict())
    w, b = remap_linear(model.joint.out.weight.data, model.joint.out.bias.data, idx, size)
    joint.out.weight.data, joint.out.bias.data = w, b
    pred = Predictor(size)
    pred.lstm.load_state_dict(model.predictor.lstm.state_dict())
    emb = torch.zeros(size, model.predictor.embed.weight.shape[1])
    emb[idx] = model.predictor.embed.weight.data
    pred.embed.weight.data = emb
    return ctc.eval(), joint.eval(), pred.eval()


def write_folder(model, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(CONFIG, f)
    vocab.write(os.path.join(out, "v3_vocab.txt"))
    vocab.write(os.path.join(out, "v3_e2e_ctc_vocab.txt"), e2e_tokens(257))
    vocab.write(os.path.join(out, "v3_e2e_rnnt_vocab.txt"), e2e_tokens(1025))
    feats = torch.randn(1, 64, 200)
    lens = torch.tensor([200], dtype=torch.int64)
    for stem, ctc_size, rnnt_size in (("v3", None, None), ("v3_e2e", 257, 1025)):
        ctc, _, _ = heads(model, ctc_size)
        _, joint, predictor = heads(model, rnnt_size)
        blank = vocab.BLANK if rnnt_size is None else rnnt_size - 1
        export(CtcModel(model.encoder, ctc), (feats, lens), os.path.join(out, f"{stem}_ctc.onnx"),
               ["features", "feature_lengths"], ["log_probs"],
               {"features": {0: "batch", 2: "time"}, "feature_lengths": {0: "batch"}, "log_probs": {0: "batch", 1: "frames"}})
        export(EncoderModel(model.encoder), (feats, lens), os.path.join(out, f"{stem}_rnnt_encoder.onnx"),
               ["audio_signal", "length"], ["encoded", "encoded_len"],
               {"audio_signal": {0: "batch", 2: "time"}, "length": {0: "batch"}, "encoded": {0: "batch", 2: "frames"},
                "encoded_len": {0: "batch"}})
        h = torch.zeros(1, 1, PRED)
        export(DecoderModel(predictor), (torch.tensor([[blank]]), h, h.clone()),
               os.path.join(out, f"{stem}_rnnt_decoder.onnx"), ["x", "h.1", "c.1"], ["dec", "h", "c"], None)
        export(joint, (torch.randn(1, 768, 1), torch.randn(1, PRED, 1)), os.path.join(out, f"{stem}_rnnt_joint.onnx"),
               ["enc", "dec"], ["joint"], None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("out")
    args = ap.parse_args()
    torch.set_num_threads(3)
    model = build(args.checkpoint)
    write_folder(model, args.out)
    for name in sorted(os.listdir(args.out)):
        print(name, os.path.getsize(os.path.join(args.out, name)))


if __name__ == "__main__":
    main()
