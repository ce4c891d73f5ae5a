"""Tiny segmentation-shaped ONNX files for the runner's tests: 7, 11 and 5 classes, one emitting
raw scores instead of log-probabilities, and one with a rank-2 output.

    python3 tools/diarization/make_test_models.py tests/data/diarization
"""
import os
import sys

import torch
import torch.nn as nn

torch.backends.mkldnn.enabled = False


class Tiny(nn.Module):
    def __init__(self, classes, log_softmax=True, rank2=False):
        super().__init__()
        g = torch.Generator().manual_seed(classes)
        self.conv = nn.Conv1d(1, classes, 1024, stride=270, bias=True)
        self.conv.weight.data = torch.randn(classes, 1, 1024, generator=g) * 0.05
        self.conv.bias.data = torch.randn(classes, generator=g)
        self.log_softmax, self.rank2 = log_softmax, rank2

    def forward(self, input_values):
        y = self.conv(input_values).transpose(1, 2)  # [1, 589, C]
        if self.log_softmax:
            y = torch.log_softmax(y, dim=-1)
        return y[0] if self.rank2 else y


def main():
    out = sys.argv[1]
    x = torch.zeros(1, 1, 160000)
    for name, model in [("tiny_seg_7.onnx", Tiny(7)), ("tiny_seg_11.onnx", Tiny(11)), ("tiny_seg_5.onnx", Tiny(5)),
                        ("tiny_seg_raw_scores.onnx", Tiny(7, log_softmax=False)),
                        ("tiny_seg_rank2.onnx", Tiny(7, rank2=True))]:
        torch.onnx.export(model, x, os.path.join(out, name), input_names=["input_values"],
                          output_names=["logits"], opset_version=13)


if __name__ == "__main__":
    main()
