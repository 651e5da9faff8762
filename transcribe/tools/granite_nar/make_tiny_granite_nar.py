#!/usr/bin/env python3
"""Writes a granite_speech_nar model with random weights and a byte-level vocabulary.

    make_tiny_granite_nar.py --out model.gguf [--seed N] [--f16] [--blank-bias B]
                             [--dims tiny|bench] [--edit EDIT ...] [--variants FILE]

The vocabulary is the 256 byte pieces of the byte-level scheme, "ab" (256, the one merge) and
"<|end_of_text|>" (257, the end token). The encoder is 4 blocks wide 32 (context 4); its file
says self_cond_layer 3, while the graph conditions after block 2. The BPE head has 40 classes
(blank 0) over windows of 2 frames; blocks 2 and 4 feed the projector, whose windows of 6
frames become 3 audio tokens; the language model has 2 blocks of width 32 (4 query and 2
key/value heads). --blank-bias adds B to the mid-layer CTC's blank logit (a large B silences
the draft). Edits and variants: see testkit/python/tiny_model_cli.py.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testkit", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "granite"))
import gguf_file as gg  # noqa: E402
import granite_tiny as gt  # noqa: E402
import tiny_model_cli  # noqa: E402
from make_tiny_granite import byte_pieces  # noqa: E402


TINY = dict(M=8, H=32, heads=2, hd=16, O=12, K=5, X=2, C=4, P=8, L=4, ff=2, BPE=40, pool=2, captures=[2, -1],
            Q=32, ratio=2, Qh=2, QL=2, B=6, R=2, G=32, Gi=64, nh=4, nkv=2, dhd=8, DL=2, positions=512, n_fft=64,
            win=64, extra=0)
# Sizes for benchmarks: granite_speech's benchmark encoder (16 blocks 1024 wide, blocks of 200
# frames), a BPE head over the whole vocabulary pooling windows of 8 frames, blocks 8 and 16
# captured, windows of 15 frames to 3 audio tokens, and 8 blocks of a 2048-wide language model
# (32 query and 8 key/value heads, 8192 feed-forward) over 49152 tokens with 4096 positions.
BENCH = dict(M=80, H=1024, heads=8, hd=128, O=348, K=15, X=2, C=200, P=512, L=16, ff=4, BPE=49153, pool=8,
             captures=[8, -1], Q=1024, ratio=4, Qh=16, QL=2, B=15, R=5, G=2048, Gi=8192, nh=32, nkv=8, dhd=64, DL=8,
             positions=4096, n_fft=512, win=400, extra=49152 - 258)


def build(seed, f16, blank_bias, dims=TINY):
    M, H, heads, hd, O, K, X, C, P, L = (dims[k] for k in ("M", "H", "heads", "hd", "O", "K", "X", "C", "P", "L"))
    BPE, pool = dims["BPE"], dims["pool"]
    Q, ratio, Qh, QL, B, R = (dims[k] for k in ("Q", "ratio", "Qh", "QL", "B", "R"))
    G, Gi, nh, nkv, dhd, DL = (dims[k] for k in ("G", "Gi", "nh", "nkv", "dhd", "DL"))
    pieces = byte_pieces() + ["ab", "<|end_of_text|>"] + ["<|x%d|>" % i for i in range(dims["extra"])]
    V = len(pieces)
    w = gg.GGUFWriter()
    w.set("general.architecture", "granite_speech_nar")
    w.set("tokenizer.ggml.model", "gpt2")
    w.set("tokenizer.ggml.tokens", pieces)
    w.set("tokenizer.ggml.merges", ["a b"])
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, [1] * 257 + [3] + [1] * dims["extra"]))
    w.set("tokenizer.ggml.eos_token_id", gg.u32(257))
    w.set("tokenizer.ggml.bos_token_id", gg.u32(257))
    e = "stt.granite_nar.encoder."
    for key, val in [("n_layers", L), ("hidden", H), ("n_heads", heads), ("head_dim", hd), ("input_dim", 2 * M),
                     ("output_dim", O), ("bpe_output_dim", BPE), ("bpe_pool_window", pool), ("bpe_blank_id", 0),
                     ("self_cond_layer", L - 1), ("feedforward_mult", dims["ff"]), ("conv_kernel_size", K),
                     ("conv_expansion", X), ("max_pos_emb", P), ("context_size", C)]:
        w.set(e + key, gg.u32(val))
    w.set(e + "layer_indices", gg.arr(gg.INT32, dims["captures"]))
    p = "stt.granite_nar.projector."
    for key, val in [("n_layers", QL), ("hidden", Q), ("mlp_ratio", ratio), ("n_heads", Qh), ("encoder_dim", H),
                     ("num_encoder_layers", len(dims["captures"])), ("block_size", B), ("downsample_rate", R), ("llm_dim", G)]:
        w.set(p + key, gg.u32(val))
    w.set(p + "layernorm_eps", gg.f32(1e-6))
    d = "stt.granite_nar.text."
    for key, val in [("n_layers", DL), ("hidden", G), ("intermediate", Gi), ("n_heads", nh), ("n_kv_heads", nkv),
                     ("head_dim", dhd), ("max_position_embeddings", dims["positions"]), ("vocab_size", V), ("bos_id", 257),
                     ("eos_id", 257), ("pad_id", 257)]:
        w.set(d + key, gg.u32(val))
    w.set(d + "hidden_act", "silu")
    for key, val in [("rms_norm_eps", 1e-5), ("rope_theta", 10000.0), ("embedding_multiplier", 4.0),
                     ("logits_scaling", 2.0), ("attention_multiplier", 0.3), ("residual_multiplier", 0.5)]:
        w.set(d + key, gg.f32(val))
    f = "stt.frontend."
    w.set(f + "type", "mel")
    for key, val in [("sample_rate", 16000), ("num_mels", M), ("n_fft", dims["n_fft"]), ("win_length", dims["win"]),
                     ("hop_length", 160)]:
        w.set(f + key, gg.u32(val))
    w.set(f + "window", "hann_periodic")
    w.set(f + "normalize", "per_utterance")
    mat = gg.GGML_F16 if f16 else gg.GGML_F32
    t = gt.Tensors(w, seed, mat)
    t.mat("enc.input_linear.weight", 2 * M, H)
    t.vec("enc.input_linear.bias", H)
    t.mat("enc.ctc_proj.weight", H, O, scale=2.0)
    bias = t.rng.normal(0, 0.1, O).astype("float32")
    bias[0] += blank_bias
    w.add_tensor("enc.ctc_proj.bias", bias, gg.GGML_F32)
    t.mat("enc.ctc_bypass.weight", O, H)
    t.vec("enc.ctc_bypass.bias", H)
    t.mat("enc.ctc_bpe.weight", H, BPE, scale=3.0)
    t.vec("enc.ctc_bpe.bias", BPE)
    gt.write_blocks(t, L, gt.NAMES_NAR, H, dims["ff"] * H, heads, hd, P, X * H, K, True, mat)
    n_cat = len(dims["captures"])
    for i in range(n_cat):
        t.vec("prj.layer_norms.%d.weight" % i, H, 1.0)
        t.vec("prj.layer_norms.%d.bias" % i, H)
    t.mat("prj.layer_projector.weight", n_cat * H, Q)
    t.vec("prj.layer_projector.bias", Q)
    t.vec("prj.out_norm.weight", Q, 1.0)
    t.vec("prj.out_norm.bias", Q)
    t.mat("prj.out_linear.weight", Q, G)
    t.vec("prj.out_linear.bias", G)
    t.raw("prj.query", (1, B // R, Q), 1.0, mat)
    t.raw("prj.window_positions", (1, B, Q), 1.0, mat)
    for i in range(QL):
        b = "prj.blocks.%d." % i
        for n in ("norm_attn", "norm_ffn"):
            t.vec(b + n + ".weight", Q, 1.0)
            t.vec(b + n + ".bias", Q)
        for m in ("cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"):
            t.mat(b + m + ".weight", Q, Q)
            t.vec(b + m + ".bias", Q)
        t.mat(b + "ffn_fc1.weight", Q, ratio * Q)
        t.vec(b + "ffn_fc1.bias", ratio * Q)
        t.mat(b + "ffn_fc2.weight", ratio * Q, Q)
        t.vec(b + "ffn_fc2.bias", Q)
    t.raw("dec.token_embd.weight", (V, G), 1.0, mat)
    for i in range(DL):
        b = "dec.blocks.%d." % i
        t.vec(b + "norm_attn.weight", G, 1.0)
        t.vec(b + "norm_ffn.weight", G, 1.0)
        t.mat(b + "attn.q.weight", G, nh * dhd)
        t.mat(b + "attn.k.weight", G, nkv * dhd)
        t.mat(b + "attn.v.weight", G, nkv * dhd)
        t.mat(b + "attn.o.weight", nh * dhd, G)
        t.mat(b + "ffn.gate.weight", G, Gi)
        t.mat(b + "ffn.up.weight", G, Gi)
        t.mat(b + "ffn.down.weight", Gi, G)
    t.vec("dec.output_norm.weight", G, 1.0)
    gt.frontend_tensors(t, dims["n_fft"], M, dims["win"])
    return w


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    tiny_model_cli.add_arguments(ap)
    ap.add_argument("--f16", action="store_true")
    ap.add_argument("--blank-bias", type=float, default=0.0)
    ap.add_argument("--dims", choices=["tiny", "bench"], default="tiny")
    a = ap.parse_args()
    dims = BENCH if a.dims == "bench" else TINY
    tiny_model_cli.write_all(lambda: build(a.seed, a.f16, a.blank_bias, dims), a.out, a.edit, a.variants)


if __name__ == "__main__":
    main()
