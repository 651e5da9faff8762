#!/usr/bin/env python3
"""Writes a gigaam model with random weights and a small letter vocabulary.

    make_tiny_gigaam.py --out model.gguf [--head rnnt|ctc] [--dims test|v3] [--seed N] [--f16]
                        [--n-fft N] [--set KEY=JSON] [--tensor NAME=SHAPE] [--variants FILE]

--dims test is a model of a few kilobytes (8 mel bands, width 16, two blocks); --dims v3 has the
sizes of the released v3 models (64 mel bands over a 320-point FFT, width 768, 16 blocks of 16
heads, predictor and joint of 320, 1025 classes) for benchmarks; --dims v3_head puts the v3 heads
(predictor and joint of 320, 1025 classes) on the test encoder, for host products of their real
sizes behind an encoder that costs nothing. The last class is the blank.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402
import tiny_cli  # noqa: E402

DIMS = {
    "test": dict(mels=8, n_fft=400, win=400, d=16, heads=2, ff=32, layers=2, conv=5, subs=3, pred=12, joint=14,
                 classes=20),
    "v3": dict(mels=64, n_fft=320, win=320, d=768, heads=16, ff=3072, layers=16, conv=5, subs=5, pred=320,
               joint=320, classes=1025),
}
DIMS["v3_head"] = dict(DIMS["test"], pred=320, joint=320, classes=1025)


def mel_bank(n_mels, n_fft, sr=16000):
    """Triangles evenly spaced on the HTK mel scale, [n_mels, n_fft/2+1]."""
    bins = n_fft // 2 + 1
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)  # noqa: E731
    hz = lambda m: 700.0 * (10 ** (m / 2595.0) - 1.0)  # noqa: E731
    pts = hz(np.linspace(mel(0.0), mel(sr / 2), n_mels + 2))
    freqs = np.linspace(0, sr / 2, bins)
    fb = np.zeros((n_mels, bins))
    for i in range(n_mels):
        lo, c, hi = pts[i], pts[i + 1], pts[i + 2]
        fb[i] = np.maximum(0, np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c)))
    return fb.astype(np.float32)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--head", default="rnnt", choices=["rnnt", "ctc"])
    ap.add_argument("--dims", default="test", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--f16", action="store_true", help="store matrices as F16")
    ap.add_argument("--n-fft", type=int, help="FFT size (the window shrinks to fit)")
    tiny_cli.add_arguments(ap)
    args = ap.parse_args(argv)
    dm = dict(DIMS[args.dims])
    if args.n_fft:
        dm["n_fft"] = args.n_fft
        dm["win"] = min(dm["win"], args.n_fft)
    rng = np.random.default_rng(args.seed)

    def rnd(*shape, scale=None):
        s = (1.0 / np.sqrt(shape[-1])) if scale is None else scale
        return (rng.standard_normal(shape) * s).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32), (0.1 * rng.standard_normal(n)).astype(np.float32)

    d, ff, c = dm["d"], dm["ff"], dm["classes"]
    w = {}
    w["frontend.mel_filterbank"] = mel_bank(dm["mels"], dm["n_fft"])
    i = np.arange(dm["win"])
    w["frontend.window"] = (0.5 - 0.5 * np.cos(2 * np.pi * i / dm["win"])).astype(np.float32)
    w["enc.pre_encode.conv.0.weight"] = rnd(d, dm["mels"], dm["subs"], scale=0.3 / np.sqrt(dm["mels"] * dm["subs"]))
    w["enc.pre_encode.conv.0.bias"] = rnd(d, scale=0.1)
    w["enc.pre_encode.conv.2.weight"] = rnd(d, d, dm["subs"], scale=1.0 / np.sqrt(d * dm["subs"]))
    w["enc.pre_encode.conv.2.bias"] = rnd(d, scale=0.1)
    for l in range(dm["layers"]):
        p = "enc.blocks.%d." % l
        for ffn in ("ff1", "ff2"):
            w[p + "norm_%s.weight" % ffn], w[p + "norm_%s.bias" % ffn] = norm(d)
            w[p + ffn + ".linear1.weight"], w[p + ffn + ".linear1.bias"] = rnd(ff, d), rnd(ff, scale=0.1)
            w[p + ffn + ".linear2.weight"], w[p + ffn + ".linear2.bias"] = rnd(d, ff), rnd(d, scale=0.1)
        w[p + "norm_conv.weight"], w[p + "norm_conv.bias"] = norm(d)
        w[p + "conv.pointwise1.weight"], w[p + "conv.pointwise1.bias"] = rnd(2 * d, d, 1, scale=1 / np.sqrt(d)), rnd(2 * d, scale=0.1)
        w[p + "conv.depthwise.weight"], w[p + "conv.depthwise.bias"] = rnd(d, 1, dm["conv"], scale=0.4), rnd(d, scale=0.1)
        w[p + "conv.ln.weight"], w[p + "conv.ln.bias"] = norm(d)
        w[p + "conv.pointwise2.weight"], w[p + "conv.pointwise2.bias"] = rnd(d, d, 1, scale=1 / np.sqrt(d)), rnd(d, scale=0.1)
        w[p + "norm_attn.weight"], w[p + "norm_attn.bias"] = norm(d)
        for k in ("q", "k", "v", "out"):
            w[p + "attn.linear_%s.weight" % k], w[p + "attn.linear_%s.bias" % k] = rnd(d, d), rnd(d, scale=0.1)
        w[p + "norm_out.weight"], w[p + "norm_out.bias"] = norm(d)
    keys = {"general.architecture": gg.string("gigaam"), "stt.gigaam.head_kind": gg.string(args.head)}
    if args.head == "ctc":
        w["head.ctc.weight"], w["head.ctc.bias"] = rnd(c, d, 1, scale=1.5 / np.sqrt(d)), rnd(c, scale=0.1)
        keys.update({"stt.gigaam.head.feat_in": gg.u32(d), "stt.gigaam.head.num_classes": gg.u32(c)})
    else:
        h, j = dm["pred"], dm["joint"]
        w["pred.embed.weight"] = rnd(c, h, scale=1.0)
        w["pred.lstm.0.Wx"], w["pred.lstm.0.Wh"] = rnd(4 * h, h), rnd(4 * h, h)
        w["pred.lstm.0.bias"] = rnd(4 * h, scale=0.1)
        w["joint.enc.weight"], w["joint.enc.bias"] = rnd(j, d), rnd(j, scale=0.1)
        w["joint.pred.weight"], w["joint.pred.bias"] = rnd(j, h), rnd(j, scale=0.1)
        w["joint.out.weight"], w["joint.out.bias"] = rnd(c, j, scale=2.0 / np.sqrt(j)), rnd(c, scale=0.1)
        keys.update({"stt.gigaam.predictor.hidden": gg.u32(h), "stt.gigaam.predictor.n_layers": gg.u32(1),
                     "stt.gigaam.predictor.vocab": gg.u32(c), "stt.gigaam.joint.hidden": gg.u32(j),
                     "stt.gigaam.joint.num_classes": gg.u32(c), "stt.gigaam.joint.activation": gg.string("relu")})
    letters = "abcdefghijklmnopqrstuvwxyz"
    pieces = [("\u2581" if i % 3 == 0 else "") + letters[i % 26] + ("%d" % (i // 26) if i >= 26 else "")
              for i in range(c - 1)] + ["<blk>"]
    keys.update({
        "tokenizer.ggml.model": gg.string("unigram"),
        "tokenizer.ggml.tokens": gg.arr(gg.STRING, pieces),
        "stt.gigaam.encoder.n_layers": gg.u32(dm["layers"]),
        "stt.gigaam.encoder.d_model": gg.u32(d),
        "stt.gigaam.encoder.n_heads": gg.u32(dm["heads"]),
        "stt.gigaam.encoder.d_ff": gg.u32(ff),
        "stt.gigaam.encoder.conv_kernel": gg.u32(dm["conv"]),
        "stt.gigaam.encoder.subsampling_factor": gg.u32(4),
        "stt.gigaam.encoder.subs_kernel_size": gg.u32(dm["subs"]),
        "stt.gigaam.encoder.pos_emb_max_len": gg.u32(5000),
        "stt.gigaam.encoder.feat_in": gg.u32(dm["mels"]),
        "stt.gigaam.encoder.self_attention_model": gg.string("rotary"),
        "stt.gigaam.encoder.conv_norm_type": gg.string("layer_norm"),
        "stt.frontend.type": gg.string("gigaam_mel"),
        "stt.frontend.num_mels": gg.u32(dm["mels"]),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(dm["n_fft"]),
        "stt.frontend.win_length": gg.u32(dm["win"]),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": gg.string("hann"),
        "stt.frontend.normalize": gg.string("none"),
        "stt.frontend.dither": gg.f32(0.0),
        "stt.frontend.pre_emphasis": gg.f32(0.0),
        "stt.frontend.f_min": gg.f32(0.0),
        "stt.frontend.f_max": gg.f32(8000.0),
        "stt.frontend.mel_norm": gg.string("none"),
        "stt.frontend.log_clamp_min": gg.f32(1e-9),
        "stt.frontend.log_clamp_max": gg.f32(1e9),
    })
    matrices = (".weight", ".Wx", ".Wh")
    tensors = []
    for n, a in w.items():
        f16 = args.f16 and a.ndim >= 2 and n.endswith(matrices) and not n.startswith("frontend.") \
            and "depthwise" not in n and "pre_encode" not in n
        tensors.append((n, a, gg.GGML_F16 if f16 else gg.GGML_F32))
    tiny_cli.write_all(args, keys, tensors)
    return 0


if __name__ == "__main__":
    sys.exit(main())
