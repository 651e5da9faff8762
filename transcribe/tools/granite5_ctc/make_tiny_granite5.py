#!/usr/bin/env python3
"""Writes a granite_speech5_ctc model with random weights and a small piece vocabulary.

    make_tiny_granite5.py --out model.gguf [--seed N] [--f16] [--no-deltas] [--layers L] [--dims bench]
                          [--edit EDIT ...] [--variants FILE]

Defaults: 8 mel bands with deltas (a stacked frame of 32 values), width 32, two heads of 16,
attention blocks of 4 frames, three blocks with time halved after block 1 and the
intermediate CTC after block 2 (self_cond_layer 2), a CTC vocabulary of 24 with blank 0.
Edits and variants: see testkit/python/tiny_model_cli.py.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402
import granite_tiny as gt  # noqa: E402
import tiny_model_cli  # noqa: E402


TINY = dict(M=8, H=32, heads=2, hd=16, F=64, O=24, K=5, X=2, C=4, P=8, n_fft=64, win=64)
# Sizes for benchmarks: 1024 wide, 80 mel bands, blocks of 200 frames (use with --layers 16).
BENCH = dict(M=80, H=1024, heads=8, hd=128, F=4096, O=348, K=15, X=2, C=200, P=512, n_fft=512, win=400)


def build(seed, f16, deltas, layers, dims=TINY):
    M, H, heads, hd, F, O, K, X, C, P = (dims[k] for k in ("M", "H", "heads", "hd", "F", "O", "K", "X", "C", "P"))
    I = M * (2 if deltas else 1) * 2
    w = gg.GGUFWriter()
    w.set("general.architecture", "granite_speech5_ctc")
    w.set("tokenizer.ggml.model", "unigram")
    w.set("tokenizer.ggml.tokens", gt.pieces(O))
    e = "stt.granite5_ctc.encoder."
    for key, val in [("n_layers", layers), ("hidden", H), ("n_heads", heads), ("head_dim", hd),
                     ("intermediate", F), ("input_dim", I), ("output_dim", O), ("conv_kernel_size", K),
                     ("conv_expansion", X), ("context_size", C), ("max_pos_emb", P),
                     ("self_cond_layer", min(2, layers))]:
        w.set(e + key, gg.u32(val))
    w.set(e + "subsample_layers", gg.arr(gg.INT32, [1] if layers > 1 else []))
    w.set("stt.granite5_ctc.blank_id", gg.u32(0))
    f = "stt.frontend."
    w.set(f + "type", "mel")
    for key, val in [("sample_rate", 16000), ("num_mels", M), ("n_fft", dims["n_fft"]), ("win_length", dims["win"]),
                     ("hop_length", 160), ("delta_win_length", 3), ("stack_factor", 2)]:
        w.set(f + key, gg.u32(val))
    w.set(f + "window", "hann_periodic")
    w.set(f + "normalize", "per_utterance")
    w.set(f + "dither", gg.f32(0.0))
    w.set(f + "logmel_floor_db", gg.f32(-80.0))
    w.set(f + "deltas", gg.boolean(deltas))
    t = gt.Tensors(w, seed, gg.GGML_F16 if f16 else gg.GGML_F32)
    t.mat("enc.input_linear.weight", I, H)
    t.vec("enc.input_linear.bias", H)
    t.mat("enc.ctc_proj.weight", H, O, scale=2.0)
    t.vec("enc.ctc_proj.bias", O)
    t.mat("enc.ctc_bypass.weight", O, H)
    t.vec("enc.ctc_bypass.bias", H)
    gt.write_blocks(t, layers, gt.NAMES_G5, H, F, heads, hd, P, X * H, K, False,
                    gg.GGML_F16 if f16 else gg.GGML_F32)
    gt.frontend_tensors(t, dims["n_fft"], M, dims["win"])
    return w


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    tiny_model_cli.add_arguments(ap)
    ap.add_argument("--f16", action="store_true")
    ap.add_argument("--no-deltas", action="store_true")
    ap.add_argument("--layers", type=int, default=3)
    ap.add_argument("--dims", choices=["tiny", "bench"], default="tiny")
    a = ap.parse_args()
    dims = BENCH if a.dims == "bench" else TINY
    tiny_model_cli.write_all(lambda: build(a.seed, a.f16, not a.no_deltas, a.layers, dims), a.out, a.edit,
                             a.variants)


if __name__ == "__main__":
    main()
