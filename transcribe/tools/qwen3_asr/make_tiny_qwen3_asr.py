#!/usr/bin/env python3
"""Writes a qwen3_asr model with random weights and a byte-level tokenizer that has the chat pieces.

    make_tiny_qwen3_asr.py --out model.gguf [--dims test|small] [--seed N] [--f16]
                           [--plant first=<id>,loop=<id>] [--set key=json ...] [--drop key ...]
    make_tiny_qwen3_asr.py --variants variants.json

--variants writes several files in one call: a JSON list of objects with "out" and optionally
"dims", "seed", "f16", "plant", "set" ({key: value or {"type": "i32"|"u32"|"f32"|"str"|"bool"|"i32arr", "value": v}}),
"drop" (keys), "drop_tensors", "tensor_shape" ({name: numpy shape}), "tensor_type" ({name: "f16"|"f32"|"i32"}),
"vocab_extra" (pieces appended to the vocabulary), "vocab_drop" (pieces renamed away).

The vocabulary: the 256 byte-level pieces, then <|endoftext|> (end of sequence), <|im_start|>,
<|im_end|>, <|audio_start|>, <|audio_end|>, <|audio_pad|>, <asr_text>, system, user, assistant and
"la" (one merge, so the tokenizer can encode). Text encodes to byte tokens.

--plant makes the decoder ignore the audio: every block weight is zero (the residual carries the
token's embedding through), so the next token depends only on the current one. "first" is what
follows the prompt's last token (the newline after "assistant"); "loop" then repeats forever
(omit it to end after "first").
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
            "<asr_text>"]
WORDS = ["system", "user", "assistant", "la"]
EOS, IM_START, IM_END, AUDIO_START, AUDIO_END, AUDIO_PAD, ASR_TEXT = range(256, 263)
NEWLINE = 10

DIMS = {
    # enc_d, enc_heads, enc_ffn, enc_layers, mels, conv_ch, n_window, dec_h, heads, kv_heads, head_dim, inter, layers
    "test": dict(enc_d=32, enc_heads=2, enc_ffn=48, enc_layers=2, mels=16, conv=8, n_window=10, dec_h=32, heads=4,
                 kv_heads=2, head_dim=8, inter=48, dec_layers=2, max_pos=4096),
    # The smallest released model's dimensions (for benchmarks).
    "small": dict(enc_d=896, enc_heads=14, enc_ffn=3584, enc_layers=18, mels=128, conv=480, n_window=50, dec_h=1024,
                  heads=16, kv_heads=8, head_dim=128, inter=3072, dec_layers=28, max_pos=65536, vocab=151936),
}


def mel_frontend_kv(num_mels):
    """The 16 kHz log-mel front end (25 ms Hann windows every 10 ms, global normalisation) this
    writer and its siblings declare."""
    return {
        "stt.frontend.type": "mel",
        "stt.frontend.num_mels": gg.u32(num_mels),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(400),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": "hann_periodic",
        "stt.frontend.normalize": "global",
        "stt.frontend.dither": gg.f32(0.0),
        "stt.frontend.pre_emphasis": gg.f32(0.0),
        "stt.frontend.f_min": gg.f32(0.0),
        "stt.frontend.f_max": gg.f32(8000.0),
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


def vocabulary(extra=(), drop=()):
    bm = byte_map()
    pieces = [bm[i] for i in range(256)] + SPECIALS + WORDS + list(extra)
    types = [1] * 256 + [3] * len(SPECIALS) + [1] * (len(WORDS) + len(extra))
    pieces = [("<dropped%d>" % i) if p in drop else p for i, p in enumerate(pieces)]
    return pieces, types


def aftercnn(n):
    return (((n + 1) // 2 + 1) // 2 + 1) // 2


def random_makers(rng):
    """rnd(*shape, scale): normal values (1/sqrt(fan-in) by default); norm(n): values near 1."""
    def rnd(*shape, scale=None):
        s = (1.0 / np.sqrt(shape[-1])) if scale is None else scale
        return (rng.standard_normal(shape) * s).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)
    return rnd, norm


def encoder_blocks(w, rnd, norm, layers, D, F, key_bias):
    """"enc.blocks.%d.*" of the pre-norm audio encoder (the moss one has no key bias)."""
    for i in range(layers):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"], w[p + "norm_attn.bias"] = norm(D), rnd(D, scale=0.1)
        for k in ("q", "k", "v", "out"):
            w[p + "attn.%s.weight" % k] = rnd(D, D)
            if key_bias or k != "k":
                w[p + "attn.%s.bias" % k] = rnd(D, scale=0.1)
        w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"] = norm(D), rnd(D, scale=0.1)
        w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"] = rnd(F, D), rnd(F, scale=0.1)
        w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"] = rnd(D, F), rnd(D, scale=0.1)


def decoder_blocks(w, rnd, norm, d):
    """"dec.blocks.%d.*" of the Qwen3-style decoder both families share."""
    H, hd, I = d["dec_h"], d["head_dim"], d["inter"]
    Q, K = d["heads"] * hd, d["kv_heads"] * hd
    for i in range(d["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"], w[p + "norm_ffn.weight"] = norm(H), norm(H)
        w[p + "attn.q.weight"] = rnd(Q, H)
        w[p + "attn.k.weight"] = rnd(K, H)
        w[p + "attn.v.weight"] = rnd(K, H)
        w[p + "attn.o.weight"] = rnd(H, Q)
        w[p + "attn.q_norm.weight"], w[p + "attn.k_norm.weight"] = norm(hd), norm(hd)
        w[p + "ffn.gate.weight"] = rnd(I, H)
        w[p + "ffn.up.weight"] = rnd(I, H)
        w[p + "ffn.down.weight"] = rnd(H, I)


def make_weights(d, vocab, seed, plant):
    rng = np.random.default_rng(seed)
    rnd, norm = random_makers(rng)

    C, D, F, H = d["conv"], d["enc_d"], d["enc_ffn"], d["dec_h"]
    F3 = aftercnn(d["mels"])
    w = {}
    w["enc.conv.0.weight"] = rnd(C, 1, 3, 3, scale=0.3)
    w["enc.conv.0.bias"] = rnd(C, scale=0.1)
    for i in (1, 2):
        w["enc.conv.%d.weight" % i] = rnd(C, C, 3, 3, scale=1.0 / np.sqrt(9 * C))
        w["enc.conv.%d.bias" % i] = rnd(C, scale=0.1)
    w["enc.conv_out.weight"] = rnd(D, C * F3)
    encoder_blocks(w, rnd, norm, d["enc_layers"], D, F, key_bias=True)
    w["enc.ln_post.weight"], w["enc.ln_post.bias"] = norm(D), rnd(D, scale=0.1)
    w["enc.proj1.weight"], w["enc.proj1.bias"] = rnd(D, D), rnd(D, scale=0.1)
    w["enc.proj2.weight"], w["enc.proj2.bias"] = rnd(H, D), rnd(H, scale=0.1)
    w["dec.token_embd.weight"] = rnd(vocab, H, scale=1.0)
    decoder_blocks(w, rnd, norm, d)
    w["dec.output_norm.weight"] = norm(H)
    if plant is not None:
        plant_chain(w, d, vocab, plant, rng)
    return w


def plant_chain(w, d, vocab, plant, rng):
    """Attention is zeroed and the first block's feed-forward adds c x emb[successor] to the row of
    each token of the chain, so the tied head picks the successor; embeddings of the chain's
    tokens are orthogonal, so one token's unit stays silent for the others."""
    H, I = d["dec_h"], d["inter"]
    for k in list(w):
        if k.startswith("dec.blocks."):
            w[k][:] = 1.0 if "norm" in k else 0.0
    succ = {NEWLINE: plant["first"]}
    if "loop" in plant:
        succ[plant["first"]] = plant["loop"]
        succ[plant["loop"]] = plant["loop"]
    else:
        succ[plant["first"]] = EOS
    emb = rng.standard_normal((vocab, H))
    chain = sorted(set(succ) | set(succ.values()))
    q, _ = np.linalg.qr(emb[chain].T)
    emb[chain] = q.T
    emb *= np.sqrt(H) / np.linalg.norm(emb, axis=1, keepdims=True)
    beta, c = 8.0, 4.0
    silu = beta / (1.0 + np.exp(-beta))
    gate, up, down = (w["dec.blocks.0.ffn.%s.weight" % k] for k in ("gate", "up", "down"))
    assert len(succ) <= I
    for j, (cur, nxt) in enumerate(succ.items()):
        gate[j] = beta * emb[cur] / H
        up[j] = emb[cur] / H
        down[:, j] = c * emb[nxt] / silu
    w["dec.token_embd.weight"] = emb.astype(np.float32)
    w["dec.output_norm.weight"][:] = 1.0


def keys_for(d, vocab_size):
    return {
        "general.architecture": "qwen3_asr",
        "stt.qwen3_asr.encoder.n_layers": gg.u32(d["enc_layers"]),
        "stt.qwen3_asr.encoder.d_model": gg.u32(d["enc_d"]),
        "stt.qwen3_asr.encoder.n_heads": gg.u32(d["enc_heads"]),
        "stt.qwen3_asr.encoder.ffn_dim": gg.u32(d["enc_ffn"]),
        "stt.qwen3_asr.encoder.num_mel_bins": gg.u32(d["mels"]),
        "stt.qwen3_asr.encoder.downsample_hidden": gg.u32(d["conv"]),
        "stt.qwen3_asr.encoder.output_dim": gg.u32(d["dec_h"]),
        "stt.qwen3_asr.encoder.max_source_positions": gg.u32(1500),
        "stt.qwen3_asr.encoder.n_window": gg.u32(d["n_window"]),
        "stt.qwen3_asr.encoder.n_window_infer": gg.u32(d["n_window"] * 8),
        "stt.qwen3_asr.encoder.conv_chunksize": gg.u32(500),
        "stt.qwen3_asr.encoder.activation": "gelu",
        "stt.qwen3_asr.decoder.n_layers": gg.u32(d["dec_layers"]),
        "stt.qwen3_asr.decoder.hidden_size": gg.u32(d["dec_h"]),
        "stt.qwen3_asr.decoder.intermediate_size": gg.u32(d["inter"]),
        "stt.qwen3_asr.decoder.n_heads": gg.u32(d["heads"]),
        "stt.qwen3_asr.decoder.n_kv_heads": gg.u32(d["kv_heads"]),
        "stt.qwen3_asr.decoder.head_dim": gg.u32(d["head_dim"]),
        "stt.qwen3_asr.decoder.hidden_act": "silu",
        "stt.qwen3_asr.decoder.rms_norm_eps": gg.f32(1e-6),
        "stt.qwen3_asr.decoder.rope_theta": gg.f32(1000000.0),
        "stt.qwen3_asr.decoder.rope_mrope_section_t": gg.u32(d["head_dim"] // 2 - 2 * (d["head_dim"] // 8)),
        "stt.qwen3_asr.decoder.rope_mrope_section_h": gg.u32(d["head_dim"] // 8),
        "stt.qwen3_asr.decoder.rope_mrope_section_w": gg.u32(d["head_dim"] // 8),
        "stt.qwen3_asr.decoder.rope_mrope_interleaved": gg.boolean(True),
        "stt.qwen3_asr.decoder.max_position_embeddings": gg.u32(d["max_pos"]),
        "stt.qwen3_asr.decoder.tie_word_embeddings": gg.boolean(True),
        "stt.qwen3_asr.decoder.vocab_size": gg.u32(vocab_size),
        "stt.qwen3_asr.audio_token_id": gg.u32(AUDIO_PAD),
        "stt.qwen3_asr.audio_start_token_id": gg.u32(AUDIO_START),
        "stt.qwen3_asr.audio_end_token_id": gg.u32(AUDIO_END),
        **mel_frontend_kv(d["mels"]),
        "general.languages": gg.arr(gg.STRING, ["en", "de", "fr", "zh", "tl"]),
    }


def typed(v):
    if isinstance(v, dict):
        t, x = v["type"], v["value"]
        if t == "i32arr":
            return gg.arr(gg.INT32, x)
        return {"i32": gg.i32, "u32": gg.u32, "f32": gg.f32, "bool": gg.boolean, "str": gg.string}[t](x)
    if isinstance(v, bool):
        return gg.boolean(v)
    if isinstance(v, int):
        return gg.u32(v)
    if isinstance(v, float):
        return gg.f32(v)
    return v


def write(recipe):
    d = dict(DIMS[recipe.get("dims", "test")])
    extra = list(recipe.get("vocab_extra", ()))
    extra += ["<f%d>" % i for i in range(d.get("vocab", 0) - 267 - len(extra))]
    pieces, types = vocabulary(extra, recipe.get("vocab_drop", ()))
    w = gg.GGUFWriter()
    for k, v in keys_for(d, len(pieces)).items():
        w.set(k, v)
    w.set("tokenizer.ggml.model", "gpt2")
    w.set("tokenizer.ggml.tokens", gg.arr(gg.STRING, pieces))
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, types))
    w.set("tokenizer.ggml.merges", gg.arr(gg.STRING, ["l a"]))
    w.set("tokenizer.ggml.eos_token_id", gg.u32(EOS))
    for k, v in recipe.get("set", {}).items():
        w.set(k, typed(v))
    for k in recipe.get("drop", []):
        w.remove(k)
    weights = make_weights(d, len(pieces), int(recipe.get("seed", 1)), recipe.get("plant"))
    f16 = bool(recipe.get("f16", False))
    drop_t = set(recipe.get("drop_tensors", []))
    shapes = recipe.get("tensor_shape", {})
    ttypes = recipe.get("tensor_type", {})
    for name, a in weights.items():
        if name in drop_t:
            continue
        if name in shapes:
            a = np.zeros(shapes[name], dtype=np.float32)
        if name in ttypes:
            gt = {"f16": gg.GGML_F16, "f32": gg.GGML_F32, "i32": gg.GGML_I32}[ttypes[name]]
            if gt == gg.GGML_I32:
                a = a.astype(np.int32)
        else:
            matrix = a.ndim >= 2 and not name.startswith("dec.token_embd")
            gt = gg.GGML_F16 if (f16 and matrix) else gg.GGML_F32
        w.add_tensor(name, a, gt)
    w.write(recipe["out"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--dims", default="test", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--f16", action="store_true")
    ap.add_argument("--plant")
    ap.add_argument("--set", action="append", default=[])
    ap.add_argument("--drop", action="append", default=[])
    ap.add_argument("--variants")
    a = ap.parse_args()
    if a.variants:
        with open(a.variants) as f:
            for recipe in json.load(f):
                write(recipe)
        return
    if not a.out:
        ap.error("--out or --variants is required")
    recipe = {"out": a.out, "dims": a.dims, "seed": a.seed, "f16": a.f16, "drop": a.drop,
            "set": {k: json.loads(v) for k, v in (s.split("=", 1) for s in a.set)}}
    if a.plant:
        recipe["plant"] = {k: int(v) for k, v in (p.split("=") for p in a.plant.split(","))}
    write(recipe)


if __name__ == "__main__":
    main()
