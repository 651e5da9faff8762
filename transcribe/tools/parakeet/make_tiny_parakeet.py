#!/usr/bin/env python3
"""Writes a parakeet model with random weights and a small word-piece vocabulary.

    make_tiny_parakeet.py --out model.gguf [--dims tiny|0.6b] [--head tdt|rnnt|ctc] [--style regular|chunked_limited]
                          [--att LEFT RIGHT] [--layers N] [--vad] [--prompt] [--layer-norm]
                          [--length-masking none|duzezuz|transformers] [--f16] [--seed N]
                          [--set key=type:value ...] [--del key ...] [--del-tensor name ...]
                          [--tensor-type name=f16|f32 ...] [--tensor-shape name=ne0,ne1,... ...]
                          [--plant-joint TOKEN DURATION_INDEX] [--variants file.json]

Values of --set carry their GGUF type: u32:5, i32:-1, f32:0.5, bool:true, str:text,
i32s:[1,2] (int32 array), strs:["a","b"] (string array). --tensor-shape gives the new shape in
ggml order (innermost first) and fills it with random values. --variants names a JSON list of
[path, [extra arguments...]]: each entry writes one more file, the command's own arguments
followed by that entry's (one process for a whole table of mutated files).

The vocabulary has 16 pieces: <unk>, twelve word pieces (some starting a word with "▁"), the
locale tag <en-US>, a control piece and the blank, which is the last id of the predictor.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402

PIECES = ["<unk>", "\u2581the", "\u2581a", "b", "c", "\u2581dog", "s", "\u2581run", "ing", "\u2581hel", "lo",
          "\u2581world", "!", "<en-US>", "<ctl>", "<blk>"]
TYPES = [2] + [1] * 12 + [1, 3, 3]

SIZES = {
    "tiny": dict(d=32, heads=2, d_ff=64, kernel=9, channels=8, mels=80, pred=16, pred_layers=2, joint=24, vad=8,
                 vad_k=3, prompts=3, prompt_hidden=16, vocab=len(PIECES)),
    # The shape of the 0.6B transducer, for benchmarks.
    "0.6b": dict(d=1024, heads=8, d_ff=4096, kernel=9, channels=256, mels=128, pred=640, pred_layers=2, joint=640,
                 vad=64, vad_k=5, prompts=3, prompt_hidden=256, vocab=1025, layers=24),
}


def vocabulary(n):
    """The tiny pieces, then filler word pieces, with the blank last."""
    if n <= len(PIECES):
        return PIECES, TYPES
    fill = [f"\u2581w{i}" for i in range(n - len(PIECES))]
    return PIECES[:-1] + fill + PIECES[-1:], TYPES[:-1] + [1] * len(fill) + TYPES[-1:]


def parse_value(text):
    kind, _, raw = text.partition(":")
    if kind == "u32":
        return gg.u32(int(raw))
    if kind == "i32":
        return gg.i32(int(raw))
    if kind == "f32":
        return gg.f32(float(raw))
    if kind == "bool":
        return gg.boolean(raw.lower() in ("1", "true"))
    if kind == "str":
        return gg.string(raw)
    if kind == "i32s":
        return gg.arr(gg.INT32, json.loads(raw))
    if kind == "strs":
        return gg.arr(gg.STRING, json.loads(raw))
    raise SystemExit(f"unknown value type in {text!r}")


def build(args):
    rng = np.random.default_rng(args.seed)
    D = SIZES[args.dims]
    if args.layers is None:
        args.layers = D.get("layers", 2)
    d, C, F, k = D["d"], D["channels"], D["mels"], D["kernel"]
    pieces, types = vocabulary(D["vocab"])
    V = len(pieces)
    w = gg.GGUFWriter()
    kv = {
        "general.architecture": "parakeet",
        "tokenizer.ggml.model": "unigram",
        "tokenizer.ggml.tokens": gg.arr(gg.STRING, pieces),
        "tokenizer.ggml.token_type": gg.arr(gg.INT32, types),
        "tokenizer.ggml.unknown_token_id": gg.u32(0),
        "stt.parakeet.encoder.n_layers": gg.u32(args.layers),
        "stt.parakeet.encoder.d_model": gg.u32(d),
        "stt.parakeet.encoder.n_heads": gg.u32(D["heads"]),
        "stt.parakeet.encoder.d_ff": gg.u32(D["d_ff"]),
        "stt.parakeet.encoder.conv_kernel": gg.u32(k),
        "stt.parakeet.encoder.subsampling_factor": gg.u32(8),
        "stt.parakeet.encoder.subsampling_channels": gg.u32(C),
        "stt.parakeet.encoder.pos_emb_max_len": gg.u32(5000),
        "stt.parakeet.encoder.use_bias": gg.boolean(True),
        "stt.parakeet.encoder.xscaling": gg.boolean(True),
        "stt.parakeet.encoder.att_context_style": gg.string(args.style),
        "stt.parakeet.encoder.conv_norm_type": gg.string("layer_norm" if args.layer_norm else "batch_norm"),
        "stt.parakeet.encoder.length_masking": gg.string(args.length_masking),
        "stt.parakeet.head_kind": gg.string(args.head),
        "stt.frontend.type": gg.string("mel"),
        "stt.frontend.num_mels": gg.u32(F),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(512),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": gg.string("hann"),
        "stt.frontend.normalize": gg.string("per_feature"),
        "stt.frontend.dither": gg.f32(1e-5),
        "stt.frontend.pre_emphasis": gg.f32(0.97),
        "stt.frontend.f_min": gg.f32(0.0),
        "stt.frontend.f_max": gg.f32(8000.0),
    }
    if args.att is not None:
        kv["stt.parakeet.encoder.att_context_left"] = gg.i32(args.att[0])
        kv["stt.parakeet.encoder.att_context_right"] = gg.i32(args.att[1])
    if args.head != "ctc":
        kv.update({
            "stt.parakeet.predictor.hidden": gg.u32(D["pred"]),
            "stt.parakeet.predictor.n_layers": gg.u32(D["pred_layers"]),
            "stt.parakeet.predictor.vocab": gg.u32(V),
            "stt.parakeet.joint.hidden": gg.u32(D["joint"]),
            "stt.parakeet.joint.num_extra_outputs": gg.u32(5 if args.head == "tdt" else 0),
            "stt.parakeet.joint.activation": gg.string("relu"),
        })
        if args.head == "tdt":
            kv["stt.parakeet.tdt.durations"] = gg.arr(gg.INT32, [0, 1, 2, 3, 4])
            kv["stt.parakeet.tdt.max_symbols"] = gg.u32(10)
    if args.vad:
        kv.update({
            "stt.parakeet.vad.hidden": gg.u32(D["vad"]),
            "stt.parakeet.vad.context_kernel": gg.u32(D["vad_k"]),
            "stt.parakeet.vad.activation": gg.string("silu"),
            "stt.parakeet.vad.speech_threshold": gg.f32(0.5),
            "stt.parakeet.vad.min_speech_seconds": gg.f32(0.1),
            "stt.parakeet.vad.min_gap_seconds": gg.f32(0.1),
            "stt.parakeet.segmenter.max_segment_seconds": gg.f32(2.0),
            "stt.parakeet.segmenter.min_segment_seconds": gg.f32(0.5),
            "stt.parakeet.segmenter.min_pause_seconds": gg.f32(0.2),
            "stt.parakeet.segmenter.scan_block_seconds": gg.f32(4.0),
        })
    if args.prompt:
        kv.update({
            "stt.parakeet.prompt.num_prompts": gg.u32(D["prompts"]),
            "stt.parakeet.prompt.hidden": gg.u32(D["prompt_hidden"]),
            "stt.parakeet.prompt.field": gg.string("target_lang"),
            "stt.parakeet.prompt.activation": gg.string("relu"),
            "stt.parakeet.prompt.dictionary.locales": gg.arr(gg.STRING, ["en-US", "de-DE"]),
            "stt.parakeet.prompt.dictionary.indices": gg.arr(gg.INT32, [1, 2]),
            "stt.parakeet.prompt.auto_id": gg.u32(0),
        })

    tensors = {}

    def t(name, shape, scale=0.2, offset=0.0, positive=False):
        if args.dims == "tiny":
            a = rng.standard_normal(shape).astype(np.float32) * scale + offset
        else:
            # Large layers keep unit-scale activations: weights ~ 1/sqrt(fan-in).
            fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
            a = rng.standard_normal(shape, dtype=np.float32) * (scale if len(shape) == 1 else fan_in ** -0.5)
            a += np.float32(offset)
        if positive:
            a = np.abs(a) + 0.5
        tensors[name] = a

    # numpy shapes are outermost first (the reverse of ggml's ne).
    fp = F
    for _ in range(3):
        fp = fp // 2 + 1 if args.style == "chunked_limited" else (fp - 1) // 2 + 1
    t("enc.pre_encode.conv.0.weight", (C, 1, 3, 3), 0.3)
    t("enc.pre_encode.conv.0.bias", (C,), 0.1)
    t("enc.pre_encode.conv.2.weight", (C, 1, 3, 3), 0.3)
    t("enc.pre_encode.conv.2.bias", (C,), 0.1)
    t("enc.pre_encode.conv.3.weight", (C, C, 1, 1), 0.3)
    t("enc.pre_encode.conv.3.bias", (C,), 0.1)
    t("enc.pre_encode.conv.5.weight", (C, 1, 3, 3), 0.3)
    t("enc.pre_encode.conv.5.bias", (C,), 0.1)
    t("enc.pre_encode.conv.6.weight", (C, C, 1, 1), 0.3)
    t("enc.pre_encode.conv.6.bias", (C,), 0.1)
    t("enc.pre_encode.out.weight", (d, C * fp), 0.1)
    t("enc.pre_encode.out.bias", (d,), 0.1)
    hd = d // D["heads"]
    for i in range(args.layers):
        p = f"enc.blocks.{i}."
        for n in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
            t(p + n + ".weight", (d,), 0.1, 1.0)
            t(p + n + ".bias", (d,), 0.1)
        for f in ("ff1", "ff2"):
            t(p + f + ".linear1.weight", (D["d_ff"], d), 0.2)
            t(p + f + ".linear1.bias", (D["d_ff"],), 0.1)
            t(p + f + ".linear2.weight", (d, D["d_ff"]), 0.2)
            t(p + f + ".linear2.bias", (d,), 0.1)
        for n in ("q", "k", "v", "out"):
            t(p + f"attn.linear_{n}.weight", (d, d), 0.25)
            t(p + f"attn.linear_{n}.bias", (d,), 0.1)
        t(p + "attn.linear_pos.weight", (d, d), 0.25)
        t(p + "attn.pos_bias_u", (D["heads"], hd), 0.2)
        t(p + "attn.pos_bias_v", (D["heads"], hd), 0.2)
        t(p + "conv.pointwise1.weight", (2 * d, d, 1), 0.25)
        t(p + "conv.pointwise1.bias", (2 * d,), 0.1)
        t(p + "conv.depthwise.weight", (d, 1, k), 0.3)
        t(p + "conv.depthwise.bias", (d,), 0.1)
        t(p + "conv.pointwise2.weight", (d, d, 1), 0.25)
        t(p + "conv.pointwise2.bias", (d,), 0.1)
        t(p + "conv.bn.weight", (d,), 0.1, 1.0)
        t(p + "conv.bn.bias", (d,), 0.1)
        if not args.layer_norm:
            t(p + "conv.bn.running_mean", (d,), 0.1)
            t(p + "conv.bn.running_var", (d,), 0.1, positive=True)
    if args.head == "ctc":
        t("head.ctc.weight", (V, d, 1), 0.3)
        t("head.ctc.bias", (V,), 0.3)
    else:
        h, J = D["pred"], D["joint"]
        n_out = V + (5 if args.head == "tdt" else 0)
        t("pred.embed.weight", (V, h), 0.5)
        for l in range(D["pred_layers"]):
            t(f"pred.lstm.{l}.Wx", (4 * h, h), 0.3)
            t(f"pred.lstm.{l}.Wh", (4 * h, h), 0.3)
            t(f"pred.lstm.{l}.bias", (4 * h,), 0.1)
        t("joint.enc.weight", (J, d), 0.3)
        t("joint.enc.bias", (J,), 0.1)
        t("joint.pred.weight", (J, h), 0.3)
        t("joint.pred.bias", (J,), 0.1)
        t("joint.out.weight", (n_out, J), 0.6)
        t("joint.out.bias", (n_out,), 0.3)
    if args.prompt:
        P, ph = D["prompts"], D["prompt_hidden"]
        t("prompt.mlp.0.weight", (ph, d + P), 0.3)
        t("prompt.mlp.0.bias", (ph,), 0.1)
        t("prompt.mlp.2.weight", (d, ph), 0.3)
        t("prompt.mlp.2.bias", (d,), 0.1)
    if args.vad:
        vh, vk = D["vad"], D["vad_k"]
        t("vad.proj.weight", (vh, d, 1), 0.3)
        t("vad.proj.bias", (vh,), 0.1)
        t("vad.ctx.weight", (vh, vh, vk), 0.3)
        t("vad.ctx.bias", (vh,), 0.1)
        t("vad.out.weight", (1, vh, 1), 0.5)
        t("vad.out.bias", (1,), 0.1)

    if args.plant_joint is not None and args.head != "ctc":
        # The joint ignores its inputs: its bias alone picks the token and the duration.
        token, dur = args.plant_joint
        out = tensors["joint.out.bias"]
        tensors["joint.out.weight"][:] = 0.0
        out[:] = 0.0
        out[token] = 5.0
        if args.head == "tdt":
            out[V + dur] = 5.0
    for item in args.set or []:
        key, _, value = item.partition("=")
        kv[key] = parse_value(value)
    for key in args.delete or []:
        kv.pop(key, None)
    for name in args.del_tensor or []:
        tensors.pop(name, None)
    for item in args.tensor_shape or []:
        name, _, dims = item.partition("=")
        ne = [int(x) for x in dims.split(",")]
        tensors[name] = rng.standard_normal(tuple(reversed(ne))).astype(np.float32) * 0.2
    types = {}
    for item in args.tensor_type or []:
        name, _, kind = item.partition("=")
        types[name] = gg.GGML_F16 if kind == "f16" else gg.GGML_F32
    for key, value in kv.items():
        w.set(key, value)
    for name, a in tensors.items():
        kind = types.get(name)
        if kind is None and args.f16 and a.ndim >= 2 and not name.startswith("enc.pre_encode.conv") \
                and "pos_bias" not in name:
            kind = gg.GGML_F16
        w.add_tensor(name, a, kind if kind is not None else gg.GGML_F32)
    return w


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--head", default="tdt", choices=["tdt", "rnnt", "ctc"])
    ap.add_argument("--style", default="regular", choices=["regular", "chunked_limited", "chunked_limited_with_rc"])
    ap.add_argument("--att", type=int, nargs=2, metavar=("LEFT", "RIGHT"))
    ap.add_argument("--dims", default="tiny", choices=sorted(SIZES))
    ap.add_argument("--layers", type=int)
    ap.add_argument("--vad", action="store_true")
    ap.add_argument("--prompt", action="store_true")
    ap.add_argument("--layer-norm", action="store_true")
    ap.add_argument("--length-masking", default="none", choices=["none", "duzezuz", "transformers"])
    ap.add_argument("--f16", action="store_true", help="store the matrices as F16")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--set", action="append", metavar="KEY=TYPE:VALUE")
    ap.add_argument("--del", dest="delete", action="append", metavar="KEY")
    ap.add_argument("--del-tensor", action="append", metavar="NAME")
    ap.add_argument("--tensor-type", action="append", metavar="NAME=f16|f32")
    ap.add_argument("--tensor-shape", action="append", metavar="NAME=NE0,NE1,...")
    ap.add_argument("--plant-joint", type=int, nargs=2, metavar=("TOKEN", "DURATION_INDEX"))
    ap.add_argument("--variants", metavar="FILE")
    argv = sys.argv[1:] if argv is None else argv
    args = ap.parse_args(argv)
    build(args).write(args.out)
    if args.variants:
        base = [a for i, a in enumerate(argv) if a != "--variants" and (i == 0 or argv[i - 1] != "--variants")]
        with open(args.variants) as f:
            for path, extra in json.load(f):
                v = ap.parse_args(base + ["--out", path] + extra)
                v.variants = None
                build(v).write(path)


if __name__ == "__main__":
    main()
