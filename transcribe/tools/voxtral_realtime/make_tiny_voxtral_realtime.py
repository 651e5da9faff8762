#!/usr/bin/env python3
"""Writes a voxtral_realtime model with random weights and a byte-level tokenizer.

    make_tiny_voxtral_realtime.py --out model.gguf [--seed N] [--f16] [--dims test|layer]
                                  [--set key=json-value ...] [--variants file.json]
                                  [--end-like ID]

The vocabulary is voxtral's tiny one (bytes, "zq", fillers "t<id>", then <s>, </s> and the
other control pieces); the streaming padding token is the control piece "[STREAMING_PAD]"
at id 300, so --set can move it out of range.

The "test" dimensions: 16 mel bins, hop 160, 2 encoder frames per audio token (L = 4 mel
frames, 40 ms per token), 2 + 2 decoder layers of width 64, decoder ring 64. "layer" has the
real widths with 2 encoder and 2 decoder layers (benchmarks).

--end-like ID: the end token's embedding row becomes 1.5 x token ID's, so that decoding ends
where (or before) it would have written ID; nothing else changes.

--variants FILE: [[path, ["key=value" | "-tensor:name" | "~tensor:name" | "f16:name" | "piece:id=text", ...]], ...]
as voxtral's writer.
"""
import argparse
import json
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "testkit", "python"))
sys.path.insert(0, os.path.join(here, "..", "voxtral"))
import gguf_file as gg  # noqa: E402
from make_tiny_voxtral import N_VOCAB, control_ids, vocabulary, write_gguf  # noqa: E402

PAD = 300
PAD_PIECE = "[STREAMING_PAD]"

DIMS = {
    "test": dict(mels=16, d=32, heads=2, head_dim=16, ffn=64, enc_layers=2, window=24, downsample=2, alpt=4,
                 hidden=64, dec_heads=4, kv_heads=2, dec_head_dim=16, inter=96, dec_layers=2, dec_window=64,
                 max_pos=4096, ada=16, vocab=None),
    "layer": dict(mels=128, d=1280, heads=32, head_dim=64, ffn=5120, enc_layers=2, window=750, downsample=4,
                  alpt=8, hidden=3072, dec_heads=32, kv_heads=8, dec_head_dim=128, inter=9216, dec_layers=2,
                  dec_window=8192, max_pos=131072, ada=32, vocab=131072),
}


def make_weights(dm, n_vocab, seed):
    """numpy shapes, outermost first (the reverse of ggml's ne)."""
    rng = np.random.default_rng(seed)

    def rnd(*shape, scale=None):
        s = (1.0 / np.sqrt(shape[-1])) if scale is None else scale
        return (rng.standard_normal(shape, dtype=np.float32) * np.float32(s)).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)

    d, ff, M = dm["d"], dm["ffn"], dm["mels"]
    a = dm["heads"] * dm["head_dim"]
    H, G, A = dm["hidden"], dm["inter"], dm["ada"]
    q, kv = dm["dec_heads"] * dm["dec_head_dim"], dm["kv_heads"] * dm["dec_head_dim"]
    w = {}
    w["enc.conv.0.weight"] = rnd(d, M, 3, scale=1.0 / np.sqrt(3 * M))
    w["enc.conv.0.bias"] = rnd(d, scale=0.1)
    w["enc.conv.1.weight"] = rnd(d, d, 3, scale=1.0 / np.sqrt(3 * d))
    w["enc.conv.1.bias"] = rnd(d, scale=0.1)
    w["enc.final_norm.weight"] = norm(d)
    for i in range(dm["enc_layers"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"] = norm(d)
        w[p + "attn.q.weight"], w[p + "attn.q.bias"] = rnd(a, d), rnd(a, scale=0.1)
        w[p + "attn.k.weight"] = rnd(a, d)
        w[p + "attn.v.weight"], w[p + "attn.v.bias"] = rnd(a, d), rnd(a, scale=0.1)
        w[p + "attn.out.weight"], w[p + "attn.out.bias"] = rnd(d, a), rnd(d, scale=0.1)
        w[p + "norm_ffn.weight"] = norm(d)
        w[p + "ffn.gate.weight"], w[p + "ffn.up.weight"] = rnd(ff, d), rnd(ff, d)
        w[p + "ffn.down.weight"], w[p + "ffn.down.bias"] = rnd(d, ff), rnd(d, scale=0.1)
    w["proj.linear_1.weight"] = rnd(H, d * dm["downsample"])
    w["proj.linear_2.weight"] = rnd(H, H)
    w["dec.token_embd.weight"] = rnd(n_vocab, H, scale=1.0)
    for i in range(dm["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"] = norm(H)
        w[p + "norm_ffn.weight"] = norm(H)
        w[p + "attn.q.weight"], w[p + "attn.k.weight"] = rnd(q, H), rnd(kv, H)
        w[p + "attn.v.weight"], w[p + "attn.o.weight"] = rnd(kv, H), rnd(H, q)
        w[p + "ffn.gate.weight"], w[p + "ffn.up.weight"] = rnd(G, H), rnd(G, H)
        w[p + "ffn.down.weight"] = rnd(H, G)
        w[p + "ada.linear_1.weight"] = rnd(A, H)
        w[p + "ada.linear_2.weight"] = rnd(H, A, scale=0.2 / np.sqrt(A))
    w["dec.output_norm.weight"] = norm(H)
    half = H // 2
    w["dec.time_embed.inv_freq"] = (1.0 / (10000.0 ** (np.arange(half, dtype=np.float64) / half))).astype(np.float32)
    return w


def gguf_keys(dm, n_vocab):
    ids = control_ids(n_vocab)
    p = "stt.voxtral_realtime."
    return {
        "general.architecture": "voxtral_realtime",
        p + "encoder.n_layers": gg.u32(dm["enc_layers"]),
        p + "encoder.d_model": gg.u32(dm["d"]),
        p + "encoder.n_heads": gg.u32(dm["heads"]),
        p + "encoder.n_kv_heads": gg.u32(dm["heads"]),
        p + "encoder.head_dim": gg.u32(dm["head_dim"]),
        p + "encoder.ffn_dim": gg.u32(dm["ffn"]),
        p + "encoder.num_mel_bins": gg.u32(dm["mels"]),
        p + "encoder.max_position_embeddings": gg.u32(8192),
        p + "encoder.sliding_window": gg.u32(dm["window"]),
        p + "encoder.rope_theta": gg.f32(1000000.0),
        p + "encoder.rms_norm_eps": gg.f32(1e-5),
        p + "encoder.hidden_act": "silu",
        p + "projector.downsample_factor": gg.u32(dm["downsample"]),
        p + "projector.input_dim": gg.u32(dm["d"] * dm["downsample"]),
        p + "projector.hidden_act": "gelu",
        p + "projector.audio_length_per_tok": gg.u32(dm["alpt"]),
        p + "decoder.n_layers": gg.u32(dm["dec_layers"]),
        p + "decoder.hidden_size": gg.u32(dm["hidden"]),
        p + "decoder.intermediate_size": gg.u32(dm["inter"]),
        p + "decoder.n_heads": gg.u32(dm["dec_heads"]),
        p + "decoder.n_kv_heads": gg.u32(dm["kv_heads"]),
        p + "decoder.head_dim": gg.u32(dm["dec_head_dim"]),
        p + "decoder.hidden_act": "silu",
        p + "decoder.rms_norm_eps": gg.f32(1e-5),
        p + "decoder.rope_theta": gg.f32(1000000.0),
        p + "decoder.sliding_window": gg.u32(dm["dec_window"]),
        p + "decoder.max_position_embeddings": gg.u32(dm["max_pos"]),
        p + "decoder.tie_word_embeddings": True,
        p + "decoder.vocab_size": gg.u32(n_vocab),
        p + "time.default_num_delay_tokens": gg.u32(6),
        p + "time.embed_theta": gg.f32(10000.0),
        p + "time.embed_dim": gg.u32(dm["hidden"]),
        p + "time.ada_hidden": gg.u32(dm["ada"]),
        p + "streaming_pad_token_id": gg.u32(PAD),
        "stt.frontend.type": "mel",
        "stt.frontend.num_mels": gg.u32(dm["mels"]),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(400),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": "hann_periodic",
        "stt.frontend.normalize": "global",
        "stt.frontend.global_log_mel_max": gg.f32(1.5),
        "stt.frontend.dither": gg.f32(0.0),
        "stt.frontend.pre_emphasis": gg.f32(0.0),
        "stt.frontend.f_min": gg.f32(0.0),
        "stt.frontend.f_max": gg.f32(8000.0),
        "stt.frontend.pad_mode": "reflect",
        "tokenizer.ggml.model": "gpt2",
        "tokenizer.ggml.pre": "gpt2",
        "tokenizer.ggml.merges": gg.arr(gg.STRING, ["z q"]),
        "tokenizer.ggml.bos_token_id": gg.u32(ids["<s>"]),
        "tokenizer.ggml.eos_token_id": gg.u32(ids["</s>"]),
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--dims", default="test", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--f16", action="store_true", help="store matrices as F16")
    ap.add_argument("--set", action="append", default=[], help="key=json value (null removes the key)")
    ap.add_argument("--variants")
    ap.add_argument("--end-like", type=int)
    args = ap.parse_args(argv)
    dm = DIMS[args.dims]
    n_vocab = dm["vocab"] or N_VOCAB
    weights = make_weights(dm, n_vocab, args.seed)
    if args.end_like is not None:
        e = weights["dec.token_embd.weight"]
        e[control_ids(n_vocab)["</s>"]] = 1.5 * e[args.end_like]
    pieces, types = vocabulary(n_vocab)
    pieces[PAD], types[PAD] = PAD_PIECE, 3
    keys = gguf_keys(dm, n_vocab)
    write_gguf(args.out, dm, weights, keys, pieces, types, args.set, args.f16)
    if args.variants:
        for path, changes in json.load(open(args.variants)):
            write_gguf(path, dm, weights, keys, pieces, types, args.set + changes, args.f16)
    return 0


if __name__ == "__main__":
    sys.exit(main())
