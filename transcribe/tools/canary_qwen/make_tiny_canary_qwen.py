#!/usr/bin/env python3
"""Writes a canary_qwen model with random weights and a usable byte-level tokenizer.

    make_tiny_canary_qwen.py --out model.gguf [--seed N] [--matrix f32|f16|bf16] [--plant plan.json]
                             [--set key=json-value ...] [--variants file.json] [--dims tiny|layer]

The vocabulary: bytes 0..255, the pieces "user" (256), "assistant" (257) and "us" (258, the
one merge), filler pieces "t<id>" up to 395, then the control pieces <|endoftext|> (BOS), <|im_start|>, <|im_end|>
(EOS) and <|audio|> (the audio placeholder). Text encodes to byte tokens.

The dimensions are tiny (128 mel bins as the family requires, an encoder 32 wide with 2
blocks, a decoder 64 wide with 2 blocks and 1024 positions) so tests run fast.

--plant FILE makes the decoder walk a ring of tokens: {"ring": [ids...], "then": "eos" | "loop"}.
The prompt ends with "\n" (10), which leads to ring[0]; each ring token leads to the next, and
the last to <|im_end|> ("eos") or back to "\n" ("loop"). The token embeddings put the ring on
a circle; the first block's feed-forward turns the circle by one step and every other part of
the decoder adds nothing, so the next token depends only on the current one.

--dims layer writes the 2.5b variant's widths and vocabulary with 4 encoder and 2 decoder
blocks instead of the tiny dimensions (for the benchmark).

--matrix stores every matrix the family admits in that type as F16 or BF16 (the convolution
kernels stay F32 or F16 as the format allows).

--variants FILE: [[path, ["key=value" | "-tensor:name" | "~tensor:name" | "piece:id=text", ...]], ...]
writes more files of the same weights with keys changed (value null removes the key), tensors
dropped (-) or given one extra row (~), or a vocabulary piece renamed.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import fastconformer_tiny as fc  # noqa: E402
import gguf_file as gg  # noqa: E402
import tiny_variants as tv  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
from make_tiny_whisper import byte_map, parse_value  # noqa: E402

USER, ASSISTANT, US = 256, 257, 258
BOS, IM_START, IM_END, AUDIO = 396, 397, 398, 399
N_VOCAB = 400
CONTROL = {BOS: "<|endoftext|>", IM_START: "<|im_start|>", IM_END: "<|im_end|>", AUDIO: "<|audio|>"}

DIMS = dict(mels=128, d=32, heads=2, d_ff=64, kernel=9, channels=8, enc_layers=2, hidden=64, dec_heads=4,
            kv_heads=2, head_dim=16, inter=96, dec_layers=2, max_pos=1024, n_fft=512, win=400, hop=160,
            vocab=N_VOCAB)
# The 2.5b variant's widths and vocabulary with 4 of its 32 encoder and 2 of its 28 decoder
# blocks, for benchmarks; the ids above keep their meaning and "t<id>" fills the rest.
LAYER_DIMS = dict(DIMS, d=1024, heads=8, d_ff=4096, channels=256, enc_layers=4, hidden=2048, dec_heads=16,
                  kv_heads=8, head_dim=128, inter=6144, dec_layers=2, max_pos=4096, vocab=151936)

# Tensors whose type --matrix changes, and those allowed F16 only (convolutions).
CONV = ("conv.pointwise1.weight", "conv.depthwise.weight", "conv.pointwise2.weight", "pre_encode.conv.")


def vocabulary(n_vocab):
    bm = byte_map()
    pieces, types = [], []
    for i in range(n_vocab):
        if i < 256:
            pieces.append(bm[i]); types.append(1)
        elif i == USER:
            pieces.append("user"); types.append(1)
        elif i == ASSISTANT:
            pieces.append("assistant"); types.append(1)
        elif i == US:
            pieces.append("us"); types.append(1)
        elif i in CONTROL:
            pieces.append(CONTROL[i]); types.append(3)
        else:
            pieces.append("t%d" % i); types.append(1)
    return pieces, types


def make_weights(dm, seed):
    """numpy shapes, outermost first (the reverse of ggml's ne)."""
    rng = np.random.default_rng(seed)

    def rnd(*shape, scale=None):
        s = (1.0 / np.sqrt(shape[-1])) if scale is None else scale
        return (rng.standard_normal(shape, dtype=np.float32) * np.float32(s)).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32), (0.1 * rng.standard_normal(n)).astype(np.float32)

    d, H, G, Hd = dm["d"], dm["hidden"], dm["inter"], dm["head_dim"]
    kv = dm["kv_heads"] * Hd
    w = fc.encoder_weights(rnd, norm, d, dm["channels"], dm["d_ff"], dm["kernel"], dm["heads"], dm["enc_layers"],
                           dm["mels"])
    w["enc.proj.weight"], w["enc.proj.bias"] = rnd(H, d), rnd(H, scale=0.1)
    w["dec.token_embd.weight"] = rnd(dm["vocab"], H, scale=1.0)
    for i in range(dm["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"] = norm(H)[0]
        w[p + "norm_ffn.weight"] = norm(H)[0]
        w[p + "attn.q.weight"], w[p + "attn.k.weight"] = rnd(H, H), rnd(kv, H)
        w[p + "attn.v.weight"], w[p + "attn.o.weight"] = rnd(kv, H), rnd(H, H)
        w[p + "attn.q_norm.weight"], w[p + "attn.k_norm.weight"] = norm(Hd)[0], norm(Hd)[0]
        w[p + "ffn.gate.weight"], w[p + "ffn.up.weight"] = rnd(G, H), rnd(G, H)
        w[p + "ffn.down.weight"] = rnd(H, G)
    w["dec.output_norm.weight"] = norm(H)[0]
    return w


def plant(w, dm, plan, seed):
    """Turns the decoder into a ring walker (see --plant)."""
    rng = np.random.default_rng(seed + 1000)
    ring = [10] + [int(t) for t in plan["ring"]]
    if plan.get("then", "eos") == "eos":
        ring.append(IM_END)
    if len(set(ring)) != len(ring):
        raise SystemExit("plant: ring ids must differ")
    for key in list(w):
        if key.startswith("dec.blocks."):
            w[key][:] = 1.0 if "norm" in key else 0.0
    w["dec.output_norm.weight"][:] = 1.0
    H = dm["hidden"]
    emb = np.zeros((dm["vocab"], H), dtype=np.float32)
    emb[:, 3:] = rng.standard_normal((dm["vocab"], H - 3)).astype(np.float32) / np.sqrt(H - 3)
    step = 2.0 * np.pi / len(ring)
    for k, t in enumerate(ring):
        emb[t] = 0.0
        emb[t, 0], emb[t, 1], emb[t, 2] = 1.0, np.cos(k * step), np.sin(k * step)
    w["dec.token_embd.weight"] = emb
    # Gate units 0 and 1 read the constant dimension (silu is nearly linear there), the up
    # units read the circle, and the down projection turns it by one ring step.
    p = "dec.blocks.0.ffn."
    w[p + "gate.weight"][0, 0] = w[p + "gate.weight"][1, 0] = 10.0
    w[p + "up.weight"][0, 1] = w[p + "up.weight"][1, 2] = 1.0
    c, s = np.cos(step), np.sin(step)
    w[p + "down.weight"][1, 0], w[p + "down.weight"][1, 1] = c, -s
    w[p + "down.weight"][2, 0], w[p + "down.weight"][2, 1] = s, c


def gguf_keys(dm):
    return {
        "general.architecture": "canary_qwen",
        "stt.canary_qwen.encoder.n_layers": gg.u32(dm["enc_layers"]),
        "stt.canary_qwen.encoder.d_model": gg.u32(dm["d"]),
        "stt.canary_qwen.encoder.n_heads": gg.u32(dm["heads"]),
        "stt.canary_qwen.encoder.d_ff": gg.u32(dm["d_ff"]),
        "stt.canary_qwen.encoder.conv_kernel": gg.u32(dm["kernel"]),
        "stt.canary_qwen.encoder.subsampling_factor": gg.u32(8),
        "stt.canary_qwen.encoder.subsampling_channels": gg.u32(dm["channels"]),
        "stt.canary_qwen.encoder.pos_emb_max_len": gg.u32(5000),
        "stt.canary_qwen.perception.output_dim": gg.u32(dm["hidden"]),
        "stt.canary_qwen.perception.audio_locator_id": gg.u32(AUDIO),
        "stt.canary_qwen.decoder.n_layers": gg.u32(dm["dec_layers"]),
        "stt.canary_qwen.decoder.hidden_size": gg.u32(dm["hidden"]),
        "stt.canary_qwen.decoder.intermediate_size": gg.u32(dm["inter"]),
        "stt.canary_qwen.decoder.n_heads": gg.u32(dm["dec_heads"]),
        "stt.canary_qwen.decoder.n_kv_heads": gg.u32(dm["kv_heads"]),
        "stt.canary_qwen.decoder.head_dim": gg.u32(dm["head_dim"]),
        "stt.canary_qwen.decoder.max_position_embeddings": gg.u32(dm["max_pos"]),
        "stt.canary_qwen.decoder.vocab_size": gg.u32(dm["vocab"]),
        "stt.canary_qwen.decoder.rms_norm_eps": gg.f32(1e-6),
        "stt.canary_qwen.decoder.rope_theta": gg.f32(1000000.0),
        "stt.canary_qwen.decoder.tie_word_embeddings": True,
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.num_mels": gg.u32(dm["mels"]),
        "stt.frontend.n_fft": gg.u32(dm["n_fft"]),
        "stt.frontend.win_length": gg.u32(dm["win"]),
        "stt.frontend.hop_length": gg.u32(dm["hop"]),
        "stt.frontend.pre_emphasis": gg.f32(0.97),
        "stt.frontend.f_min": gg.f32(0.0),
        "stt.frontend.f_max": gg.f32(8000.0),
        "stt.frontend.pad_mode": "constant",
        "stt.frontend.normalize": "per_feature",
        "tokenizer.ggml.model": "gpt2",
        "tokenizer.ggml.pre": "gpt2",
        "tokenizer.ggml.merges": gg.arr(gg.STRING, ["u s"]),  # "us" is piece 258
        "tokenizer.ggml.bos_token_id": gg.u32(BOS),
        "tokenizer.ggml.eos_token_id": gg.u32(IM_END),
    }


def tensor_type(name, a, matrix):
    if a.ndim < 2 or name.startswith("frontend.") or "pos_bias" in name or matrix == "f32":
        return gg.GGML_F32
    if any(c in name for c in CONV):
        return gg.GGML_F16
    return gg.GGML_F16 if matrix == "f16" else gg.GGML_BF16


def write_gguf(path, dm, weights, keys, changes, matrix, vocab=None, type_of=None):
    """The file with the --variants change language applied; canary's writer passes its own
    vocabulary and tensor types."""
    pieces, types = vocab() if vocab else vocabulary(dm["vocab"])
    type_of = type_of or tensor_type
    tensors = {"frontend.mel_filterbank": fc.mel_filters(dm["mels"], dm["n_fft"]),
               "frontend.window": fc.hann_symmetric(dm["win"])}
    tensors.update(weights)
    tv.write_changed(path, keys, pieces, types, tensors, changes, lambda n, a: type_of(n, a, matrix), parse_value)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--matrix", default="f32", choices=("f32", "f16", "bf16"))
    ap.add_argument("--plant")
    ap.add_argument("--set", action="append", default=[], help="key=json value (null removes the key)")
    ap.add_argument("--variants")
    ap.add_argument("--dims", default="tiny", choices=("tiny", "layer"))
    args = ap.parse_args(argv)
    dims = LAYER_DIMS if args.dims == "layer" else DIMS
    weights = make_weights(dims, args.seed)
    if args.plant:
        plant(weights, dims, json.load(open(args.plant)), args.seed)
    keys = gguf_keys(dims)
    write_gguf(args.out, dims, weights, keys, args.set, args.matrix)
    if args.variants:
        for path, changes in json.load(open(args.variants)):
            write_gguf(path, dims, weights, keys, args.set + changes, args.matrix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
