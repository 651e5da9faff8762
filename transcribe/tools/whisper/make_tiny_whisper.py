#!/usr/bin/env python3
"""Writes a whisper model with random weights and a usable byte-level tokenizer, as GGUF and
optionally as a legacy .bin file holding the same weights.

    make_tiny_whisper.py --out model.gguf [--bin model.bin] [--dims test|tiny|base|small] [--seed N]
                         [--short-window] [--plant plan.json] [--set key=json-value ...]

The vocabulary has the multilingual layout (51865 ids, 99 languages): bytes 0..255, filler
pieces "t<id>" up to 50256, then the special and timestamp tokens. Text encodes to byte tokens.

--short-window makes the GGUF model work on 1-second windows (100 mel frames) so that tests
run fast; a .bin file always has the fixed 30-second geometry.

--plant FILE makes the decoder ignore its input and emit a chosen token at each position:
{"scale": 8.0, "gain": 4.0, "targets": {"<position>": <token id>, ...}, "default": <token id>}. Every block
weight of the decoder is zero, and position p's embedding points at the token planted there,
so the raw logits at position p favour targets[p] by a margin that grows with "scale".

--say TEXT plants TEXT (as byte tokens, then end of text) from decoder position --say-from
(default 3): a run with timestamps NONE, no prompt and no prefix has four input tokens
(start, language, task, no-timestamps), so it transcribes any audio as TEXT.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402

N_VOCAB = 51865
EOT, SOT = 50257, 50258
LANG_CODES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th "
              "ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr "
              "pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt "
              "haw ln ha ba jw su").split()[:99]
TRANSLATE, TRANSCRIBE, SOLM, PREV, NOSPEECH, NOTS = (N_VOCAB - 1507 + i for i in range(6))
TS_BEGIN = N_VOCAB - 1501
MERGED = 256  # "zq", the one merge of the vocabulary
NON_SPEECH = [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93, 359,
              503, 522, 542, 873, 893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246, 3253, 3268,
              3536, 3846, 3961, 4183, 4667, 6585, 6647, 7273, 9061, 9383, 10428, 10929, 11938, 12033, 12331,
              12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520,
              26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254]

DIMS = {
    "test": dict(d=64, heads=2, enc_layers=2, dec_layers=2),
    # The fuzzing seeds: every tensor present, as few bytes as the vocabulary allows.
    "seed": dict(d=8, heads=2, enc_layers=1, dec_layers=1),
    "tiny": dict(d=384, heads=6, enc_layers=4, dec_layers=4),
    "base": dict(d=512, heads=8, enc_layers=6, dec_layers=6),
    "small": dict(d=768, heads=12, enc_layers=12, dec_layers=12),
}


def byte_map():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def special_pieces():
    out = {EOT: "<|endoftext|>", SOT: "<|startoftranscript|>", TRANSLATE: "<|translate|>",
           TRANSCRIBE: "<|transcribe|>", SOLM: "<|startoflm|>", PREV: "<|startofprev|>",
           NOSPEECH: "<|nospeech|>", NOTS: "<|notimestamps|>"}
    for i, code in enumerate(LANG_CODES):
        out[SOT + 1 + i] = "<|%s|>" % code
    for i in range(1501):
        out[TS_BEGIN + i] = "<|%.2f|>" % (i * 0.02)
    return out


def vocabulary():
    """(gguf pieces, token types, raw byte strings for a .bin file)."""
    bm = byte_map()
    specials = special_pieces()
    pieces, types, raw = [], [], []
    for i in range(N_VOCAB):
        if i < 256:
            pieces.append(bm[i]); types.append(1); raw.append(bytes([i]))
        elif i == MERGED:
            pieces.append("zq"); types.append(1); raw.append(b"zq")
        elif i in specials:
            pieces.append(specials[i]); types.append(3); raw.append(specials[i].encode())
        else:
            pieces.append("t%d" % i); types.append(1); raw.append(("t%d" % i).encode())
    return pieces, types, raw


def mel_filters(n_mels, n_fft=400, sr=16000, fmax=8000.0):
    """Slaney-style triangular filters, [n_mels, n_fft/2+1]."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), lin)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), m * (200.0 / 3))

    freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(fmax), n_mels + 2))
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for i in range(n_mels):
        lo, c, hi = pts[i], pts[i + 1], pts[i + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        fb[i] = np.maximum(0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return fb.astype(np.float32)


def hann_periodic(n):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * (1 - np.cos(2 * np.pi * i / n))).astype(np.float32)


def make_weights(dims, n_mels, n_audio_ctx, n_text_ctx, seed, plan):
    rng = np.random.default_rng(seed)
    d, ff = dims["d"], 4 * dims["d"]

    def rnd(*shape, scale=None):
        s = (1.0 / np.sqrt(shape[-1])) if scale is None else scale
        return (rng.standard_normal(shape) * s).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32), (0.1 * rng.standard_normal(n)).astype(np.float32)

    w = {}  # numpy shapes, outermost first
    w["enc.conv.0.weight"] = rnd(d, n_mels, 3)
    w["enc.conv.0.bias"] = rnd(d, scale=0.1)
    w["enc.conv.1.weight"] = rnd(d, d, 3)
    w["enc.conv.1.bias"] = rnd(d, scale=0.1)
    w["enc.pos_emb.weight"] = rnd(n_audio_ctx, d, scale=0.5)
    w["enc.final_norm.weight"], w["enc.final_norm.bias"] = norm(d)
    for i in range(dims["enc_layers"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"], w[p + "norm_attn.bias"] = norm(d)
        for k in ("q", "k", "v", "out"):
            w[p + "attn.%s.weight" % k] = rnd(d, d)
            if k != "k":
                w[p + "attn.%s.bias" % k] = rnd(d, scale=0.1)
        w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"] = norm(d)
        w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"] = rnd(ff, d), rnd(ff, scale=0.1)
        w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"] = rnd(d, ff), rnd(d, scale=0.1)
    w["dec.token_embd.weight"] = rnd(N_VOCAB, d, scale=1.0)
    w["dec.pos_emb.weight"] = rnd(n_text_ctx, d, scale=0.5)
    w["dec.final_norm.weight"], w["dec.final_norm.bias"] = norm(d)
    for i in range(dims["dec_layers"]):
        p = "dec.blocks.%d." % i
        for ln in ("norm_self", "norm_cross", "norm_ffn"):
            w[p + ln + ".weight"], w[p + ln + ".bias"] = norm(d)
        for a in ("self_attn", "cross_attn"):
            for k in ("q", "k", "v", "out"):
                w[p + "%s.%s.weight" % (a, k)] = rnd(d, d)
                if k != "k":
                    w[p + "%s.%s.bias" % (a, k)] = rnd(d, scale=0.1)
        w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"] = rnd(ff, d), rnd(ff, scale=0.1)
        w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"] = rnd(d, ff), rnd(d, scale=0.1)
    if plan is not None:
        plant(w, dims, n_text_ctx, plan, rng)
    return w


def plant(w, dims, n_text_ctx, plan, rng):
    d = dims["d"]
    for key in list(w):
        if key.startswith("dec.blocks."):
            if key.endswith("norm_self.weight") or key.endswith("norm_cross.weight") or key.endswith("norm_ffn.weight"):
                w[key][:] = 1.0
            else:
                w[key][:] = 0.0
    # The head's gain sets how sharp the planted distribution is.
    w["dec.final_norm.weight"][:] = float(plan.get("gain", 4.0))
    w["dec.final_norm.bias"][:] = 0.0
    emb = rng.standard_normal((N_VOCAB, d)).astype(np.float32)
    emb /= np.linalg.norm(emb, axis=1, keepdims=True)
    scale = float(plan.get("scale", 8.0))
    # A target is a token id, or [token id, scale of that position].
    targets = {int(k): (v if isinstance(v, list) else [v, scale]) for k, v in plan.get("targets", {}).items()}
    default = int(plan.get("default", EOT))
    pos = np.zeros((n_text_ctx, d), dtype=np.float32)
    for p in range(n_text_ctx):
        t, s = targets.get(p, [default, scale])
        pos[p] = emb[int(t)] * float(s)
    w["dec.pos_emb.weight"] = pos
    # Token embeddings are tied to the head: position p's logits are gain * <emb[v], LN(x)>,
    # and x is dominated by scale * emb[target].
    w["dec.token_embd.weight"] = emb


def gguf_keys(dims, n_mels, n_audio_ctx, n_text_ctx, short_window):
    d = dims["d"]
    keys = {
        "general.architecture": "whisper",
        "stt.whisper.encoder.n_layers": gg.u32(dims["enc_layers"]),
        "stt.whisper.encoder.d_model": gg.u32(d),
        "stt.whisper.encoder.n_heads": gg.u32(dims["heads"]),
        "stt.whisper.encoder.ffn_dim": gg.u32(4 * d),
        "stt.whisper.encoder.num_mel_bins": gg.u32(n_mels),
        "stt.whisper.encoder.max_source_positions": gg.u32(n_audio_ctx),
        "stt.whisper.encoder.activation": "gelu",
        "stt.whisper.decoder.n_layers": gg.u32(dims["dec_layers"]),
        "stt.whisper.decoder.d_model": gg.u32(d),
        "stt.whisper.decoder.n_heads": gg.u32(dims["heads"]),
        "stt.whisper.decoder.ffn_dim": gg.u32(4 * d),
        "stt.whisper.decoder.max_target_positions": gg.u32(n_text_ctx),
        "stt.whisper.decoder.vocab_size": gg.u32(N_VOCAB),
        "stt.whisper.decoder.activation": "gelu",
        "stt.whisper.decoder_start_token_id": gg.u32(SOT),
        "stt.whisper.no_timestamps_token_id": gg.u32(NOTS),
        "stt.whisper.transcribe_token_id": gg.u32(TRANSCRIBE),
        "stt.whisper.translate_token_id": gg.u32(TRANSLATE),
        "stt.whisper.prev_sot_token_id": gg.u32(PREV),
        "stt.whisper.suppress_tokens": gg.arr(gg.INT32, NON_SPEECH + [SOT, TRANSLATE, TRANSCRIBE, SOLM, PREV, NOSPEECH]),
        "stt.whisper.begin_suppress_tokens": gg.arr(gg.INT32, [220, EOT]),
        "stt.frontend.type": "mel",
        "stt.frontend.num_mels": gg.u32(n_mels),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(400),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": "hann_periodic",
        "stt.frontend.normalize": "whisper_logmel",
        "stt.capability.lang_detect": True,
        "stt.capability.translate": True,
        "stt.capability.timestamps": True,
        "general.languages": gg.arr(gg.STRING, LANG_CODES),
    }
    if short_window:
        keys["stt.frontend.n_samples"] = gg.u32(16000)
        keys["stt.frontend.nb_max_frames"] = gg.u32(100)
    return keys


def write_gguf(path, weights, keys, n_mels, pieces, types, overrides, f16):
    w = gg.GGUFWriter()
    for k, v in keys.items():
        w.set(k, v)
    w.set("tokenizer.ggml.model", "gpt2")
    w.set("tokenizer.ggml.pre", "gpt2")
    w.set("tokenizer.ggml.tokens", gg.arr(gg.STRING, pieces))
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, types))
    w.set("tokenizer.ggml.merges", gg.arr(gg.STRING, ["z q"]))
    w.set("tokenizer.ggml.eos_token_id", gg.u32(EOT))
    w.set("tokenizer.ggml.bos_token_id", gg.u32(EOT))
    for k, v in overrides:
        if v is None:
            w.remove(k)
        else:
            w.set(k, v)
    w.add_tensor("frontend.mel_filterbank", mel_filters(n_mels))
    w.add_tensor("frontend.window", hann_periodic(400))
    for name, a in weights.items():
        matrix = a.ndim >= 2 and name != "enc.pos_emb.weight" and name != "dec.pos_emb.weight"
        w.add_tensor(name, a, gg.GGML_F16 if (f16 and matrix) else gg.GGML_F32)
    w.write(path)


LEGACY = [("encoder.positional_embedding", "enc.pos_emb.weight"), ("encoder.conv1.weight", "enc.conv.0.weight"),
          ("encoder.conv1.bias", "enc.conv.0.bias"), ("encoder.conv2.weight", "enc.conv.1.weight"),
          ("encoder.conv2.bias", "enc.conv.1.bias"), ("encoder.ln_post.weight", "enc.final_norm.weight"),
          ("encoder.ln_post.bias", "enc.final_norm.bias"), ("decoder.positional_embedding", "dec.pos_emb.weight"),
          ("decoder.token_embedding.weight", "dec.token_embd.weight"), ("decoder.ln.weight", "dec.final_norm.weight"),
          ("decoder.ln.bias", "dec.final_norm.bias")]
ENC_LEGACY = [("attn_ln", "norm_attn"), ("attn.query", "attn.q"), ("attn.key", "attn.k"), ("attn.value", "attn.v"),
              ("attn.out", "attn.out"), ("mlp_ln", "norm_ffn"), ("mlp.0", "ffn.fc1"), ("mlp.2", "ffn.fc2")]
DEC_LEGACY = [("attn_ln", "norm_self"), ("attn.query", "self_attn.q"), ("attn.key", "self_attn.k"),
              ("attn.value", "self_attn.v"), ("attn.out", "self_attn.out"), ("cross_attn_ln", "norm_cross"),
              ("cross_attn.query", "cross_attn.q"), ("cross_attn.key", "cross_attn.k"),
              ("cross_attn.value", "cross_attn.v"), ("cross_attn.out", "cross_attn.out"), ("mlp_ln", "norm_ffn"),
              ("mlp.0", "ffn.fc1"), ("mlp.2", "ffn.fc2")]


def legacy_names(dims):
    out = list(LEGACY)
    for i in range(dims["enc_layers"]):
        for old, new in ENC_LEGACY:
            for suffix in (".weight", ".bias"):
                out.append(("encoder.blocks.%d.%s%s" % (i, old, suffix), "enc.blocks.%d.%s%s" % (i, new, suffix)))
    for i in range(dims["dec_layers"]):
        for old, new in DEC_LEGACY:
            for suffix in (".weight", ".bias"):
                out.append(("decoder.blocks.%d.%s%s" % (i, old, suffix), "dec.blocks.%d.%s%s" % (i, new, suffix)))
    return out


def write_bin(path, weights, dims, n_mels, n_audio_ctx, n_text_ctx, raw_vocab):
    d = dims["d"]
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, n_audio_ctx, d, dims["heads"], dims["enc_layers"], n_text_ctx, d,
                            dims["heads"], dims["dec_layers"], n_mels, 0))
        f.write(struct.pack("<ii", n_mels, 201))
        f.write(mel_filters(n_mels).astype("<f4").tobytes())
        f.write(struct.pack("<i", len(raw_vocab)))
        for b in raw_vocab:
            f.write(struct.pack("<I", len(b)) + b)
        for old, new in legacy_names(dims):
            if new not in weights:
                continue  # keys have no bias
            a = weights[new]
            if old.endswith("conv1.bias") or old.endswith("conv2.bias"):
                a = a.reshape(-1, 1)  # stored as [1, width] in ggml order
            dims_ggml = list(reversed(a.shape))
            name = old.encode()
            f.write(struct.pack("<iii", len(dims_ggml), len(name), 0))
            f.write(struct.pack("<%di" % len(dims_ggml), *dims_ggml))
            f.write(name)
            f.write(np.ascontiguousarray(a, dtype="<f4").tobytes())


def parse_value(text):
    if text == "null":
        return None
    v = json.loads(text)
    if isinstance(v, list):
        return gg.arr(gg.INT32, v) if all(isinstance(x, int) for x in v) else gg.arr(gg.STRING, v)
    if isinstance(v, int) and not isinstance(v, bool):
        return gg.u32(v) if v >= 0 else gg.i32(v)
    return v


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--bin")
    ap.add_argument("--dims", default="test", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--short-window", action="store_true")
    ap.add_argument("--plant")
    ap.add_argument("--f16", action="store_true", help="store matrices as F16")
    ap.add_argument("--text-ctx", type=int, default=448, help="decoder positions")
    ap.add_argument("--say", help="make every transcript this text (see above)")
    ap.add_argument("--say-from", type=int, default=3)
    ap.add_argument("--set", action="append", default=[], help="key=json value (null removes the key)")
    ap.add_argument("--variants", help="JSON file: [[path, [\"key=value\", ...]], ...] written besides --out")
    args = ap.parse_args(argv)
    dims = DIMS[args.dims]
    n_mels, n_text_ctx = 80, args.text_ctx
    n_audio_ctx = 50 if args.short_window else 1500
    plan = json.load(open(args.plant)) if args.plant else None
    if args.say is not None:
        if plan is not None:
            ap.error("--say and --plant do not combine")
        script = list(args.say.encode("utf-8")) + [EOT]
        plan = {"targets": {str(args.say_from + i): t for i, t in enumerate(script)}, "default": EOT}
    weights = make_weights(dims, n_mels, n_audio_ctx, n_text_ctx, args.seed, plan)
    pieces, types, raw = vocabulary()
    overrides = []
    for item in args.set:
        k, _, v = item.partition("=")
        overrides.append((k, parse_value(v)))
    keys = gguf_keys(dims, n_mels, n_audio_ctx, n_text_ctx, args.short_window)
    write_gguf(args.out, weights, keys, n_mels, pieces, types, overrides, args.f16)
    if args.variants:
        for path, sets in json.load(open(args.variants)):
            extra = [(k, parse_value(v)) for k, _, v in (item.partition("=") for item in sets)]
            write_gguf(path, weights, keys, n_mels, pieces, types, overrides + extra, args.f16)
    if args.bin:
        if args.short_window:
            ap.error("--bin needs the 30-second geometry (drop --short-window)")
        write_bin(args.bin, weights, dims, n_mels, n_audio_ctx, n_text_ctx, raw[:50257])
    return 0


if __name__ == "__main__":
    sys.exit(main())
