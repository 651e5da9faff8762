#!/usr/bin/env python3
"""Writes a sensevoice model with random weights and a small tag-and-letter vocabulary.

    make_tiny_sensevoice.py --out model.gguf [--dims test|small] [--seed N] [--f16] [--plant-token ID]
                            [--set KEY=JSON] [--tensor NAME=SHAPE] [--variants FILE]

--dims test is a model of a few kilobytes for tests (8 mel bins stacked 3 at a time, width 16,
three main and two tp blocks); --dims small has the sizes of the released small model (80 mel
bins stacked 7 at a time every 6 frames, width 512, 50 + 20 blocks, 25055 tokens) for benchmarks.

The vocabulary: id 0 is the CTC blank, then "<s>", "</s>", the tags "<|zh|>" ... "<|woitn|>"
(control tokens), then word-start and inner pieces of letters. The special rows follow the
released layout: auto 0, zh 3, en 4, yue 7, ja 11, ko 12, nospeech 13, withitn 14, woitn 15.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402
import tiny_cli  # noqa: E402

DIMS = {
    "test": dict(mels=8, lfr_m=3, lfr_n=2, d=16, heads=2, ff=32, kernel=5, blocks=3, tp=2, letters=10),
    "small": dict(mels=80, lfr_m=7, lfr_n=6, d=512, heads=4, ff=2048, kernel=11, blocks=50, tp=20, vocab=25055),
}
TAGS = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|HAPPY|>", "<|NEUTRAL|>",
        "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>"]
SPECIAL_ROWS = dict(lang_auto=0, lang_zh=3, lang_en=4, lang_yue=7, lang_ja=11, lang_ko=12, lang_nospeech=13,
                    withitn=14, woitn=15)


def vocabulary(dims):
    pieces = ["<blank>", "<s>", "</s>"] + TAGS
    types = [3] * len(pieces)
    letters = "abcdefghijklmnopqrstuvwxyz"
    if "vocab" in dims:
        i = 0
        while len(pieces) < dims["vocab"]:
            pieces.append("\u2581w%d" % i if i % 2 == 0 else "p%d" % i)
            types.append(1)
            i += 1
    else:
        for c in letters[:dims["letters"]]:
            pieces += ["\u2581" + c, c]
            types += [1, 1]
    return pieces, types


def sanm_block(w, rnd, norm, prefix, d_in, d, ff, k):
    w[prefix + ".norm_attn.weight"], w[prefix + ".norm_attn.bias"] = norm(d_in)
    w[prefix + ".attn.qkv.weight"], w[prefix + ".attn.qkv.bias"] = rnd(3 * d, d_in), rnd(3 * d, scale=0.1)
    w[prefix + ".attn.out.weight"], w[prefix + ".attn.out.bias"] = rnd(d, d), rnd(d, scale=0.1)
    w[prefix + ".attn.fsmn.weight"] = rnd(d, 1, k, scale=0.3)
    w[prefix + ".norm_ffn.weight"], w[prefix + ".norm_ffn.bias"] = norm(d)
    w[prefix + ".ffn.fc1.weight"], w[prefix + ".ffn.fc1.bias"] = rnd(ff, d), rnd(ff, scale=0.1)
    w[prefix + ".ffn.fc2.weight"], w[prefix + ".ffn.fc2.bias"] = rnd(d, ff), rnd(d, scale=0.1)


def sanm_encoder(w, rnd, norm, dims, d_in):
    d, ff, k = dims["d"], dims["ff"], dims["kernel"]
    sanm_block(w, rnd, norm, "enc.encoders0.0", d_in, d, ff, k)
    for i in range(dims["blocks"] - 1):
        sanm_block(w, rnd, norm, "enc.encoders.%d" % i, d, d, ff, k)
    w["enc.after_norm.weight"], w["enc.after_norm.bias"] = norm(d)
    for i in range(dims["tp"]):
        sanm_block(w, rnd, norm, "enc.tp_encoders.%d" % i, d, d, ff, k)
    w["enc.tp_norm.weight"], w["enc.tp_norm.bias"] = norm(d)


def random_makers(seed):
    rng = np.random.default_rng(seed)

    def rnd(*shape, scale=None):
        s = (1.0 / np.sqrt(shape[-1])) if scale is None else scale
        return (rng.standard_normal(shape) * s).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32), (0.1 * rng.standard_normal(n)).astype(np.float32)

    return rng, rnd, norm


def frontend_keys(dims):
    return {
        "stt.frontend.type": gg.string("kaldi_fbank_lfr"),
        "stt.frontend.num_mels": gg.u32(dims["mels"]),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(512),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": gg.string("hamming"),
        "stt.frontend.fbank_style": gg.string("kaldi_htk"),
        "stt.frontend.dither": gg.f32(0.0),
        "stt.frontend.upscale_samples": gg.boolean(True),
        "stt.frontend.snip_edges": gg.boolean(True),
        "stt.frontend.lfr_m": gg.u32(dims["lfr_m"]),
        "stt.frontend.lfr_n": gg.u32(dims["lfr_n"]),
    }


def encoder_keys(prefix, dims, d_in):
    return {
        prefix + "n_blocks": gg.u32(dims["blocks"]),
        prefix + "tp_blocks": gg.u32(dims["tp"]),
        prefix + "d_model": gg.u32(dims["d"]),
        prefix + "d_input": gg.u32(d_in),
        prefix + "n_heads": gg.u32(dims["heads"]),
        prefix + "d_ff": gg.u32(dims["ff"]),
        prefix + "kernel_size": gg.u32(dims["kernel"]),
        prefix + "sanm_shift": gg.u32(0),
        prefix + "attention_type": gg.string("sanm"),
        prefix + "normalize_before": gg.boolean(True),
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--dims", default="test", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--f16", action="store_true", help="store matrices as F16")
    ap.add_argument("--plant-token", type=int, help="make every frame decode to this id (0: all blank)")
    tiny_cli.add_arguments(ap)
    args = ap.parse_args(argv)
    dims = DIMS[args.dims]
    d_in = dims["mels"] * dims["lfr_m"]
    pieces, types = vocabulary(dims)
    rng, rnd, norm = random_makers(args.seed)

    w = {}
    w["frontend.cmvn.shift"] = (-9.0 + 0.5 * rng.standard_normal(d_in)).astype(np.float32)
    w["frontend.cmvn.scale"] = (0.3 + 0.05 * rng.standard_normal(d_in)).astype(np.float32)
    w["enc.embed.weight"] = rnd(16, d_in, scale=1.0)
    sanm_encoder(w, rnd, norm, dims, d_in)
    w["ctc.head.weight"], w["ctc.head.bias"] = rnd(len(pieces), dims["d"], scale=2.0 / np.sqrt(dims["d"])), \
        rnd(len(pieces), scale=0.1)
    if args.plant_token is not None:
        w["ctc.head.weight"][:] = 0.0
        w["ctc.head.bias"][:] = -10.0
        w["ctc.head.bias"][args.plant_token] = 10.0

    keys = {"general.architecture": gg.string("sensevoice"),
            "tokenizer.ggml.model": gg.string("unigram"),
            "tokenizer.ggml.tokens": gg.arr(gg.STRING, pieces),
            "tokenizer.ggml.token_type": gg.arr(gg.INT32, types),
            "general.languages": gg.arr(gg.STRING, ["zh", "en", "yue", "ja", "ko"])}
    keys.update(encoder_keys("stt.sensevoice.encoder.", dims, d_in))
    for name, row in SPECIAL_ROWS.items():
        keys["stt.sensevoice.special." + name] = gg.u32(row)
    keys.update(frontend_keys(dims))
    keys["stt.frontend.normalize"] = gg.string("per_feature")
    matrices = (".qkv.weight", ".out.weight", ".fc1.weight", ".fc2.weight", "ctc.head.weight")
    tensors = [(n, a, gg.GGML_F16 if args.f16 and n.endswith(matrices) else gg.GGML_F32) for n, a in w.items()]
    tiny_cli.write_all(args, keys, tensors)
    return 0


if __name__ == "__main__":
    sys.exit(main())
