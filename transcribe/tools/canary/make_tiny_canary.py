#!/usr/bin/env python3
"""Writes a canary model with random weights and a small vocabulary with per-language sub-vocabularies.

    make_tiny_canary.py --out model.gguf [--dims tiny|1b] [--seed N] [--matrix f32|f16] [--format canary|canary2]
                        [--single-sp] [--no-proj] [--plant plan.json] [--set key=json-value ...]
                        [--variants file.json]

The vocabulary: the control pieces of the prompt (<|endoftext|> 2 ... <|emo:undefined|> 15),
the language tokens <|en|> 16, <|de|> 17, <|fr|> 18, a few more control pieces, the word mark
"▁" (22), then the English sub-vocabulary (ids 23..39) and the German one (40..55), each
starting with its own <unk>, then filler pieces up to 96. Language "fr" has a prompt token but
no sub-vocabulary; "es" is listed but has no token key. Translation pairs: en>de, de>en.

The dimensions are tiny (128 mel bins as the family requires; an encoder 32 wide with 2
blocks; a decoder 48 wide with 2 layers, 4 heads and 256 positions, reached through the
encoder-decoder projection). --no-proj drops the projection and makes the decoder as wide as
the encoder.

--plant FILE makes the decoder walk a chain of tokens: {"ring": [ids...], "then": "eos" | "loop"}.
Every token outside the ring leads to ring[0]; each ring token leads to the next, and the last
to <|endoftext|> ("eos") or back to ring[0] ("loop"). The decoder layers add nothing, positions
are zero, and the head reads the current token's embedding direction.

--variants FILE: [[path, ["key=value" | "-tensor:name" | "~tensor:name" | "piece:id=text", ...]], ...]
writes more files of the same weights with keys changed (value null removes the key), tensors
dropped (-) or given one extra row (~), or a vocabulary piece renamed.
"""
import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testkit", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "canary_qwen"))
import fastconformer_tiny as fc  # noqa: E402
import gguf_file as gg  # noqa: E402
from make_tiny_canary_qwen import write_gguf  # noqa: E402

CONTROL = ["<|pad|>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|pnc|>", "<|nopnc|>",
           "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>", "<|diarize|>", "<|nodiarize|>",
           "<|transcribe|>", "<|translate|>", "<|emo:undefined|>", "<|en|>", "<|de|>", "<|fr|>", "<|nospeech|>",
           "<|spkchange|>", "<|audioseparator|>"]
WORD = "\u2581"
EN = ["<unk>", WORD, WORD + "hello", WORD + "world", WORD + "h", WORD + "w", "h", "e", "l", "o", "w", "r", "d", "he",
      "ll", "llo", "or"]
DE = ["<unk>", WORD, WORD + "hallo", WORD + "welt", WORD + "h", WORD + "w", "h", "a", "l", "o", "w", "e", "t", "ha",
      "ll", "lt"]
N_VOCAB = 96
EN_OFFSET = 2 + len(CONTROL)
DE_OFFSET = EN_OFFSET + len(EN)
SPECIAL = {"startoftranscript": 3, "endoftext": 2, "pad": 1, "startofcontext": 4, "nospeech": 19, "pnc": 5, "nopnc": 6,
           "itn": 7, "noitn": 8, "timestamp": 9, "notimestamp": 10, "diarize": 11, "nodiarize": 12, "spkchange": 20,
           "audioseparator": 21, "transcribe": 13, "translate": 14}
LANGS = {"en": 16, "de": 17, "fr": 18}

SIZES = {
    "tiny": dict(mels=128, d=32, heads=2, d_ff=64, kernel=9, channels=8, enc_layers=2, dec_d=48, dec_heads=4,
                 dec_ff=64, dec_layers=2, max_pos=256, vocab=N_VOCAB, n_fft=512, win=400, hop=160),
    # A 24-block 1024-wide encoder and an 8-layer 1024-wide decoder, for benchmarks.
    "1b": dict(mels=128, d=1024, heads=8, d_ff=4096, kernel=9, channels=256, enc_layers=24, dec_d=1024, dec_heads=8,
               dec_ff=4096, dec_layers=8, max_pos=1024, vocab=16384, n_fft=512, win=400, hop=160),
}


def vocabulary(n=N_VOCAB):
    """Pieces and token types: 0 <unk>, the control pieces, "▁", the two sub-vocabularies, filler."""
    pieces, types = ["<unk>"] + CONTROL + [WORD], [2] + [3] * len(CONTROL) + [1]
    for sub in (EN, DE):
        pieces += sub
        types += [2 if p == "<unk>" else 1 for p in sub]
    while len(pieces) < n:
        pieces.append("x%d" % len(pieces))
        types.append(1)
    assert pieces.index("<|endoftext|>") == 2 and pieces[EN_OFFSET] == "<unk>" and len(pieces) == n
    return pieces, types


def make_weights(dm, seed, proj):
    """numpy shapes, outermost first (the reverse of ggml's ne)."""
    rng = np.random.default_rng(seed)

    def rnd(*shape, scale=None):
        s = shape[-1] ** -0.5 if scale is None else scale
        return rng.standard_normal(shape, dtype=np.float32) * np.float32(s)

    def norm(n):
        return (1.0 + rnd(n, scale=0.1)), rnd(n, scale=0.1)

    d, H, F, V = dm["d"], dm["dec_d"], dm["dec_ff"], dm["vocab"]
    w = fc.encoder_weights(rnd, norm, d, dm["channels"], dm["d_ff"], dm["kernel"], dm["heads"], dm["enc_layers"],
                           dm["mels"])
    if proj:
        w["enc.proj.weight"], w["enc.proj.bias"] = rnd(H, d), rnd(H, scale=0.1)
    w["dec.embed.token.weight"] = rnd(V, H, scale=1.0)
    w["dec.embed.pos_enc"] = rnd(dm["max_pos"], H, scale=0.5)
    w["dec.embed.norm.weight"], w["dec.embed.norm.bias"] = norm(H)
    for i in range(dm["dec_layers"]):
        p = "dec.layer.%d." % i
        for n in ("norm1", "norm2", "norm3"):
            w[p + n + ".weight"], w[p + n + ".bias"] = norm(H)
        for a in ("self_attn", "cross_attn"):
            for k in ("q", "k", "v", "o"):
                w[p + "%s.%s.weight" % (a, k)], w[p + "%s.%s.bias" % (a, k)] = rnd(H, H), rnd(H, scale=0.1)
        w[p + "ffn.up.weight"], w[p + "ffn.up.bias"] = rnd(F, H), rnd(F, scale=0.1)
        w[p + "ffn.down.weight"], w[p + "ffn.down.bias"] = rnd(H, F), rnd(H, scale=0.1)
    w["dec.norm.weight"], w["dec.norm.bias"] = norm(H)
    w["dec.head.weight"], w["dec.head.bias"] = rnd(V, H), rnd(V, scale=0.1)
    return w


def plant(w, dm, plan):
    """Turns the decoder into a chain walker (see --plant)."""
    ring = [int(x) for x in plan["ring"]]
    H = dm["dec_d"]
    if len(set(ring)) != len(ring) or 2 * (len(ring) + 1) > H:
        raise SystemExit("plant: ring ids must differ and fit the decoder width")
    for key in list(w):
        if key.startswith("dec.layer."):
            w[key][:] = 1.0 if key.endswith("norm1.weight") or key.endswith("norm2.weight") or \
                key.endswith("norm3.weight") else 0.0
    for key in ("dec.embed.norm", "dec.norm"):
        w[key + ".weight"][:] = 1.0
        w[key + ".bias"][:] = 0.0
    w["dec.embed.pos_enc"][:] = 0.0

    def direction(k):  # zero-mean directions survive the layer norms unchanged in shape
        v = np.zeros(H, dtype=np.float32)
        v[2 * k], v[2 * k + 1] = 1.0, -1.0
        return v

    V = dm["vocab"]
    emb = np.tile(direction(len(ring)), (V, 1))  # every token outside the ring: the "start" direction
    for k, tok in enumerate(ring):
        emb[tok] = direction(k)
    w["dec.embed.token.weight"] = emb
    head = np.zeros((V, H), dtype=np.float32)
    head[ring[0]] += 10.0 * direction(len(ring))
    for k in range(len(ring) - 1):
        head[ring[k + 1]] += 10.0 * direction(k)
    last = SPECIAL["endoftext"] if plan.get("then", "eos") == "eos" else ring[0]
    head[last] += 10.0 * direction(len(ring) - 1)
    w["dec.head.weight"] = head
    w["dec.head.bias"] = np.zeros(V, dtype=np.float32)


def gguf_keys(dm, fmt, single_sp, proj):
    k = {
        "general.architecture": "canary",
        "general.languages": gg.arr(gg.STRING, ["en", "de", "fr", "es"]),
        "stt.translation.pairs": gg.arr(gg.STRING, ["en>de", "de>en"]),
        "stt.canary.encoder.n_layers": gg.u32(dm["enc_layers"]),
        "stt.canary.encoder.d_model": gg.u32(dm["d"]),
        "stt.canary.encoder.n_heads": gg.u32(dm["heads"]),
        "stt.canary.encoder.d_ff": gg.u32(dm["d_ff"]),
        "stt.canary.encoder.conv_kernel": gg.u32(dm["kernel"]),
        "stt.canary.encoder.subsampling_factor": gg.u32(8),
        "stt.canary.encoder.subsampling_channels": gg.u32(dm["channels"]),
        "stt.canary.encoder.pos_emb_max_len": gg.u32(5000),
        "stt.canary.encoder.use_bias": True,
        "stt.canary.decoder.n_layers": gg.u32(dm["dec_layers"]),
        "stt.canary.decoder.d_model": gg.u32(dm["dec_d"] if proj else dm["d"]),
        "stt.canary.decoder.n_heads": gg.u32(dm["dec_heads"]),
        "stt.canary.decoder.d_ff": gg.u32(dm["dec_ff"]),
        "stt.canary.decoder.max_position": gg.u32(dm["max_pos"]),
        "stt.canary.decoder.vocab_size": gg.u32(dm["vocab"]),
        "stt.canary.decoder.activation": "relu",
        "stt.canary.decoder.pre_ln": True,
        "stt.canary.decoder.learn_positional_encodings": False,
        "stt.canary.decoder.encoder_decoder_proj": proj,
        "stt.canary.tokenizer.prompt_format": fmt,
        "stt.canary.tokenizer.single_sp": single_sp,
        "stt.canary.tokenizer.lang_codes": gg.arr(gg.STRING, ["en", "de"]),
        "stt.canary.tokenizer.lang_offsets": gg.arr(gg.INT32, [EN_OFFSET, DE_OFFSET]),
        "stt.canary.tokenizer.lang_sizes": gg.arr(gg.INT32, [len(EN), len(DE)]),
        "stt.frontend.type": "mel",
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.num_mels": gg.u32(dm["mels"]),
        "stt.frontend.n_fft": gg.u32(dm["n_fft"]),
        "stt.frontend.win_length": gg.u32(dm["win"]),
        "stt.frontend.hop_length": gg.u32(dm["hop"]),
        "stt.frontend.window": "hann",
        "stt.frontend.normalize": "per_feature",
        "stt.frontend.dither": gg.f32(1e-5),
        "stt.frontend.pre_emphasis": gg.f32(0.97),
        "stt.frontend.f_min": gg.f32(0.0),
        "stt.frontend.f_max": gg.f32(8000.0),
        "stt.frontend.pad_mode": "constant",
        "tokenizer.ggml.model": "bpe",
        "tokenizer.ggml.eos_token_id": gg.u32(SPECIAL["endoftext"]),
        "tokenizer.ggml.unknown_token_id": gg.u32(0),
    }
    for name, tok in SPECIAL.items():
        k["stt.canary.special.%s_id" % name] = gg.u32(tok)
    for code, tok in LANGS.items():
        k["stt.canary.special.lang.%s_id" % code] = gg.u32(tok)
    return k


def tensor_type(name, a, matrix):
    if matrix == "f32" or a.ndim < 2 or name.startswith("frontend.") or "pos_bias" in name or \
            name.startswith("enc.pre_encode.conv") or name == "dec.embed.pos_enc":
        return gg.GGML_F32
    return gg.GGML_F16


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dims", default="tiny", choices=sorted(SIZES))
    ap.add_argument("--matrix", default="f32", choices=("f32", "f16"))
    ap.add_argument("--format", default="canary2", choices=("canary", "canary2"))
    ap.add_argument("--single-sp", action="store_true")
    ap.add_argument("--no-proj", action="store_true")
    ap.add_argument("--plant")
    ap.add_argument("--set", action="append", default=[], help="key=json value (null removes the key)")
    ap.add_argument("--variants")
    args = ap.parse_args(argv)
    dm = dict(SIZES[args.dims])
    if args.no_proj:
        dm["dec_d"] = dm["d"]
    weights = make_weights(dm, args.seed, not args.no_proj)
    if args.plant:
        plant(weights, dm, json.load(open(args.plant)))
    keys = gguf_keys(dm, args.format, args.single_sp, not args.no_proj)
    vocab = lambda: vocabulary(dm["vocab"])  # noqa: E731
    write_gguf(args.out, dm, weights, keys, args.set, args.matrix, vocab, tensor_type)
    if args.variants:
        for path, changes in json.load(open(args.variants)):
            write_gguf(path, dm, weights, keys, args.set + changes, args.matrix, vocab, tensor_type)
    return 0


if __name__ == "__main__":
    sys.exit(main())
