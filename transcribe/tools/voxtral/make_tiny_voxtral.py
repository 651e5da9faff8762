#!/usr/bin/env python3
"""Writes a voxtral model with random weights and a usable byte-level tokenizer.

    make_tiny_voxtral.py --out model.gguf [--dims test|layer] [--seed N] [--f16]
                         [--plant plan.json] [--set key=json-value ...] [--variants file.json]

The vocabulary: bytes 0..255, the merged piece "zq" (256), filler pieces "t<id>" up to
FILLER_END, then the control tokens <s>, </s>, [INST], [/INST], [BEGIN_AUDIO], [TRANSCRIBE]
and [AUDIO]. Text encodes to byte tokens.

The "test" dimensions encode 1-second chunks (100 mel frames of 16 bins, 50 encoder frames,
10 audio tokens per chunk) and let the decoder see 600 positions, so tests run fast. "layer"
has the real widths and vocabulary of the 3B model with 4 of its 32 encoder layers and 2 of
its 30 decoder layers (benchmarks).

--plant FILE makes the decoder a successor table: every block adds nothing, so the next token
depends only on the current one. {"script": [ids...], "then": "eos" | "loop", "gain": 8.0}:
the prompt's last token ([TRANSCRIBE] or [/INST]) leads to script[0], each script token to
the next, and the last one to </s> ("eos") or back to script[0] ("loop"). Script ids must
differ from each other.

--variants FILE: [[path, ["key=value" | "-tensor:name" | "~tensor:name" | "piece:id=text", ...]], ...]
writes more files of the same weights with keys changed (value null removes the key), tensors
dropped (-) or given one extra row (~), or a vocabulary piece renamed; "f16:tensor" stores one
tensor as F16.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gg  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whisper"))
# The byte-level vocabulary, the filters, the window and the --set values are whisper's.
from make_tiny_whisper import byte_map, hann_periodic, mel_filters, parse_value  # noqa: E402

MERGED = 256
FILLER_END = 456  # fillers are 257 .. 455
BOS, EOS, INST, INST_END, BEGIN_AUDIO, TRANSCRIBE, AUDIO = range(FILLER_END, FILLER_END + 7)
N_VOCAB = FILLER_END + 7
CONTROL = {BOS: "<s>", EOS: "</s>", INST: "[INST]", INST_END: "[/INST]", BEGIN_AUDIO: "[BEGIN_AUDIO]",
           TRANSCRIBE: "[TRANSCRIBE]", AUDIO: "[AUDIO]"}

DIMS = {
    "test": dict(mels=16, d=32, heads=2, ffn=64, enc_layers=2, positions=50, downsample=5, hidden=64,
                 dec_heads=4, kv_heads=2, head_dim=16, inter=96, dec_layers=2, max_pos=600,
                 samples=16000, frames=100, vocab=None),
    "layer": dict(mels=128, d=1280, heads=20, ffn=5120, enc_layers=4, positions=1500, downsample=4,
                  hidden=3072, dec_heads=32, kv_heads=8, head_dim=128, inter=8192, dec_layers=2,
                  max_pos=131072, samples=480000, frames=3000, vocab=131072),
}


def vocabulary(n_vocab):
    bm = byte_map()
    pieces, types = [], []
    specials = {k - N_VOCAB + n_vocab: v for k, v in CONTROL.items()}
    for i in range(n_vocab):
        if i < 256:
            pieces.append(bm[i]); types.append(1)
        elif i == MERGED:
            pieces.append("zq"); types.append(1)
        elif i in specials:
            pieces.append(specials[i]); types.append(3)
        else:
            pieces.append("t%d" % i); types.append(1)
    return pieces, types


def control_ids(n_vocab):
    shift = n_vocab - N_VOCAB
    return {name: k + shift for k, name in CONTROL.items()}


def make_weights(dm, n_vocab, seed):
    """numpy shapes, outermost first (the reverse of ggml's ne)."""
    rng = np.random.default_rng(seed)

    def rnd(*shape, scale=None):
        s = (1.0 / np.sqrt(shape[-1])) if scale is None else scale
        return (rng.standard_normal(shape, dtype=np.float32) * np.float32(s)).astype(np.float32)

    def norm(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32), (0.1 * rng.standard_normal(n)).astype(np.float32)

    d, ff, M, P = dm["d"], dm["ffn"], dm["mels"], dm["positions"]
    H, G = dm["hidden"], dm["inter"]
    q, kv = dm["dec_heads"] * dm["head_dim"], dm["kv_heads"] * dm["head_dim"]
    w = {}
    w["enc.conv.0.weight"] = rnd(d, M, 3, scale=1.0 / np.sqrt(3 * M))
    w["enc.conv.0.bias"] = rnd(d, scale=0.1)
    w["enc.conv.1.weight"] = rnd(d, d, 3, scale=1.0 / np.sqrt(3 * d))
    w["enc.conv.1.bias"] = rnd(d, scale=0.1)
    w["enc.pos_emb.weight"] = rnd(P, d, scale=0.5)
    w["enc.ln_post.weight"], w["enc.ln_post.bias"] = norm(d)
    for i in range(dm["enc_layers"]):
        p = "enc.blocks.%d." % i
        w[p + "norm_attn.weight"], w[p + "norm_attn.bias"] = norm(d)
        for k in ("q", "k", "v", "out"):
            w[p + "attn.%s.weight" % k] = rnd(d, d)
            if k != "k":
                w[p + "attn.%s.bias" % k] = rnd(d, scale=0.1)
        w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"] = norm(d)
        w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"] = rnd(ff, d), rnd(ff, scale=0.1)
        w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"] = rnd(d, ff), rnd(d, scale=0.1)
    w["proj.linear_1.weight"] = rnd(H, d * dm["downsample"])
    w["proj.linear_2.weight"] = rnd(H, H)
    w["dec.token_embd.weight"] = rnd(n_vocab, H, scale=1.0)
    w["dec.output.weight"] = rnd(n_vocab, H, scale=0.5)
    for i in range(dm["dec_layers"]):
        p = "dec.blocks.%d." % i
        w[p + "norm_attn.weight"] = norm(H)[0]
        w[p + "norm_ffn.weight"] = norm(H)[0]
        w[p + "attn.q.weight"], w[p + "attn.k.weight"] = rnd(q, H), rnd(kv, H)
        w[p + "attn.v.weight"], w[p + "attn.o.weight"] = rnd(kv, H), rnd(H, q)
        w[p + "ffn.gate.weight"], w[p + "ffn.up.weight"] = rnd(G, H), rnd(G, H)
        w[p + "ffn.down.weight"] = rnd(H, G)
    w["dec.output_norm.weight"] = norm(H)[0]
    return w


def plant(w, dm, n_vocab, plan, seed):
    """Turns the decoder into a successor table (see --plant)."""
    rng = np.random.default_rng(seed + 1000)
    ids = control_ids(n_vocab)
    script = [int(t) for t in plan["script"]]
    if len(set(script)) != len(script):
        raise SystemExit("plant: script ids must differ")
    for key in list(w):
        if key.startswith("dec.blocks."):
            w[key][:] = 1.0 if key.endswith("norm_attn.weight") or key.endswith("norm_ffn.weight") else 0.0
    w["dec.output_norm.weight"][:] = 1.0
    H = dm["hidden"]
    emb = rng.standard_normal((n_vocab, H)).astype(np.float32)
    emb /= np.linalg.norm(emb, axis=1, keepdims=True)
    succ = {ids["[TRANSCRIBE]"]: script[0], ids["[/INST]"]: script[0]}
    for a, b in zip(script, script[1:]):
        succ[a] = b
    succ[script[-1]] = script[0] if plan.get("then", "eos") == "loop" else ids["</s>"]
    gain = float(plan.get("gain", 8.0))
    out = np.zeros((n_vocab, H), dtype=np.float32)
    for src, dst in succ.items():
        out[dst] += gain * emb[src]
    w["dec.token_embd.weight"] = emb
    w["dec.output.weight"] = out


def gguf_keys(dm, n_vocab):
    ids = control_ids(n_vocab)
    return {
        "general.architecture": "voxtral",
        "stt.voxtral.encoder.n_layers": gg.u32(dm["enc_layers"]),
        "stt.voxtral.encoder.d_model": gg.u32(dm["d"]),
        "stt.voxtral.encoder.n_heads": gg.u32(dm["heads"]),
        "stt.voxtral.encoder.head_dim": gg.u32(dm["d"] // dm["heads"]),
        "stt.voxtral.encoder.ffn_dim": gg.u32(dm["ffn"]),
        "stt.voxtral.encoder.num_mel_bins": gg.u32(dm["mels"]),
        "stt.voxtral.encoder.max_source_positions": gg.u32(dm["positions"]),
        "stt.voxtral.encoder.activation": "gelu",
        "stt.voxtral.projector.downsample_factor": gg.u32(dm["downsample"]),
        "stt.voxtral.projector.input_dim": gg.u32(dm["d"] * dm["downsample"]),
        "stt.voxtral.projector.hidden_act": "gelu",
        "stt.voxtral.decoder.n_layers": gg.u32(dm["dec_layers"]),
        "stt.voxtral.decoder.hidden_size": gg.u32(dm["hidden"]),
        "stt.voxtral.decoder.intermediate_size": gg.u32(dm["inter"]),
        "stt.voxtral.decoder.n_heads": gg.u32(dm["dec_heads"]),
        "stt.voxtral.decoder.n_kv_heads": gg.u32(dm["kv_heads"]),
        "stt.voxtral.decoder.head_dim": gg.u32(dm["head_dim"]),
        "stt.voxtral.decoder.hidden_act": "silu",
        "stt.voxtral.decoder.rms_norm_eps": gg.f32(1e-5),
        "stt.voxtral.decoder.rope_theta": gg.f32(100000000.0),
        "stt.voxtral.decoder.max_position_embeddings": gg.u32(dm["max_pos"]),
        "stt.voxtral.decoder.tie_word_embeddings": False,
        "stt.voxtral.decoder.vocab_size": gg.u32(n_vocab),
        "stt.voxtral.audio_token_id": gg.u32(ids["[AUDIO]"]),
        "stt.frontend.type": "mel",
        "stt.frontend.num_mels": gg.u32(dm["mels"]),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(400),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": "hann_periodic",
        "stt.frontend.normalize": "per_utterance",
        "stt.frontend.dither": gg.f32(0.0),
        "stt.frontend.pre_emphasis": gg.f32(0.0),
        "stt.frontend.f_min": gg.f32(0.0),
        "stt.frontend.f_max": gg.f32(8000.0),
        "stt.frontend.pad_mode": "reflect",
        "stt.frontend.chunk_length": gg.u32(dm["samples"] // 16000),
        "stt.frontend.n_samples": gg.u32(dm["samples"]),
        "stt.frontend.nb_max_frames": gg.u32(dm["frames"]),
        "tokenizer.ggml.model": "gpt2",
        "tokenizer.ggml.pre": "gpt2",
        "tokenizer.ggml.merges": gg.arr(gg.STRING, ["z q"]),
        "tokenizer.ggml.bos_token_id": gg.u32(ids["<s>"]),
        "tokenizer.ggml.eos_token_id": gg.u32(ids["</s>"]),
    }


def write_gguf(path, dm, weights, keys, pieces, types, changes, f16):
    w = gg.GGUFWriter()
    for k, v in keys.items():
        w.set(k, v)
    pieces = list(pieces)
    dropped, grown, forced_f16 = set(), set(), set()
    for item in changes:
        if item.startswith("piece:"):
            i, _, text = item[len("piece:"):].partition("=")
            pieces[int(i)] = text
        elif item.startswith("-tensor:"):
            dropped.add(item[len("-tensor:"):])
        elif item.startswith("~tensor:"):
            grown.add(item[len("~tensor:"):])
        elif item.startswith("f16:"):
            forced_f16.add(item[len("f16:"):])
        else:
            k, _, v = item.partition("=")
            v = parse_value(v)
            if v is None:
                w.remove(k)
            else:
                w.set(k, v)
    w.set("tokenizer.ggml.tokens", gg.arr(gg.STRING, pieces))
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, types))
    tensors = {"frontend.mel_filterbank": mel_filters(dm["mels"]), "frontend.window": hann_periodic(400)}
    tensors.update(weights)
    for name, a in tensors.items():
        if name in dropped:
            continue
        if name in grown:
            a = np.concatenate([a, a[:1]], axis=0)
        matrix = a.ndim >= 2 and name != "enc.pos_emb.weight" and not name.startswith("frontend.")
        w.add_tensor(name, a, gg.GGML_F16 if (f16 and matrix) or name in forced_f16 else gg.GGML_F32)
    w.write(path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--dims", default="test", choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--f16", action="store_true", help="store matrices as F16")
    ap.add_argument("--plant")
    ap.add_argument("--set", action="append", default=[], help="key=json value (null removes the key)")
    ap.add_argument("--variants")
    args = ap.parse_args(argv)
    dm = DIMS[args.dims]
    n_vocab = dm["vocab"] or N_VOCAB
    weights = make_weights(dm, n_vocab, args.seed)
    if args.plant:
        plant(weights, dm, n_vocab, json.load(open(args.plant)), args.seed)
    pieces, types = vocabulary(n_vocab)
    keys = gguf_keys(dm, n_vocab)
    write_gguf(args.out, dm, weights, keys, pieces, types, args.set, args.f16)
    if args.variants:
        for path, changes in json.load(open(args.variants)):
            write_gguf(path, dm, weights, keys, pieces, types, args.set + changes, args.f16)
    return 0


if __name__ == "__main__":
    sys.exit(main())
