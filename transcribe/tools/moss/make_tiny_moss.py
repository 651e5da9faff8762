#!/usr/bin/env python3
"""Writes a moss model with random weights, its prompt token lists and a byte-level tokenizer.

    make_tiny_moss.py --out model.gguf [--dims test|small|bench] [--seed N] [--f16] [--plant first=<id>[,loop=<id>]]
    make_tiny_moss.py --variants variants.json

--variants takes a JSON list of recipes as make_tiny_qwen3_asr.py does ("out", "dims", "seed", "f16",
"plant", "set", "drop", "drop_tensors", "tensor_shape", "tensor_type", "vocab_extra").

The vocabulary: the 256 byte-level pieces, <|endoftext|> (end of sequence), <|audio|> (the audio
placeholder), <|im_start|>, <|im_end|> and "la" (one merge). Digits are the byte tokens "0".."9".
The prompt is "<|im_start|>user\\n" + audio span + "\\nTranscribe.<|im_end|>\\n<|im_start|>a\\n", whose
middle part is the instruction, so the model offers hot words. Windows are 1 s long in the test
dimensions (25 audio tokens per second, a time marker every second).
"""
import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testkit", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "qwen3_asr"))
import gguf_file as gg  # noqa: E402
import make_tiny_qwen3_asr as qw  # noqa: E402

SPECIALS = ["<|endoftext|>", "<|audio|>", "<|im_start|>", "<|im_end|>"]
EOS, AUDIO, IM_START, IM_END = range(256, 260)
INSTRUCTION = "Transcribe."

DIMS = {
    "test": dict(enc_d=32, enc_heads=2, enc_ffn=48, enc_layers=2, mels=16, max_src=64, merge=2, dec_h=32, heads=4,
                 kv_heads=2, head_dim=8, inter=48, dec_layers=2, max_pos=4096, window=16000),
    # The released model's dimensions (for benchmarks).
    "small": dict(enc_d=1280, enc_heads=20, enc_ffn=5120, enc_layers=32, mels=128, max_src=1500, merge=4,
                  dec_h=1280, heads=16, kv_heads=8, head_dim=128, inter=3072, dec_layers=28, max_pos=32768,
                  window=0),
    # Benchmark size: the widths above with 8 of the 32 encoder and 8 of the 28 decoder blocks, over
    # qwen3_asr's vocabulary (the decoder is the same stack); with --f16 the token embedding too.
    "bench": dict(enc_d=1280, enc_heads=20, enc_ffn=5120, enc_layers=8, mels=128, max_src=1500, merge=4,
                  dec_h=1280, heads=16, kv_heads=8, head_dim=128, inter=3072, dec_layers=8, max_pos=32768,
                  window=0, vocab=151936, f16_embedding=True),
}


def vocabulary(extra=()):
    bm = qw.byte_map()
    pieces = [bm[i] for i in range(256)] + SPECIALS + ["la"] + list(extra)
    types = [1] * 256 + [3] * len(SPECIALS) + [1] * (1 + len(extra))
    return pieces, types


def ids(text):
    return list(text.encode("utf-8"))


def make_weights(d, vocab, seed, plant):
    rng = np.random.default_rng(seed)
    rnd, norm = qw.random_makers(rng)
    D, F, H, M = d["enc_d"], d["enc_ffn"], d["dec_h"], d["mels"]
    w = {}
    w["enc.conv.0.weight"], w["enc.conv.0.bias"] = rnd(D, M, 3, scale=1.0 / np.sqrt(3 * M)), rnd(D, scale=0.1)
    w["enc.conv.1.weight"], w["enc.conv.1.bias"] = rnd(D, D, 3, scale=1.0 / np.sqrt(3 * D)), rnd(D, scale=0.1)
    w["enc.pos_emb.weight"] = rnd(d["max_src"], D, scale=0.3)
    w["enc.final_norm.weight"], w["enc.final_norm.bias"] = norm(D), rnd(D, scale=0.1)
    qw.encoder_blocks(w, rnd, norm, d["enc_layers"], D, F, key_bias=False)
    w["adaptor.fc1.weight"], w["adaptor.fc1.bias"] = rnd(H, H * d["merge"]), rnd(H, scale=0.1)
    w["adaptor.fc2.weight"], w["adaptor.fc2.bias"] = rnd(H, H), rnd(H, scale=0.1)
    w["adaptor.norm_out.weight"], w["adaptor.norm_out.bias"] = norm(H), rnd(H, scale=0.1)
    w["dec.token_embd.weight"] = rnd(vocab, H, scale=1.0)
    qw.decoder_blocks(w, rnd, norm, d)
    w["dec.output_norm.weight"] = norm(H)
    if plant is not None:
        qw.plant_chain(w, d, vocab, plant, rng)
    return w


def keys_for(d, vocab_size):
    head, tail = [10], [IM_END, 10, IM_START] + ids("a\n")
    tps = 16000.0 / (2 * 160 * d["merge"])
    kv = {
        "general.architecture": "moss",
        "stt.moss.encoder.n_layers": gg.u32(d["enc_layers"]),
        "stt.moss.encoder.d_model": gg.u32(d["enc_d"]),
        "stt.moss.encoder.n_heads": gg.u32(d["enc_heads"]),
        "stt.moss.encoder.ffn_dim": gg.u32(d["enc_ffn"]),
        "stt.moss.encoder.num_mel_bins": gg.u32(d["mels"]),
        "stt.moss.encoder.max_source_positions": gg.u32(d["max_src"]),
        "stt.moss.encoder.activation": "gelu",
        "stt.moss.adaptor.input_dim": gg.u32(d["dec_h"] * d["merge"]),
        "stt.moss.audio_merge_size": gg.u32(d["merge"]),
        "stt.moss.decoder.n_layers": gg.u32(d["dec_layers"]),
        "stt.moss.decoder.hidden_size": gg.u32(d["dec_h"]),
        "stt.moss.decoder.intermediate_size": gg.u32(d["inter"]),
        "stt.moss.decoder.n_heads": gg.u32(d["heads"]),
        "stt.moss.decoder.n_kv_heads": gg.u32(d["kv_heads"]),
        "stt.moss.decoder.head_dim": gg.u32(d["head_dim"]),
        "stt.moss.decoder.hidden_act": "silu",
        "stt.moss.decoder.rms_norm_eps": gg.f32(1e-6),
        "stt.moss.decoder.rope_theta": gg.f32(1000000.0),
        "stt.moss.decoder.max_position_embeddings": gg.u32(d["max_pos"]),
        "stt.moss.decoder.tie_word_embeddings": gg.boolean(True),
        "stt.moss.decoder.vocab_size": gg.u32(vocab_size),
        "stt.moss.audio_token_id": gg.u32(AUDIO),
        "stt.moss.audio_tokens_per_second": gg.f32(tps),
        "stt.moss.time_marker_every_seconds": gg.u32(1),
        "stt.moss.enable_time_marker": gg.boolean(True),
        "stt.moss.prompt_prefix_tokens": gg.arr(gg.INT32, [IM_START] + ids("user\n")),
        "stt.moss.prompt_suffix_tokens": gg.arr(gg.INT32, head + ids(INSTRUCTION) + tail),
        "stt.moss.digit_tokens": gg.arr(gg.INT32, ids("0123456789")),
        "stt.moss.prompt_instruction": INSTRUCTION,
        "stt.moss.prompt_instruction_head_tokens": gg.arr(gg.INT32, head),
        "stt.moss.prompt_instruction_tail_tokens": gg.arr(gg.INT32, tail),
        **qw.mel_frontend_kv(d["mels"]),
    }
    if d["window"]:
        kv["stt.frontend.n_samples"] = gg.u32(d["window"])
    return kv


def write(recipe):
    d = dict(DIMS[recipe.get("dims", "test")])
    extra = list(recipe.get("vocab_extra", ()))
    extra += ["<|x%d|>" % i for i in range(d.get("vocab", 0) - 261 - len(extra))]
    pieces, types = vocabulary(extra)
    w = gg.GGUFWriter()
    for k, v in keys_for(d, len(pieces)).items():
        w.set(k, v)
    w.set("tokenizer.ggml.model", "gpt2")
    w.set("tokenizer.ggml.tokens", gg.arr(gg.STRING, pieces))
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, types))
    w.set("tokenizer.ggml.merges", gg.arr(gg.STRING, ["l a"]))
    w.set("tokenizer.ggml.eos_token_id", gg.u32(EOS))
    for k, v in recipe.get("set", {}).items():
        w.set(k, qw.typed(v))
    for k in recipe.get("drop", []):
        w.remove(k)
    weights = make_weights(d, len(pieces), int(recipe.get("seed", 1)), recipe.get("plant"))
    f16 = bool(recipe.get("f16", False))
    drop_t, shapes, ttypes = set(recipe.get("drop_tensors", [])), recipe.get("tensor_shape", {}), recipe.get("tensor_type", {})
    for name, a in weights.items():
        if name in drop_t:
            continue
        if name in shapes:
            a = np.zeros(shapes[name], dtype=np.float32)
        if name in ttypes:
            gt = gg.GGML_F16 if ttypes[name] == "f16" else gg.GGML_F32
        else:
            embedding = name.startswith("dec.token_embd") and not d.get("f16_embedding")
            matrix = a.ndim >= 2 and not embedding and name != "enc.pos_emb.weight"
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
    ap.add_argument("--variants")
    a = ap.parse_args()
    if a.variants:
        with open(a.variants) as f:
            for recipe in json.load(f):
                write(recipe)
        return
    if not a.out:
        ap.error("--out or --variants is required")
    recipe = {"out": a.out, "dims": a.dims, "seed": a.seed, "f16": a.f16}
    if a.plant:
        recipe["plant"] = {k: int(v) for k, v in (p.split("=") for p in a.plant.split(","))}
    write(recipe)


if __name__ == "__main__":
    main()
