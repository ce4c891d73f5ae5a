"""The GigaAM-format stand-in: a small character-level encoder with a CTC head, an LSTM(320)
predictor and a joint network, with the tensor shapes of the published v3 models
(768-wide encoder output, 320-wide predictor state)."""
import torch
import torch.nn as nn
import torch.nn.functional as F

import vocab

N_MELS = 64
ENC_OUT = 768
PRED = 320


class Encoder(nn.Module):
    def __init__(self, d=128, layers=3):
        super().__init__()
        self.conv1 = nn.Conv1d(N_MELS, d, 3, stride=2, padding=1)
        self.conv2 = nn.Conv1d(d, d, 3, stride=2, padding=1)
        self.lstm = nn.LSTM(d, d // 2, num_layers=layers, bidirectional=True, batch_first=True, dropout=0.1)
        self.proj = nn.Linear(d, ENC_OUT)

    def forward(self, features, lengths, packed=False):
        """features [B, 64, T], lengths int64 [B] -> encoded [B, 768, T'], T' lengths."""
        t = features.shape[2]
        mask = (torch.arange(t, device=features.device)[None, :] < lengths[:, None]).to(features.dtype)
        x = (features + 6.0) / 4.0 * mask[:, None, :]
        x = F.relu(self.conv1(x))
        x = F.relu(self.conv2(x))
        out_len = torch.div(lengths - 1, 4, rounding_mode="floor") + 1
        x = x.transpose(1, 2)
        if packed:
            p = nn.utils.rnn.pack_padded_sequence(x, out_len.cpu(), batch_first=True, enforce_sorted=False)
            h, _ = self.lstm(p)
            h, _ = nn.utils.rnn.pad_packed_sequence(h, batch_first=True, total_length=x.shape[1])
        else:
            h, _ = self.lstm(x)
        return self.proj(h).transpose(1, 2), out_len


class CtcHead(nn.Module):
    def __init__(self, vocab_size=vocab.SIZE):
        super().__init__()
        self.out = nn.Conv1d(ENC_OUT, vocab_size, 1)

    def forward(self, encoded):
        """[B, 768, T'] -> log_probs [B, T', V]."""
        return F.log_softmax(self.out(encoded).transpose(1, 2), dim=-1)


class Predictor(nn.Module):
    def __init__(self, vocab_size=vocab.SIZE, emb=64):
        super().__init__()
        self.embed = nn.Embedding(vocab_size, emb)
        self.lstm = nn.LSTM(emb, PRED, num_layers=1, batch_first=True)

    def forward(self, tokens, h, c):
        """tokens [B, U], h/c [1, B, 320] -> dec [B, U, 320], h, c."""
        out, (h, c) = self.lstm(self.embed(tokens), (h, c))
        return out, h, c


class Joint(nn.Module):
    def __init__(self, vocab_size=vocab.SIZE, hidden=128):
        super().__init__()
        self.enc = nn.Linear(ENC_OUT, hidden)
        self.pred = nn.Linear(PRED, hidden)
        self.out = nn.Linear(hidden, vocab_size)

    def forward(self, enc, dec):
        """enc [B, 768, T], dec [B, 320, U] -> log-probabilities [B, T, U, V]."""
        e = self.enc(enc.transpose(1, 2)).unsqueeze(2)
        d = self.pred(dec.transpose(1, 2)).unsqueeze(1)
        return F.log_softmax(self.out(F.relu(e + d)), dim=-1)


class StandIn(nn.Module):
    def __init__(self):
        super().__init__()
        self.encoder = Encoder()
        self.ctc = CtcHead()
        self.predictor = Predictor()
        self.joint = Joint()
