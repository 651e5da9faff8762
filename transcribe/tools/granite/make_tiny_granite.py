#!/usr/bin/env python3
"""Writes a granite_speech model with random weights and a byte-level vocabulary.

    make_tiny_granite.py --out model.gguf [--seed N] [--f16] [--plain-format] [--dims bench]
                         [--edit EDIT ...] [--variants FILE]

The vocabulary is the 256 byte pieces of the byte-level scheme, "ab" (256, the one merge),
then "<|end_of_text|>" (257, also the end token), "<|audio|>", "<|pad|>", "<|start_of_role|>"
and "<|end_of_role|>" (261).
The encoder is 4 blocks wide 32 (context 4, the output of block 1 captured), the Q-Former
turns windows of 6 encoder frames into 3 audio tokens, the language model has 2 blocks of
width 32 (4 query and 2 key/value heads). --plain-format leaves the role pieces out of the
chat template, so prompts take the "USER: " form. Edits and variants: see
testkit/python/tiny_model_cli.py.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402
import granite_tiny as gt  # noqa: E402
import tiny_model_cli  # noqa: E402

SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]


def byte_pieces():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    table = dict(zip(bs, cs))
    return [chr(table[b]) for b in range(256)]


TINY = dict(M=8, D=32, heads=2, hd=16, O=12, K=5, X=2, C=4, P=8, L=4, Q=32, Qi=64, Qh=2, QL=2, H=32, Hi=64, nh=4,
            nkv=2, dhd=8, DL=2, window=6, ds=2, positions=1024, n_fft=64, win=64, extra=0, ff=2)
# Sizes for benchmarks: the encoder of 16 blocks 1024 wide (block 3 captured, blocks of 200 frames),
# windows of 15 frames to 3 audio tokens, and a language model with 2048-wide blocks (32 query and
# 8 key/value heads, 8192 feed-forward) over a 49152-entry vocabulary, 8 blocks of it.
BENCH = dict(M=80, D=1024, heads=8, hd=128, O=348, K=15, X=2, C=200, P=512, L=16, Q=1024, Qi=4096, Qh=16, QL=2,
             H=2048, Hi=8192, nh=32, nkv=8, dhd=64, DL=8, window=15, ds=5, positions=4096, n_fft=512, win=400,
             extra=49152 - 262, ff=4)


def build(seed, f16, plain_format, dims=TINY):
    M, D, heads, hd, O, K, X, C, P, L = (dims[k] for k in ("M", "D", "heads", "hd", "O", "K", "X", "C", "P", "L"))
    Q, Qi, Qh, QL = (dims[k] for k in ("Q", "Qi", "Qh", "QL"))
    H, Hi, nh, nkv, dhd, DL = (dims[k] for k in ("H", "Hi", "nh", "nkv", "dhd", "DL"))
    cat = 3 if L > 4 else 1
    pieces = byte_pieces() + ["ab"] + SPECIALS + ["<|x%d|>" % i for i in range(dims["extra"])]
    V = len(pieces)
    w = gg.GGUFWriter()
    w.set("general.architecture", "granite_speech")
    w.set("tokenizer.ggml.model", "gpt2")
    w.set("tokenizer.ggml.tokens", pieces)
    w.set("tokenizer.ggml.merges", ["a b"])
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, [1] * 257 + [3] * len(SPECIALS) + [1] * dims["extra"]))
    w.set("tokenizer.ggml.eos_token_id", gg.u32(257))
    w.set("tokenizer.ggml.bos_token_id", gg.u32(257))
    w.set("tokenizer.chat_template", "{{ messages }}" if plain_format else "<|start_of_role|>{{ role }}<|end_of_role|>")
    w.set("stt.capability.word_timestamps", True)
    w.set("stt.capability.speaker_diarization", True)
    w.set("stt.capability.vocabulary", True)
    w.set("stt.capability.transcript_prefix", True)
    e = "stt.granite.encoder."
    for key, val in [("n_layers", L), ("hidden", D), ("n_heads", heads), ("head_dim", hd), ("input_dim", 2 * M),
                     ("output_dim", O), ("feedforward_mult", dims["ff"]), ("conv_kernel_size", K), ("conv_expansion", X),
                     ("max_pos_emb", P), ("context_size", C)]:
        w.set(e + key, gg.u32(val))
    w.set(e + "cat_hidden_layers", gg.arr(gg.INT32, [cat]))
    p = "stt.granite.projector."
    for key, val in [("n_layers", QL), ("hidden", Q), ("intermediate", Qi), ("n_heads", Qh),
                     ("encoder_hidden_size", 2 * D), ("cross_attn_frequency", 1), ("max_pos_emb", 2048)]:
        w.set(p + key, gg.u32(val))
    w.set(p + "hidden_act", "gelu")
    w.set(p + "layer_norm_eps", gg.f32(1e-6))
    w.set(p + "position_embedding_type", "absolute")
    d = "stt.granite.decoder."
    for key, val in [("n_layers", DL), ("hidden_size", H), ("intermediate_size", Hi), ("n_heads", nh),
                     ("n_kv_heads", nkv), ("head_dim", dhd), ("max_position_embeddings", dims["positions"]),
                     ("vocab_size", V)]:
        w.set(d + key, gg.u32(val))
    w.set(d + "hidden_act", "silu")
    for key, val in [("rms_norm_eps", 1e-5), ("rope_theta", 10000.0), ("embedding_multiplier", 4.0),
                     ("logits_scaling", 2.0), ("attention_multiplier", 0.3), ("residual_multiplier", 0.5)]:
        w.set(d + key, gg.f32(val))
    w.set("stt.granite.audio_token_id", gg.u32(258))
    w.set("stt.granite.downsample_rate", gg.u32(dims["ds"]))
    w.set("stt.granite.window_size", gg.u32(dims["window"]))
    f = "stt.frontend."
    w.set(f + "type", "mel")
    for key, val in [("num_mels", M), ("sample_rate", 16000), ("n_fft", dims["n_fft"]), ("win_length", dims["win"]),
                     ("hop_length", 160)]:
        w.set(f + key, gg.u32(val))
    w.set(f + "window", "hann_periodic")
    w.set(f + "normalize", "per_utterance")
    for key, val in [("dither", 0.0), ("pre_emphasis", 0.0), ("f_min", 0.0), ("f_max", 8000.0)]:
        w.set(f + key, gg.f32(val))
    t = gt.Tensors(w, seed, gg.GGML_F16 if f16 else gg.GGML_F32)
    t.mat("enc.input_linear.weight", 2 * M, D)
    t.vec("enc.input_linear.bias", D)
    t.mat("enc.ctc_proj.weight", D, O, scale=2.0)
    t.vec("enc.ctc_proj.bias", O)
    t.mat("enc.ctc_bypass.weight", O, D)
    t.vec("enc.ctc_bypass.bias", D)
    gt.write_blocks(t, L, gt.NAMES_SPEECH, D, dims["ff"] * D, heads, hd, P, X * D, K, True,
                    gg.GGML_F16 if f16 else gg.GGML_F32)
    t.raw("proj.query", (1, 3, Q), 1.0, t.mat_type)
    t.mat("proj.linear.weight", Q, H)
    t.vec("proj.linear.bias", H)
    t.vec("proj.qformer.final_norm.weight", Q, 1.0)
    t.vec("proj.qformer.final_norm.bias", Q)
    for i in range(QL):
        b = "proj.qformer.blocks.%d." % i
        for m in ("self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q", "cross_attn.out"):
            t.mat(b + m + ".weight", Q, Q)
            t.vec(b + m + ".bias", Q)
        for m in ("cross_attn.k", "cross_attn.v"):
            t.mat(b + m + ".weight", 2 * D, Q)
            t.vec(b + m + ".bias", Q)
        t.mat(b + "ffn.up.weight", Q, Qi)
        t.vec(b + "ffn.up.bias", Qi)
        t.mat(b + "ffn.down.weight", Qi, Q)
        t.vec(b + "ffn.down.bias", Q)
        for n in ("norm_self_attn", "norm_cross_attn", "norm_ffn"):
            t.vec(b + n + ".weight", Q, 1.0)
            t.vec(b + n + ".bias", Q)
    t.raw("dec.token_embd.weight", (V, H), 0.5, t.mat_type)
    for i in range(DL):
        b = "dec.blocks.%d." % i
        t.vec(b + "norm_attn.weight", H, 1.0)
        t.vec(b + "norm_ffn.weight", H, 1.0)
        t.mat(b + "attn.q.weight", H, nh * dhd)
        t.mat(b + "attn.k.weight", H, nkv * dhd)
        t.mat(b + "attn.v.weight", H, nkv * dhd)
        t.mat(b + "attn.o.weight", nh * dhd, H)
        t.mat(b + "ffn.gate.weight", H, Hi)
        t.mat(b + "ffn.up.weight", H, Hi)
        t.mat(b + "ffn.down.weight", Hi, H)
    t.vec("dec.output_norm.weight", H, 1.0)
    t.mat("dec.output.weight", H, V, scale=4.0)
    gt.frontend_tensors(t, dims["n_fft"], M, dims["win"])
    return w


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    tiny_model_cli.add_arguments(ap)
    ap.add_argument("--f16", action="store_true")
    ap.add_argument("--plain-format", action="store_true")
    ap.add_argument("--dims", choices=["tiny", "bench"], default="tiny")
    a = ap.parse_args()
    dims = BENCH if a.dims == "bench" else TINY
    tiny_model_cli.write_all(lambda: build(a.seed, a.f16, a.plain_format, dims), a.out, a.edit, a.variants)


if __name__ == "__main__":
    main()
