#!/usr/bin/env python3
"""Writes a funasr_nano model with random weights and a byte-level vocabulary with chat markers.

    make_tiny_funasr_nano.py --out model.gguf [--dims test|nano] [--seed N] [--f16] [--plant-token ID]
                             [--set KEY=JSON] [--tensor NAME=SHAPE] [--variants FILE]

--dims test is a model of a few kilobytes (the sensevoice test encoder, a two-block adaptor and a
two-layer decoder of width 16); --dims nano has the sizes of the released nano model (80 mel bins
stacked 7 every 6 frames, 50 + 20 SANM blocks of 512, a 2-block adaptor to 1024, a 28-layer decoder
of 1024 with 16 query and 8 key/value heads of 128, 3072-wide feed-forward) for benchmarks.

The vocabulary: the 256 byte pieces, "<|im_start|>", "<|im_end|>" (the end of stream),
"<|endoftext|>", then "system", "user", "assistant" (and filler pieces up to the vocabulary size).

--plant-token ID zeroes the decoder blocks' outputs and points token ID's embedding along the
newline's, the last prompt token: the first generated token is ID and, unless ID ends the
stream, every further one too.
"""
import argparse
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "testkit", "python"))
sys.path.insert(0, os.path.join(here, "..", "sensevoice"))
sys.path.insert(0, os.path.join(here, "..", "whisper"))
import gguf_file as gg  # noqa: E402
import tiny_cli  # noqa: E402
from make_tiny_sensevoice import DIMS as SANM_DIMS, encoder_keys, frontend_keys, random_makers, sanm_encoder  # noqa: E402
from make_tiny_whisper import byte_map  # noqa: E402

DIMS = {
    "test": dict(sanm="test", a_blocks=2, pre_ffn=20, a_ffn=24, a_heads=2, layers=2, hidden=16, inter=24, heads=2,
                 kv_heads=1, head_dim=8, positions=2048, vocab=262),
    "nano": dict(sanm="small", a_blocks=2, pre_ffn=2048, a_ffn=4096, a_heads=8, layers=28, hidden=1024, inter=3072,
                 heads=16, kv_heads=8, head_dim=128, positions=32768, vocab=151936),
}
IM_START, IM_END, ENDOFTEXT = 256, 257, 258
NEWLINE = 10


def vocabulary(n):
    bm = byte_map()
    pieces = [bm[i] for i in range(256)] + ["<|im_start|>", "<|im_end|>", "<|endoftext|>", "system", "user",
                                            "assistant"]
    types = [1] * 256 + [3, 3, 3, 1, 1, 1]
    while len(pieces) < n:
        pieces.append("f%d" % len(pieces))
        types.append(1)
    return pieces, types


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--dims", default="test", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--f16", action="store_true", help="store matrices as F16")
    ap.add_argument("--plant-token", type=int)
    tiny_cli.add_arguments(ap)
    args = ap.parse_args(argv)
    dm = DIMS[args.dims]
    sd = dict(SANM_DIMS[dm["sanm"]])
    d_in = sd["mels"] * sd["lfr_m"]
    rng, rnd, norm = random_makers(args.seed)
    w = {}
    sanm_encoder(w, rnd, norm, sd, d_in)
    e, h, p, f = sd["d"], dm["hidden"], dm["pre_ffn"], dm["a_ffn"]
    w["adaptor.linear1.weight"], w["adaptor.linear1.bias"] = rnd(p, e), rnd(p, scale=0.1)
    w["adaptor.linear2.weight"], w["adaptor.linear2.bias"] = rnd(h, p), rnd(h, scale=0.1)
    for i in range(dm["a_blocks"]):
        b = "adaptor.blocks.%d." % i
        w[b + "norm_attn.weight"], w[b + "norm_attn.bias"] = norm(h)
        for k in ("q", "k", "v", "out"):
            w[b + "attn.%s.weight" % k], w[b + "attn.%s.bias" % k] = rnd(h, h), rnd(h, scale=0.1)
        w[b + "norm_ffn.weight"], w[b + "norm_ffn.bias"] = norm(h)
        w[b + "ffn.fc1.weight"], w[b + "ffn.fc1.bias"] = rnd(f, h), rnd(f, scale=0.1)
        w[b + "ffn.fc2.weight"], w[b + "ffn.fc2.bias"] = rnd(h, f), rnd(h, scale=0.1)
    pieces, types = vocabulary(dm["vocab"])
    emb = rnd(len(pieces), h, scale=1.0)
    qd, kvd, inter = dm["heads"] * dm["head_dim"], dm["kv_heads"] * dm["head_dim"], dm["inter"]
    for i in range(dm["layers"]):
        b = "dec.layers.%d." % i
        w[b + "norm_attn.weight"], _ = norm(h)
        w[b + "norm_ffn.weight"], _ = norm(h)
        w[b + "attn.q.weight"], w[b + "attn.k.weight"], w[b + "attn.v.weight"] = rnd(qd, h), rnd(kvd, h), rnd(kvd, h)
        w[b + "attn.o.weight"] = rnd(h, qd)
        w[b + "attn.q_norm.weight"], _ = norm(dm["head_dim"])
        w[b + "attn.k_norm.weight"], _ = norm(dm["head_dim"])
        w[b + "ffn.gate.weight"], w[b + "ffn.up.weight"] = rnd(inter, h), rnd(inter, h)
        w[b + "ffn.down.weight"] = rnd(h, inter)
        if args.plant_token is not None:
            w[b + "attn.o.weight"][:] = 0.0
            w[b + "ffn.down.weight"][:] = 0.0
    if args.plant_token is not None:
        emb[args.plant_token] = 4.0 * emb[NEWLINE]
    w["dec.token_embd.weight"] = emb
    w["dec.output_norm.weight"], _ = norm(h)

    keys = {"general.architecture": gg.string("funasr_nano"),
            "tokenizer.ggml.model": gg.string("gpt2"),
            "tokenizer.ggml.pre": gg.string("gpt2"),
            "tokenizer.ggml.tokens": gg.arr(gg.STRING, pieces),
            "tokenizer.ggml.token_type": gg.arr(gg.INT32, types),
            "tokenizer.ggml.merges": gg.arr(gg.STRING, ["s y"]),
            "tokenizer.ggml.eos_token_id": gg.u32(IM_END)}
    keys.update(encoder_keys("stt.funasr_nano.encoder.", sd, d_in))
    keys.update(frontend_keys(sd))
    keys["stt.frontend.normalize"] = gg.string("none")
    keys["stt.frontend.apply_cmvn"] = gg.boolean(False)
    a = "stt.funasr_nano.adaptor."
    keys.update({a + "n_blocks": gg.u32(dm["a_blocks"]), a + "encoder_dim": gg.u32(e), a + "llm_dim": gg.u32(h),
                 a + "pre_ffn_dim": gg.u32(p), a + "block_ffn_dim": gg.u32(f), a + "n_heads": gg.u32(dm["a_heads"]),
                 a + "d_head": gg.u32(h // dm["a_heads"]), a + "layer_norm_eps": gg.f32(1e-5),
                 a + "activation": gg.string("relu"), a + "downsample_rate": gg.u32(1),
                 a + "use_low_frame_rate": gg.boolean(True)})
    d = "stt.funasr_nano.decoder."
    keys.update({d + "n_layers": gg.u32(dm["layers"]), d + "hidden_size": gg.u32(h),
                 d + "intermediate_size": gg.u32(inter), d + "n_heads": gg.u32(dm["heads"]),
                 d + "n_kv_heads": gg.u32(dm["kv_heads"]), d + "head_dim": gg.u32(dm["head_dim"]),
                 d + "vocab_size": gg.u32(len(pieces)), d + "max_position_embeddings": gg.u32(dm["positions"]),
                 d + "rms_norm_eps": gg.f32(1e-6), d + "rope_theta": gg.f32(1e6),
                 d + "tie_word_embeddings": gg.boolean(True), d + "activation": gg.string("silu")})
    matrices = (".qkv.weight", ".out.weight", ".fc1.weight", ".fc2.weight", "linear1.weight", "linear2.weight",
                ".q.weight", ".k.weight", ".v.weight", ".o.weight", ".gate.weight", ".up.weight", ".down.weight",
                "token_embd.weight")
    tensors = [(n, a_, gg.GGML_F16 if args.f16 and n.endswith(matrices) else gg.GGML_F32) for n, a_ in w.items()]
    tiny_cli.write_all(args, keys, tensors)
    return 0


if __name__ == "__main__":
    sys.exit(main())
