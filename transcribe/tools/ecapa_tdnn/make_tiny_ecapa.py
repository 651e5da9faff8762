#!/usr/bin/env python3
"""Writes an ecapa_tdnn language identifier with random weights as GGUF.

    make_tiny_ecapa.py --out model.gguf [--dims tiny|tiny32|voxlingua] [--seed N] [--f16] [--q8]
                       [--labels N] [--kernels k0,k1,k2,k3,k4] [--set key=json] [--drop name] [--variants variants.json]

--dims tiny: 20 mel bands, 16 channels, 5 labels (tests); tiny32: 32 channels and every matrix
width a multiple of 32, so that --q8 quantises them all; voxlingua: 60 mel bands, 1024 channels,
107 labels, the published language identifier's geometry (benchmarks).
--f16 stores the convolutions and matrices as F16; --q8 stores the 1×1 and dense matrices whose
rows are whole Q8_0 blocks as Q8_0.
--set key=json replaces a key: json is {"u32": 5}, {"f32": 1.5}, {"str": "x"}, {"i32[]": [...]},
{"str[]": [...]} or {"f32[]": [...]}. --drop removes a key or a tensor.
--variants FILE writes further files of the same weights, one per entry of a JSON list of
{"out": path, "set": {key: json}, "drop": [names], "tensors": {name: {"type": "f32", "shape": [...]}}};
a "tensors" entry replaces a tensor with random values of that type and numpy shape.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402

GGML_Q8_0 = 8

DIMS = {
    "tiny": dict(mels=20, channels=16, se=8, attention=8, embedding=12, hidden=10, labels=5),
    "tiny32": dict(mels=20, channels=32, se=32, attention=32, embedding=32, hidden=32, labels=5),
    "voxlingua": dict(mels=60, channels=1024, se=128, attention=128, embedding=256, hidden=512, labels=107),
}
KERNELS = [5, 3, 3, 3, 1]
DILATIONS = [1, 2, 3, 4, 1]
BASE_CODES = ["en", "de", "fr", "es", "it", "nl", "sv", "pl", "cs", "fi"]


def label_tables(n):
    codes = [BASE_CODES[i] if i < len(BASE_CODES) else "x%03d" % i for i in range(n)]
    names = ["Language %s" % c for c in codes]
    aliases = ["english=en", "deutsch=de"] if n >= 2 else []
    return codes, names, aliases


def triangles(n_bins, n_mels):
    """Triangular filters over evenly spaced bins, one row per band."""
    edges = np.linspace(0, n_bins - 1, n_mels + 2)
    k = np.arange(n_bins, dtype=np.float64)
    fb = np.zeros((n_mels, n_bins))
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        fb[m] = np.maximum(0.0, np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)))
    return fb.astype(np.float32)


def quantize_q8_0(a):
    """Q8_0 blocks of 32 values along the innermost axis: an f16 scale and 32 int8."""
    flat = np.ascontiguousarray(a, dtype=np.float32).reshape(-1, 32)
    amax = np.abs(flat).max(axis=1)
    d = (amax / 127.0).astype(np.float16)
    inv = np.where(d.astype(np.float32) > 0, 1.0 / np.maximum(d.astype(np.float32), 1e-30), 0.0)
    q = np.clip(np.round(flat * inv[:, None]), -127, 127).astype(np.int8)
    out = np.zeros((flat.shape[0], 34), dtype=np.uint8)
    out[:, 0:2] = d.view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out


def model_weights(dims, seed, kernels):
    """name -> (kind, numpy array); kind is "vec", "conv" or "mat" (numpy order, outermost first)."""
    rng = np.random.default_rng(seed)
    c, mels = dims["channels"], dims["mels"]
    m, w = 3 * c, c // 8
    se, a, e, hc, n = dims["se"], dims["attention"], dims["embedding"], dims["hidden"], dims["labels"]
    t = {}

    def mat(name, n_in, n_out, kind="mat", taps=None):
        shape = (n_out, n_in) if taps is None else (taps, n_out, n_in)
        fan_in = n_in * (taps or 1)
        t[name] = (kind, (rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32))

    def affine(prefix, n_out, bn="bn."):
        t[prefix + "bias"] = ("vec", (0.1 * rng.standard_normal(n_out)).astype(np.float32))
        t[prefix + bn + "scale"] = ("vec", rng.uniform(0.5, 1.5, n_out).astype(np.float32))
        t[prefix + bn + "shift"] = ("vec", (0.1 * rng.standard_normal(n_out)).astype(np.float32))

    def tdnn(prefix, n_in, n_out):
        mat(prefix + ".weight", n_in, n_out)
        affine(prefix + ".", n_out)

    t["frontend.mel_filterbank"] = ("vec", triangles(400 // 2 + 1, mels))
    mat("blk.0.conv.weight", mels, c, "conv", kernels[0])
    t["blk.0.conv.weight"] = ("conv", t["blk.0.conv.weight"][1] * 0.1)  # the features are in dB
    t["blk.0.conv.bias"] = ("vec", (0.1 * rng.standard_normal(c)).astype(np.float32))
    t["blk.0.bn.scale"] = ("vec", rng.uniform(0.5, 1.5, c).astype(np.float32))
    t["blk.0.bn.shift"] = ("vec", (0.1 * rng.standard_normal(c)).astype(np.float32))
    for b in (1, 2, 3):
        p = "blk.%d" % b
        tdnn(p + ".tdnn1", c, c)
        for k in range(7):
            q = "%s.res2.%d." % (p, k)
            mat(q + "conv.weight", w, w, "conv", kernels[b])
            t[q + "conv.bias"] = ("vec", (0.1 * rng.standard_normal(w)).astype(np.float32))
            t[q + "bn.scale"] = ("vec", rng.uniform(0.5, 1.5, w).astype(np.float32))
            t[q + "bn.shift"] = ("vec", (0.1 * rng.standard_normal(w)).astype(np.float32))
        tdnn(p + ".tdnn2", c, c)
        mat(p + ".se.c1.weight", c, se)
        t[p + ".se.c1.bias"] = ("vec", (0.1 * rng.standard_normal(se)).astype(np.float32))
        mat(p + ".se.c2.weight", se, c)
        t[p + ".se.c2.bias"] = ("vec", (0.1 * rng.standard_normal(c)).astype(np.float32))
    for i in (1, 2, 3):
        mat("mfa.w%d.weight" % i, c, m)
    affine("mfa.", m)
    for part in ("x", "mean", "std"):
        mat("asp.tdnn.%s.weight" % part, m, a)
    affine("asp.tdnn.", a)
    mat("asp.attn.weight", a, m)
    t["asp.attn.bias"] = ("vec", (0.1 * rng.standard_normal(m)).astype(np.float32))
    mat("fc.weight", 2 * m, e)
    t["fc.bias"] = ("vec", (0.1 * rng.standard_normal(e)).astype(np.float32))
    mat("cls.l1.weight", e, hc)
    t["cls.l1.bias"] = ("vec", (0.1 * rng.standard_normal(hc)).astype(np.float32))
    mat("cls.out.weight", hc, n)
    t["cls.out.bias"] = ("vec", (0.1 * rng.standard_normal(n)).astype(np.float32))
    return t


def keys(dims, kernels):
    codes, names, aliases = label_tables(dims["labels"])
    c = dims["channels"]
    return {
        "general.architecture": gg.string("ecapa_tdnn"),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.num_mels": gg.u32(dims["mels"]),
        "stt.frontend.window": gg.string("hamming_periodic"),
        "stt.frontend.pad_mode": gg.string("constant"),
        "stt.frontend.log_clamp_min": gg.f32(1e-10),
        "stt.frontend.top_db": gg.f32(80.0),
        "stt.frontend.normalize": gg.string("sentence_mean"),
        "stt.ecapa_tdnn.channels": gg.arr(gg.INT32, [c, c, c, c, 3 * c]),
        "stt.ecapa_tdnn.kernel_sizes": gg.arr(gg.INT32, kernels),
        "stt.ecapa_tdnn.dilations": gg.arr(gg.INT32, DILATIONS),
        "stt.ecapa_tdnn.res2net_scale": gg.u32(8),
        "stt.ecapa_tdnn.se_channels": gg.u32(dims["se"]),
        "stt.ecapa_tdnn.attention_channels": gg.u32(dims["attention"]),
        "stt.ecapa_tdnn.asp_eps": gg.f32(1e-12),
        "stt.ecapa_tdnn.embedding_dim": gg.u32(dims["embedding"]),
        "stt.ecapa_tdnn.classifier_hidden": gg.u32(dims["hidden"]),
        "stt.ecapa_tdnn.classifier_leaky_slope": gg.f32(0.01),
        "stt.langid.labels.codes": gg.arr(gg.STRING, codes),
        "stt.langid.labels.names": gg.arr(gg.STRING, names),
        "stt.langid.labels.aliases": gg.arr(gg.STRING, aliases),
    }


def typed(recipe):
    (kind, value), = recipe.items()
    return {"u32": gg.u32, "i32": gg.i32, "f32": gg.f32, "str": gg.string, "bool": gg.boolean,
            "i32[]": lambda v: gg.arr(gg.INT32, v), "u32[]": lambda v: gg.arr(gg.UINT32, v),
            "f32[]": lambda v: gg.arr(gg.FLOAT32, v), "str[]": lambda v: gg.arr(gg.STRING, v)}[kind](value)


def stored(kind, array, f16, q8):
    """(array, ggml type) as written: vectors stay F32."""
    if kind == "vec":
        return array, gg.GGML_F32
    if kind == "mat" and q8 and array.shape[-1] % 32 == 0:
        return quantize_q8_0(array), GGML_Q8_0
    return array, gg.GGML_F16 if f16 else gg.GGML_F32


def write(path, kv, tensors, f16, q8, sets=None, drops=(), replaced=None, rng=None):
    w = gg.GGUFWriter()
    kv = dict(kv)
    for k, v in (sets or {}).items():
        kv[k] = typed(v)
    for k, v in kv.items():
        if k not in drops:
            w.set(k, v)
    for name, (kind, a) in tensors.items():
        if name in drops:
            continue
        if replaced and name in replaced:
            r = replaced[name]
            gtype = {"f32": gg.GGML_F32, "f16": gg.GGML_F16}[r["type"]]
            w.add_tensor(name, rng.standard_normal(r["shape"]).astype(np.float32), gtype)
            continue
        data, gtype = stored(kind, a, f16, q8)
        if gtype == GGML_Q8_0:
            add_q8_0(w, name, data, a.shape)
        else:
            w.add_tensor(name, data, gtype)
    w.write(path)


def add_q8_0(w, name, blocks, shape):
    """The writer takes arrays whose byte layout is the tensor's; the shape it records is the
    array's, so the blocks go in as bytes and the recorded shape is patched afterwards."""
    w.add_tensor(name, blocks.reshape(-1), gg.GGML_I8)
    n, _, a = w.tensors[-1]
    w.tensors[-1] = (n, GGML_Q8_0, _QuantArray(a, shape))


class _QuantArray:
    """Raw bytes with the logical (numpy-order) shape of the quantised tensor."""

    def __init__(self, raw, shape):
        self.raw, self.shape = raw, tuple(shape)

    def tobytes(self):
        return self.raw.tobytes()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--dims", default="tiny", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--labels", type=int)
    ap.add_argument("--kernels", help="five comma-separated kernel sizes (default %s)" % ",".join(map(str, KERNELS)))
    ap.add_argument("--f16", action="store_true")
    ap.add_argument("--q8", action="store_true")
    ap.add_argument("--set", action="append", default=[])
    ap.add_argument("--drop", action="append", default=[])
    ap.add_argument("--variants")
    args = ap.parse_args()
    dims = dict(DIMS[args.dims])
    if args.labels:
        dims["labels"] = args.labels
    kernels = [int(k) for k in args.kernels.split(",")] if args.kernels else KERNELS
    tensors = model_weights(dims, args.seed, kernels)
    kv = keys(dims, kernels)
    sets = {}
    for s in args.set:
        k, v = s.split("=", 1)
        sets[k] = json.loads(v)
    write(args.out, kv, tensors, args.f16, args.q8, sets, set(args.drop))
    if args.variants:
        rng = np.random.default_rng(args.seed + 1000)
        for v in json.load(open(args.variants)):
            write(v["out"], kv, tensors, args.f16, args.q8, v.get("set"), set(v.get("drop", [])),
                  v.get("tensors"), rng)


if __name__ == "__main__":
    main()
