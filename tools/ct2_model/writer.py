"""Reads and writes CTranslate2-format Whisper model folders (model.bin version 6).

model.bin layout (little-endian, no padding):
  u32 binary version (6), string spec name ("WhisperSpec"), u32 spec revision (3),
  u32 variable count, then per variable in sorted name order:
    string name, u8 rank, rank x u32 dims, u8 dtype, u32 byte count, raw C-order data,
  then u32 alias count and (alias, target) string pairs.
  A string is u16 byte length including a trailing NUL, the UTF-8 bytes, NUL.
  dtype codes: 0 float32, 1 int8, 2 int16, 3 int32, 4 float16, 5 bfloat16.
int8 weights: `<name>` int8 = rint(w * scale) and `<name>_scale` float32 [out],
scale = 127 / max|row| (rows flattened for conv weights).

Folder files written next to model.bin: config.json (indent 2), vocabulary.json
(JSON list, indent 2, ASCII escapes), preprocessor_config.json (indent 2,
sorted keys) and, when given, tokenizer.json.
"""
import json
import os
import struct

import numpy as np

BINARY_VERSION = 6
SPEC_NAME = "WhisperSpec"
SPEC_REVISION = 3

DTYPE_CODES = {np.dtype(np.float32): 0, np.dtype(np.int8): 1, np.dtype(np.int16): 2,
               np.dtype(np.int32): 3, np.dtype(np.float16): 4}
CODE_DTYPES = {v: k for k, v in DTYPE_CODES.items()}
BFLOAT16 = 5


def _string(s):
    data = s.encode("utf-8") + b"\0"
    return struct.pack("<H", len(data)) + data


def write_model_bin(path, variables, aliases=None, spec_name=SPEC_NAME, revision=SPEC_REVISION):
    """variables: {name: numpy array (float32/int8/int16/int32/float16)}; aliases: {alias: target}."""
    out = bytearray()
    out += struct.pack("<I", BINARY_VERSION)
    out += _string(spec_name)
    out += struct.pack("<I", revision)
    out += struct.pack("<I", len(variables))
    for name in sorted(variables):
        value = np.asarray(variables[name], order="C")
        if value.dtype not in DTYPE_CODES:
            raise ValueError(f"{name}: unsupported dtype {value.dtype}")
        out += _string(name)
        out += struct.pack("<B", value.ndim)
        for dim in value.shape:
            out += struct.pack("<I", dim)
        data = value.astype(value.dtype.newbyteorder("<"), copy=False).tobytes()
        out += struct.pack("<B", DTYPE_CODES[value.dtype])
        out += struct.pack("<I", len(data))
        out += data
    aliases = aliases or {}
    out += struct.pack("<I", len(aliases))
    for alias in sorted(aliases):
        out += _string(alias) + _string(aliases[alias])
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, path)


def read_model_bin(path):
    """-> (spec name, revision, {name: array}, {alias: target}); bfloat16 comes back as uint16."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(fmt):
        nonlocal pos
        vals = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return vals

    def string():
        nonlocal pos
        (n,) = take("<H")
        s = data[pos: pos + n - 1].decode("utf-8")
        pos += n
        return s

    (version,) = take("<I")
    if version != BINARY_VERSION:
        raise ValueError(f"unsupported model.bin version {version}")
    spec = string()
    (revision,) = take("<I")
    (count,) = take("<I")
    variables = {}
    for _ in range(count):
        name = string()
        (rank,) = take("<B")
        shape = take("<" + "I" * rank) if rank else ()
        (code,) = take("<B")
        (nbytes,) = take("<I")
        dtype = np.dtype(np.uint16) if code == BFLOAT16 else CODE_DTYPES[code]
        arr = np.frombuffer(data, dtype=dtype.newbyteorder("<"), count=nbytes // dtype.itemsize,
                            offset=pos).reshape(shape)
        pos += nbytes
        variables[name] = arr.astype(dtype)
    (n_alias,) = take("<I")
    aliases = {}
    for _ in range(n_alias):
        a = string()
        aliases[a] = string()
    if pos != len(data):
        raise ValueError(f"{len(data) - pos} trailing bytes")
    return spec, revision, variables, aliases


def quantize_int8(w):
    """Per-row symmetric int8: (q, scale) with q = rint(w * scale), scale = 127 / max|row|."""
    rows = w.reshape(w.shape[0], -1).astype(np.float32)
    amax = np.abs(rows).max(axis=1)
    scale = np.where(amax > 0, np.float32(127.0) / np.maximum(amax, np.float32(1e-30)), np.float32(1.0))
    scale = scale.astype(np.float32)
    q = np.clip(np.rint(rows * scale[:, None]), -127, 127).astype(np.int8).reshape(w.shape)
    return q, scale


def whisper_variables(weights, n_heads, quantization="float32"):
    """CTranslate2 Whisper variables from a plain weight dict.

    `weights` keys (numpy float32, Linear weights [out, in]):
      conv1.weight [d, n_mels, 3], conv1.bias, conv2.weight [d, d, 3], conv2.bias,
      encoder.positions [n_audio_ctx, d],
      encoder.{i}.attn_ln.{weight,bias}, encoder.{i}.attn.{q,k,v,out}.{weight,bias} (k has no bias),
      encoder.{i}.mlp_ln.{weight,bias}, encoder.{i}.mlp.{fc1,fc2}.{weight,bias},
      encoder.ln_post.{weight,bias},
      decoder.embedding [vocab, d], decoder.positions [n_text_ctx, d],
      decoder.{i}.attn_ln, decoder.{i}.attn.*, decoder.{i}.cross_ln, decoder.{i}.cross.*,
      decoder.{i}.mlp_ln, decoder.{i}.mlp.*, decoder.ln.{weight,bias}.
    quantization: "float32", "float16" or "int8" (linear and conv weights int8 with scales,
    everything else float32). Returns (variables, aliases).
    """
    f32 = lambda a: np.asarray(a, dtype=np.float32)
    v = {}

    def ln(dst, src):
        v[dst + "/gamma"] = f32(weights[src + ".weight"])
        v[dst + "/beta"] = f32(weights[src + ".bias"])

    def lin(dst, w, b):
        v[dst + "/weight"] = f32(w)
        v[dst + "/bias"] = f32(b)

    def attention(dst, src, d, cross):
        q_w, k_w, v_w = (weights[f"{src}.{n}.weight"] for n in ("q", "k", "v"))
        q_b, v_b = weights[f"{src}.q.bias"], weights[f"{src}.v.bias"]
        zeros = np.zeros(d, dtype=np.float32)
        if cross:
            lin(dst + "/linear_0", q_w, q_b)
            lin(dst + "/linear_1", np.concatenate([k_w, v_w]), np.concatenate([zeros, v_b]))
            lin(dst + "/linear_2", weights[f"{src}.out.weight"], weights[f"{src}.out.bias"])
        else:
            lin(dst + "/linear_0", np.concatenate([q_w, k_w, v_w]), np.concatenate([q_b, zeros, v_b]))
            lin(dst + "/linear_1", weights[f"{src}.out.weight"], weights[f"{src}.out.bias"])

    def ffn(dst, src):
        ln(dst + "/layer_norm", src + "_ln")
        lin(dst + "/linear_0", weights[src + ".fc1.weight"], weights[src + ".fc1.bias"])
        lin(dst + "/linear_1", weights[src + ".fc2.weight"], weights[src + ".fc2.bias"])

    d = weights["conv1.weight"].shape[0]
    n_enc = len({k.split(".")[1] for k in weights if k.startswith("encoder.") and k.split(".")[1].isdigit()})
    n_dec = len({k.split(".")[1] for k in weights if k.startswith("decoder.") and k.split(".")[1].isdigit()})
    v["encoder/num_heads"] = np.array(n_heads, dtype=np.int16)
    v["decoder/num_heads"] = np.array(n_heads, dtype=np.int16)
    v["decoder/pre_norm"] = np.array(1, dtype=np.int8)
    v["decoder/activation"] = np.array(3, dtype=np.int8)  # GELU
    v["decoder/alibi"] = np.array(0, dtype=np.int8)
    v["decoder/alibi_use_positive_positions"] = np.array(0, dtype=np.int8)
    v["decoder/scale_alibi"] = np.array(0, dtype=np.int8)
    v["decoder/start_from_zero_embedding"] = np.array(0, dtype=np.int8)
    lin("encoder/conv1", weights["conv1.weight"], weights["conv1.bias"])
    lin("encoder/conv2", weights["conv2.weight"], weights["conv2.bias"])
    v["encoder/position_encodings/encodings"] = f32(weights["encoder.positions"])
    for i in range(n_enc):
        p = f"encoder/layer_{i}"
        ln(p + "/self_attention/layer_norm", f"encoder.{i}.attn_ln")
        attention(p + "/self_attention", f"encoder.{i}.attn", d, cross=False)
        ffn(p + "/ffn", f"encoder.{i}.mlp")
    ln("encoder/layer_norm", "encoder.ln_post")
    v["decoder/embeddings/weight"] = f32(weights["decoder.embedding"])
    v["decoder/position_encodings/encodings"] = f32(weights["decoder.positions"])
    v["decoder/scale_embeddings"] = np.array(0, dtype=np.int8)
    v["decoder/alignment_layer"] = np.array(-1, dtype=np.int16)
    v["decoder/alignment_heads"] = np.array(1, dtype=np.int16)
    for i in range(n_dec):
        p = f"decoder/layer_{i}"
        ln(p + "/self_attention/layer_norm", f"decoder.{i}.attn_ln")
        attention(p + "/self_attention", f"decoder.{i}.attn", d, cross=False)
        ln(p + "/attention/layer_norm", f"decoder.{i}.cross_ln")
        attention(p + "/attention", f"decoder.{i}.cross", d, cross=True)
        ffn(p + "/ffn", f"decoder.{i}.mlp")
    ln("decoder/layer_norm", "decoder.ln")
    aliases = {"decoder/projection/weight": "decoder/embeddings/weight"}
    return quantize_variables(v, quantization), aliases


def quantize_variables(variables, quantization):
    """A copy of `variables` stored as `quantization`: "float32" (unchanged), "float16"
    (every float32 array) or "int8" (float32 linear and conv weights, i.e. names ending
    in "/weight" with rank >= 2, as int8 with a `<name>_scale` row scale)."""
    if quantization not in ("float32", "float16", "int8"):
        raise ValueError(f"unknown quantization {quantization}")
    out = {}
    for name, value in variables.items():
        is_weight = name.endswith("/weight") and value.dtype == np.float32 and value.ndim >= 2
        if quantization == "int8" and is_weight:
            out[name], out[name + "_scale"] = quantize_int8(value)
        elif quantization == "float16" and value.dtype == np.float32:
            out[name] = value.astype(np.float16)
        else:
            out[name] = value
    return out


def write_json(path, obj, newline=True, **kw):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(obj, f, **kw)
        if newline:
            f.write("\n")
    os.replace(tmp, path)


def write_whisper_folder(folder, weights, n_heads, vocabulary, config, preprocessor,
                         quantization="float32", tokenizer_json=None):
    """Writes model.bin, config.json, vocabulary.json, preprocessor_config.json (and tokenizer.json)."""
    os.makedirs(folder, exist_ok=True)
    variables, aliases = whisper_variables(weights, n_heads, quantization)
    write_model_bin(os.path.join(folder, "model.bin"), variables, aliases)
    write_json(os.path.join(folder, "config.json"), config, indent=2)
    write_json(os.path.join(folder, "vocabulary.json"), vocabulary, newline=False, indent=2)
    write_json(os.path.join(folder, "preprocessor_config.json"), preprocessor, indent=2, sort_keys=True)
    if tokenizer_json is not None:
        write_json(os.path.join(folder, "tokenizer.json"), tokenizer_json, indent=2, ensure_ascii=False)


def preprocessor_config(n_mels=80, chunk_length=30, sampling_rate=16000, hop_length=160, n_fft=400):
    n_samples = chunk_length * sampling_rate
    return {"chunk_length": chunk_length, "feature_extractor_type": "WhisperFeatureExtractor",
            "feature_size": n_mels, "hop_length": hop_length, "n_fft": n_fft,
            "n_samples": n_samples, "nb_max_frames": n_samples // hop_length,
            "padding_side": "right", "padding_value": 0.0, "return_attention_mask": False,
            "sampling_rate": sampling_rate}


def weights_from_variables(variables):
    """Inverse of whisper_variables for float folders (used to check the writer)."""
    v = {k: (np.asarray(x, dtype=np.float32) if x.dtype == np.float16 else x) for k, x in variables.items()}
    w = {}

    def ln(src, dst):
        w[dst + ".weight"] = v[src + "/gamma"]
        w[dst + ".bias"] = v[src + "/beta"]

    d = v["encoder/conv1/weight"].shape[0]
    for n in ("conv1", "conv2"):
        w[n + ".weight"] = v[f"encoder/{n}/weight"]
        w[n + ".bias"] = v[f"encoder/{n}/bias"]
    w["encoder.positions"] = v["encoder/position_encodings/encodings"]
    w["decoder.positions"] = v["decoder/position_encodings/encodings"]
    w["decoder.embedding"] = v["decoder/embeddings/weight"]
    ln("encoder/layer_norm", "encoder.ln_post")
    ln("decoder/layer_norm", "decoder.ln")
    for side in ("encoder", "decoder"):
        i = 0
        while f"{side}/layer_{i}/ffn/linear_0/weight" in v:
            p, q = f"{side}/layer_{i}", f"{side}.{i}"
            ln(p + "/self_attention/layer_norm", q + ".attn_ln")
            fused, fb = v[p + "/self_attention/linear_0/weight"], v[p + "/self_attention/linear_0/bias"]
            for j, n in enumerate("qkv"):
                w[f"{q}.attn.{n}.weight"] = fused[j * d:(j + 1) * d]
                w[f"{q}.attn.{n}.bias"] = fb[j * d:(j + 1) * d]
            w[q + ".attn.out.weight"] = v[p + "/self_attention/linear_1/weight"]
            w[q + ".attn.out.bias"] = v[p + "/self_attention/linear_1/bias"]
            if side == "decoder":
                ln(p + "/attention/layer_norm", q + ".cross_ln")
                w[q + ".cross.q.weight"] = v[p + "/attention/linear_0/weight"]
                w[q + ".cross.q.bias"] = v[p + "/attention/linear_0/bias"]
                kv, kvb = v[p + "/attention/linear_1/weight"], v[p + "/attention/linear_1/bias"]
                w[q + ".cross.k.weight"], w[q + ".cross.v.weight"] = kv[:d], kv[d:]
                w[q + ".cross.k.bias"], w[q + ".cross.v.bias"] = kvb[:d], kvb[d:]
                w[q + ".cross.out.weight"] = v[p + "/attention/linear_2/weight"]
                w[q + ".cross.out.bias"] = v[p + "/attention/linear_2/bias"]
            ln(p + "/ffn/layer_norm", q + ".mlp_ln")
            for j, n in enumerate(("fc1", "fc2")):
                w[f"{q}.mlp.{n}.weight"] = v[f"{p}/ffn/linear_{j}/weight"]
                w[f"{q}.mlp.{n}.bias"] = v[f"{p}/ffn/linear_{j}/bias"]
            i += 1
    return w
