#!/usr/bin/env python3
"""Writes a granite_speech5_ctc model with random weights and a small piece vocabulary.

    make_tiny_granite5.py --out model.gguf [--seed N] [--f16] [--no-deltas] [--layers L]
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


def build(seed, f16, deltas, layers):
    M, H, heads, hd, F, O, K, X, C, P = 8, 32, 2, 16, 64, 24, 5, 2, 4, 8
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
    for key, val in [("sample_rate", 16000), ("num_mels", M), ("n_fft", 64), ("win_length", 64),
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
    gt.frontend_tensors(t, 64, M, 64)
    return w


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    tiny_model_cli.add_arguments(ap)
    ap.add_argument("--f16", action="store_true")
    ap.add_argument("--no-deltas", action="store_true")
    ap.add_argument("--layers", type=int, default=3)
    a = ap.parse_args()
    tiny_model_cli.write_all(lambda: build(a.seed, a.f16, not a.no_deltas, a.layers), a.out, a.edit, a.variants)


if __name__ == "__main__":
    main()
