#!/usr/bin/env python3
"""Writes a cohere_asr model with random weights and a small word-piece vocabulary.

    make_tiny_cohere.py --out model.gguf [--dims tiny|2b] [--seed N] [--matrix f32|f16]
                        [--plant id,id,...] [--max-seq N] [--set key=json-value ...] [--variants file.json]

The vocabulary (48 pieces): <unk>, <|endoftext|> (EOS), the prompt's control pieces
<|startofcontext|> <|startoftranscript|> <|emo:undefined|> <|en|> <|de|> <|pnc|> <|noitn|>
<|notimestamp|> <|nodiarize|>, then "\u2581", word pieces and fillers.

--plant makes the decoder deaf and predictable: every layer adds nothing (its output
projections are zero), the first 32 token embeddings are unit vectors, and positional row
9 + i points at the i-th listed id (the last one repeats), so the token chosen after position
p is the listed id for p - 9 whatever the audio and the tokens before it.

--variants FILE: [[path, ["key=value" | "-tensor:name" | "~tensor:name" | "piece:id=text" | "plant:ids", ...]], ...]
writes more files of the same weights with keys changed (value null removes the key), tensors
dropped (-) or given one extra row (~), a vocabulary piece renamed, or the decoder planted.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import fastconformer_tiny as fc  # noqa: E402
import gguf_file as gg  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
from make_tiny_whisper import parse_value  # noqa: E402

CONTROL = ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>", "<|pnc|>",
           "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
WORDS = ["\u2581", "\u2581the", "\u2581a", "\u2581dog", "s", "\u2581run", "ing", "\u2581hel", "lo", "\u2581world", "!"]
EOS = 1

DIMS = {
    "tiny": dict(mels=128, d=32, heads=2, d_ff=64, kernel=9, channels=8, enc_layers=2, hidden=32, dec_heads=4,
                 inner=64, dec_layers=2, max_seq=160, vocab=48),
    # The decoder and encoder shape of the smallest model, for benchmarks (random weights).
    "2b": dict(mels=128, d=1280, heads=8, d_ff=5120, kernel=9, channels=256, enc_layers=48, hidden=1024,
               dec_heads=8, inner=4096, dec_layers=8, max_seq=1024, vocab=16384),
}


def vocabulary(n):
    pieces = ["<unk>", "<|endoftext|>"] + CONTROL + WORDS
    types = [2, 3] + [3] * len(CONTROL) + [1] * len(WORDS)
    fill = n - len(pieces)
    return pieces + ["\u2581w%d" % i for i in range(fill)], types + [1] * fill


def make_weights(dm, seed):
    """numpy shapes, outermost first (the reverse of ggml's ne)."""
    rng = np.random.default_rng(seed)

    def rnd(*shape, scale=None):
        s = (1.0 / np.sqrt(shape[-1])) if scale is None else scale
        return (rng.standard_normal(shape, dtype=np.float32) * np.float32(s)).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32), (0.1 * rng.standard_normal(n)).astype(np.float32)

    d, H, I, V = dm["d"], dm["hidden"], dm["inner"], dm["vocab"]
    w = fc.encoder_weights(rnd, norm, d, dm["channels"], dm["d_ff"], dm["kernel"], dm["heads"], dm["enc_layers"],
                           dm["mels"])
    w["enc_dec_proj.weight"], w["enc_dec_proj.bias"] = rnd(H, d), rnd(H, scale=0.1)
    w["dec.embed.token.weight"] = rnd(V, H, scale=1.0)
    w["dec.embed.pos_enc"] = rnd(dm["max_seq"], H, scale=0.5)
    w["dec.embed.norm.weight"], w["dec.embed.norm.bias"] = norm(H)
    for i in range(dm["dec_layers"]):
        p = "dec.blocks.%d." % i
        for part in ("self_attn", "cross_attn"):
            w[p + "norm_" + part.split("_")[0] + ".weight"], w[p + "norm_" + part.split("_")[0] + ".bias"] = norm(H)
            for k in ("q", "k", "v", "out"):
                w[p + "%s.%s.weight" % (part, k)] = rnd(H, H)
                w[p + "%s.%s.bias" % (part, k)] = rnd(H, scale=0.1)
        w[p + "norm_ff.weight"], w[p + "norm_ff.bias"] = norm(H)
        w[p + "ff.dense_in.weight"], w[p + "ff.dense_in.bias"] = rnd(I, H), rnd(I, scale=0.1)
        w[p + "ff.dense_out.weight"], w[p + "ff.dense_out.bias"] = rnd(H, I), rnd(H, scale=0.1)
    w["dec.final_norm.weight"], w["dec.final_norm.bias"] = norm(H)
    w["head.bias"] = rnd(V, scale=0.1)
    return w


def plant(w, dm, ids):
    H, V = dm["hidden"], dm["vocab"]
    for i in range(dm["dec_layers"]):
        p = "dec.blocks.%d." % i
        for name in ("self_attn.out", "cross_attn.out", "ff.dense_out"):
            w[p + name + ".weight"][:] = 0
            w[p + name + ".bias"][:] = 0
    emb = w["dec.embed.token.weight"]
    emb[:] *= 0.05
    for v in range(min(H, V)):
        emb[v] = 0
        emb[v, v] = 1.0
    pos = w["dec.embed.pos_enc"]
    for p in range(9, pos.shape[0]):
        pos[p] = 0
        pos[p, ids[min(p - 9, len(ids) - 1)]] = 10.0
    for name in ("dec.embed.norm", "dec.final_norm"):
        w[name + ".weight"][:] = 1
        w[name + ".bias"][:] = 0
    w["head.bias"][:] = 0


def gguf_keys(dm):
    return {
        "general.architecture": "cohere_asr",
        "stt.cohere.encoder.n_layers": gg.u32(dm["enc_layers"]),
        "stt.cohere.encoder.d_model": gg.u32(dm["d"]),
        "stt.cohere.encoder.n_heads": gg.u32(dm["heads"]),
        "stt.cohere.encoder.d_ff": gg.u32(dm["d_ff"]),
        "stt.cohere.encoder.conv_kernel": gg.u32(dm["kernel"]),
        "stt.cohere.encoder.subsampling_factor": gg.u32(8),
        "stt.cohere.encoder.subsampling_channels": gg.u32(dm["channels"]),
        "stt.cohere.encoder.pos_emb_max_len": gg.u32(5000),
        "stt.cohere.encoder.use_bias": True,
        "stt.cohere.decoder.n_layers": gg.u32(dm["dec_layers"]),
        "stt.cohere.decoder.hidden_size": gg.u32(dm["hidden"]),
        "stt.cohere.decoder.n_heads": gg.u32(dm["dec_heads"]),
        "stt.cohere.decoder.inner_size": gg.u32(dm["inner"]),
        "stt.cohere.decoder.max_seq_len": gg.u32(dm["max_seq"]),
        "stt.cohere.decoder.activation": "relu",
        "stt.cohere.decoder_start_token_id": gg.u32(3),
        "stt.cohere.head.log_softmax": True,
        "stt.cohere.head.tied_weights": True,
        "stt.frontend.type": "mel",
        "stt.frontend.num_mels": gg.u32(dm["mels"]),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(512),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": "hann",
        "stt.frontend.normalize": "per_feature",
        "stt.frontend.dither": gg.f32(1e-5),
        "stt.frontend.pre_emphasis": gg.f32(0.97),
        "stt.frontend.f_min": gg.f32(0.0),
        "stt.frontend.f_max": gg.f32(8000.0),
        "stt.frontend.pad_mode": "constant",
        "tokenizer.ggml.model": "unigram",
        "tokenizer.ggml.unknown_token_id": gg.u32(0),
        "tokenizer.ggml.eos_token_id": gg.u32(EOS),
    }


def tensor_type(name, a, matrix):
    if a.ndim < 2 or name.startswith("frontend.") or "pos_bias" in name or name == "dec.embed.pos_enc":
        return gg.GGML_F32
    return gg.GGML_F16 if matrix == "f16" else gg.GGML_F32


def write_gguf(path, dm, weights, keys, changes, matrix):
    for item in changes:
        if item.startswith("plant:"):
            weights = {k: v.copy() for k, v in weights.items()}
            plant(weights, dm, [int(v) for v in item[len("plant:"):].split(",")])
    w = gg.GGUFWriter()
    for k, v in keys.items():
        w.set(k, v)
    pieces, types = vocabulary(dm["vocab"])
    dropped, grown = set(), set()
    for item in changes:
        if item.startswith("plant:"):
            continue
        if item.startswith("piece:"):
            i, _, text = item[len("piece:"):].partition("=")
            pieces[int(i)] = text
        elif item.startswith("-tensor:"):
            dropped.add(item[len("-tensor:"):])
        elif item.startswith("~tensor:"):
            grown.add(item[len("~tensor:"):])
        else:
            k, _, v = item.partition("=")
            v = parse_value(v)
            if v is None:
                w.remove(k)
            else:
                w.set(k, v)
    w.set("tokenizer.ggml.tokens", gg.arr(gg.STRING, pieces))
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, types))
    tensors = {"frontend.mel_filterbank": fc.mel_filters(dm["mels"], 512), "frontend.window": fc.hann_symmetric(400)}
    tensors.update(weights)
    for name, a in tensors.items():
        if name in dropped:
            continue
        if name in grown:
            a = np.concatenate([a, a[:1]], axis=0)
        w.add_tensor(name, a, tensor_type(name, a, matrix))
    w.write(path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--dims", default="tiny", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--matrix", default="f32", choices=("f32", "f16"))
    ap.add_argument("--plant")
    ap.add_argument("--max-seq", type=int, help="decoder positions (default: the dimensions')")
    ap.add_argument("--set", action="append", default=[], help="key=json value (null removes the key)")
    ap.add_argument("--variants")
    args = ap.parse_args(argv)
    dm = dict(DIMS[args.dims])
    if args.max_seq:
        dm["max_seq"] = args.max_seq
    weights = make_weights(dm, args.seed)
    if args.plant:
        plant(weights, dm, [int(v) for v in args.plant.split(",")])
    keys = gguf_keys(dm)
    write_gguf(args.out, dm, weights, keys, args.set, args.matrix)
    if args.variants:
        for path, changes in json.load(open(args.variants)):
            write_gguf(path, dm, weights, keys, args.set + changes, args.matrix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
