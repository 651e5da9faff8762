#!/usr/bin/env python3
"""Writes a medasr model with random weights and a small piece vocabulary.

    make_tiny_medasr.py --out model.gguf [--seed N] [--f16] [--layers L] [--conv-kernel K] [--dims bench]
                        [--edit EDIT ...] [--variants FILE]

The vocabulary is "<epsilon>" (blank, 0), "<s>", "</s>", "<unk>", then "▁a", "b", "c", ... so
a decoded id list reads as text. The front end works on 16 kHz audio with a 10 ms hop; one
second gives 100 mel frames and 24 encoder frames. --f16 stores every matrix as F16.
Edits and variants: see testkit/python/tiny_model_cli.py.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402
import tiny_model_cli  # noqa: E402

DIMS = dict(mels=8, n_fft=64, hop=160, hidden=32, heads=2, inter=64, sub_channels=16, sub_kernel=3, vocab=40)
# Sizes for benchmarks: a 512-wide encoder on 128 mel bands (use with --layers 17 --conv-kernel 15).
DIMS_BENCH = dict(mels=128, n_fft=512, hop=160, hidden=512, heads=8, inter=2048, sub_channels=512, sub_kernel=3,
                  vocab=512)


def pieces(vocab):
    out = ["<epsilon>", "<s>", "</s>", "<unk>"]
    for i in range(4, vocab):
        letter = chr(ord("a") + (i - 4) % 26)
        out.append(("\u2581" if (i - 4) % 5 == 0 else "") + letter + ("" if i < 30 else str(i)))
    return out


def build(seed, f16, layers, conv_kernel, dims=DIMS, trained=None, tokens=None):
    """The model file; `trained` (name -> array) replaces the random values of the tensors it names
    and `tokens` the vocabulary, for a model trained elsewhere."""
    rng = np.random.default_rng(seed)
    trained = trained or {}
    mat_type = gg.GGML_F16 if f16 else gg.GGML_F32
    conv_type = gg.GGML_F16 if f16 else gg.GGML_F32
    d = dims
    H, I, M, C, K, V = d["hidden"], d["inter"], d["mels"], d["sub_channels"], d["sub_kernel"], d["vocab"]
    bins = d["n_fft"] // 2 + 1
    w = gg.GGUFWriter()
    w.set("general.architecture", "medasr")
    w.set("tokenizer.ggml.model", "unigram")
    w.set("tokenizer.ggml.tokens", tokens or pieces(V))
    p = "stt.medasr.encoder."
    for key, val in [("n_layers", layers), ("hidden", H), ("n_heads", d["heads"]), ("n_kv_heads", d["heads"]),
                     ("head_dim", H // d["heads"]), ("intermediate", I)]:
        w.set(p + key, gg.u32(val))
    w.set(p + "hidden_act", "silu")
    w.set(p + "conv_kernel", gg.u32(conv_kernel))
    for key, val in [("conv_residual_w0", 0.9), ("conv_residual_w1", 1.1), ("ff_residual_w0", 1.0),
                     ("ff_residual_w1", 0.5), ("layer_norm_eps", 1e-5)]:
        w.set(p + key, gg.f32(val))
    w.set(p + "max_pos_emb", gg.u32(d.get("max_pos_emb", 1000)))
    w.set(p + "batch_norm_momentum", gg.f32(0.1))
    w.set(p + "rope_theta", gg.f32(10000.0))
    w.set(p + "rope_type", "default")
    for key, val in [("num_mel_bins", M), ("sub_kernel", K), ("sub_stride", 2), ("sub_channels", C),
                     ("sub_n_layers", 2)]:
        w.set(p + key, gg.u32(val))
    w.set("stt.medasr.ctc.vocab_size", gg.u32(V))
    w.set("stt.medasr.ctc.blank_id", gg.u32(0))
    f = "stt.frontend."
    w.set(f + "type", "mel")
    for key, val in [("sample_rate", 16000), ("num_mels", M), ("n_fft", d["n_fft"]), ("win_length", d["n_fft"]),
                     ("hop_length", d["hop"])]:
        w.set(f + key, gg.u32(val))
    for key, val in [("window", "hann"), ("normalize", "none"), ("pad_mode", "none"), ("mel_norm", "slaney")]:
        w.set(f + key, val)
    w.set(f + "log_clamp_min", gg.f32(1e-5))
    w.set(f + "mel_lower_hz", gg.f32(0.0))
    w.set(f + "mel_upper_hz", gg.f32(8000.0))

    def add(name, values, kind):
        # The random values are drawn either way, so a partial replacement keeps the others' seeds.
        w.add_tensor(name, np.asarray(trained.get(name, values), np.float32), kind)

    def mat(name, n_in, n_out, kind=mat_type):
        add(name, rng.normal(0, 1 / np.sqrt(n_in), (n_out, n_in)).astype(np.float32), kind)

    def vec(name, n, around=0.0, spread=0.1):
        add(name, (around + rng.normal(0, spread, n)).astype(np.float32), gg.GGML_F32)

    n = np.arange(d["n_fft"])
    add("frontend.mel_filterbank", np.abs(rng.normal(0, 1, (bins, M))).astype(np.float32), gg.GGML_F32)
    add("frontend.window", (0.5 - 0.5 * np.cos(2 * np.pi * n / (d["n_fft"] - 1))).astype(np.float32),
                 gg.GGML_F32)
    mat("enc.subsampling.dense_0.weight", M, H)
    vec("enc.subsampling.dense_0.bias", H)
    add("enc.subsampling.conv_0.weight", rng.normal(0, 1 / np.sqrt(H * K), (H, H, K)).astype(np.float32),
                 conv_type)
    vec("enc.subsampling.conv_0.bias", H)
    add("enc.subsampling.conv_1.weight", rng.normal(0, 1 / np.sqrt(H * K), (C, H, K)).astype(np.float32),
                 conv_type)
    vec("enc.subsampling.conv_1.bias", C)
    mat("enc.subsampling.dense_1.weight", C, H)
    vec("enc.subsampling.dense_1.bias", H)
    for i in range(layers):
        b = "enc.blocks.%d." % i
        vec(b + "norm_ff1.weight", H, 1.0)
        mat(b + "ff1_up.weight", H, I)
        mat(b + "ff1_down.weight", I, H)
        vec(b + "norm_attn.weight", H, 1.0)
        for m in ("attn_q", "attn_k", "attn_v", "attn_o"):
            mat(b + m + ".weight", H, H)
        vec(b + "norm_conv.weight", H, 1.0)
        add(b + "conv_pointwise1.weight", rng.normal(0, 1 / np.sqrt(H), (2 * H, H, 1)).astype(np.float32),
                     conv_type)
        add(b + "conv_depthwise.weight",
                     rng.normal(0, 1 / np.sqrt(conv_kernel), (H, 1, conv_kernel)).astype(np.float32), conv_type)
        add(b + "conv_pointwise2.weight", rng.normal(0, 1 / np.sqrt(H), (H, H, 1)).astype(np.float32),
                     conv_type)
        vec(b + "conv_bn.weight", H, 1.0)
        vec(b + "conv_bn.bias", H)
        vec(b + "conv_bn.running_mean", H)
        add(b + "conv_bn.running_var", rng.uniform(0.5, 1.5, H).astype(np.float32), gg.GGML_F32)
        vec(b + "norm_ff2.weight", H, 1.0)
        mat(b + "ff2_up.weight", H, I)
        mat(b + "ff2_down.weight", I, H)
        vec(b + "norm_post.weight", H, 1.0)
    vec("enc.out_norm.weight", H, 1.0)
    add("ctc.proj.weight", rng.normal(0, 2 / np.sqrt(H), (V, H, 1)).astype(np.float32), conv_type)
    vec("ctc.proj.bias", V)
    return w


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    tiny_model_cli.add_arguments(ap)
    ap.add_argument("--f16", action="store_true")
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--conv-kernel", type=int, default=5)
    ap.add_argument("--dims", choices=["tiny", "bench"], default="tiny")
    a = ap.parse_args()
    dims = DIMS_BENCH if a.dims == "bench" else DIMS
    tiny_model_cli.write_all(lambda: build(a.seed, a.f16, a.layers, a.conv_kernel, dims), a.out, a.edit, a.variants)


if __name__ == "__main__":
    main()
