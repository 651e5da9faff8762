#!/usr/bin/env python3
"""Writes a sortformer speaker diarizer with random weights.

    make_tiny_sortformer.py --out model.gguf [--dims tiny|bench] [--layers N] [--tf-layers N] [--speakers N] [--seed N]
                            [--stream CHUNK SPKCACHE FIFO PERIOD] [--plant-head B0,B1,...] [--f16]
                            [--set key=type:value ...] [--del key ...] [--del-tensor name ...]
                            [--tensor-type name=f16|f32 ...] [--tensor-shape name=ne0,ne1,... ...]
                            [--variants file.json]

Values of --set carry their GGUF type as in make_tiny_parakeet.py (u32:5, i32:-1, f32:0.5,
bool:true, str:text). --variants names a JSON list of [path, [extra arguments...]]: each entry
writes one more file from the command's arguments followed by the entry's. --plant-head zeroes
the speaker head's weights and sets its biases, so every frame gets the same probabilities.

The parakeet writer embeds the same network with `diarizer_keys` and `add_diarizer_tensors`
under the prefix "sortformer.".
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testkit", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
import gguf_file as gg  # noqa: E402
from make_tiny_parakeet import add_edit_arguments, add_encoder_tensors, apply_edits, write_all  # noqa: E402

TINY = dict(d=32, heads=2, d_ff=64, kernel=9, channels=8, mels=80, tf_d=24, tf_heads=2, tf_ff=48)
# Benchmark size, a realistic streaming diarizer: 17 FastConformer blocks 512 wide over 128 mel
# bands and an 18-block Transformer 192 wide (use with --layers 17 --tf-layers 18).
BENCH = dict(d=512, heads=8, d_ff=2048, kernel=9, channels=256, mels=128, tf_d=192, tf_heads=8, tf_ff=768)


def diarizer_keys(layers=2, tf_layers=2, speakers=4, stream=(6, 12, 6, 4), dims=TINY):
    """The stt.sortformer.* keys (the front-end keys are the host's or frontend_keys())."""
    chunk, cache, fifo, period = stream
    return {
        "stt.sortformer.max_speakers": gg.u32(speakers),
        "stt.sortformer.frame_hop": gg.u32(1280),
        "stt.sortformer.encoder.n_layers": gg.u32(layers),
        "stt.sortformer.encoder.d_model": gg.u32(dims["d"]),
        "stt.sortformer.encoder.n_heads": gg.u32(dims["heads"]),
        "stt.sortformer.encoder.d_ff": gg.u32(dims["d_ff"]),
        "stt.sortformer.encoder.conv_kernel": gg.u32(dims["kernel"]),
        "stt.sortformer.encoder.subsampling_factor": gg.u32(8),
        "stt.sortformer.encoder.subsampling_channels": gg.u32(dims["channels"]),
        "stt.sortformer.encoder.feat_in": gg.u32(dims["mels"]),
        "stt.sortformer.encoder.pos_emb_max_len": gg.u32(5000),
        "stt.sortformer.encoder.conv_norm_type": gg.string("batch_norm"),
        "stt.sortformer.transformer.n_layers": gg.u32(tf_layers),
        "stt.sortformer.transformer.d_model": gg.u32(dims["tf_d"]),
        "stt.sortformer.transformer.n_heads": gg.u32(dims["tf_heads"]),
        "stt.sortformer.transformer.d_ff": gg.u32(dims["tf_ff"]),
        "stt.sortformer.transformer.activation": gg.string("relu"),
        "stt.sortformer.stream.chunk_len": gg.u32(chunk),
        "stt.sortformer.stream.spkcache_len": gg.u32(cache),
        "stt.sortformer.stream.fifo_len": gg.u32(fifo),
        "stt.sortformer.stream.spkcache_update_period": gg.u32(period),
    }


def frontend_keys(mels):
    return {
        "stt.frontend.num_mels": gg.u32(mels),
        "stt.frontend.sample_rate": gg.u32(16000),
        "stt.frontend.n_fft": gg.u32(512),
        "stt.frontend.win_length": gg.u32(400),
        "stt.frontend.hop_length": gg.u32(160),
        "stt.frontend.window": gg.string("hann"),
        "stt.frontend.normalize": gg.string("per_feature"),
        "stt.frontend.dither": gg.f32(1e-5),
        "stt.frontend.pre_emphasis": gg.f32(0.97),
    }


def add_diarizer_tensors(t, layers=2, tf_layers=2, speakers=4, dims=TINY, prefix=""):
    """Encoder, projection, Transformer and heads through t(name, numpy shape, scale, offset, positive)."""
    add_encoder_tensors(t, dims["d"], dims["channels"], dims["mels"], dims["kernel"], dims["heads"], dims["d_ff"],
                        layers, prefix=prefix)
    d, ff, S = dims["tf_d"], dims["tf_ff"], speakers
    t(prefix + "diar.encoder_proj.weight", (d, dims["d"]), 0.2)
    t(prefix + "diar.encoder_proj.bias", (d,), 0.1)
    for i in range(tf_layers):
        p = f"{prefix}tf.blocks.{i}."
        for n in ("norm_1", "norm_2"):
            t(p + n + ".weight", (d,), 0.1, 1.0)
            t(p + n + ".bias", (d,), 0.1)
        for n in ("q", "k", "v", "out"):
            t(p + f"attn.{n}.weight", (d, d), 0.3)
            t(p + f"attn.{n}.bias", (d,), 0.1)
        t(p + "ff.in.weight", (ff, d), 0.3)
        t(p + "ff.in.bias", (ff,), 0.1)
        t(p + "ff.out.weight", (d, ff), 0.3)
        t(p + "ff.out.bias", (d,), 0.1)
    t(prefix + "diar.fc1.weight", (d, d), 0.3)
    t(prefix + "diar.fc1.bias", (d,), 0.1)
    t(prefix + "diar.single_spk_head.weight", (S, d), 0.6)
    t(prefix + "diar.single_spk_head.bias", (S,), 0.3)
    t(prefix + "diar.spk_head.weight", (S, 2 * d), 0.3)
    t(prefix + "diar.spk_head.bias", (S,), 0.1)


def random_tensors(rng, tensors):
    def t(name, shape, scale=0.2, offset=0.0, positive=False):
        a = rng.standard_normal(shape).astype(np.float32) * scale + offset
        if positive:
            a = np.abs(a) + 0.5
        tensors[name] = a
    return t


def build(args):
    rng = np.random.default_rng(args.seed)
    kv = {"general.architecture": "sortformer"}
    dims = BENCH if args.dims == "bench" else TINY
    kv.update(diarizer_keys(args.layers, args.tf_layers, args.speakers, tuple(args.stream), dims))
    kv.update(frontend_keys(dims["mels"]))
    tensors = {}
    add_diarizer_tensors(random_tensors(rng, tensors), args.layers, args.tf_layers, args.speakers, dims)
    if args.plant_head:
        bias = np.array([float(x) for x in args.plant_head.split(",")], np.float32)
        tensors["diar.single_spk_head.weight"][:] = 0.0
        tensors["diar.single_spk_head.bias"][:] = bias
    types = apply_edits(args, kv, tensors, rng)
    w = gg.GGUFWriter()
    for key, value in kv.items():
        w.set(key, value)
    for name, a in tensors.items():
        kind = types.get(name)
        if kind is None and args.f16 and a.ndim >= 2 and "pre_encode.conv" not in name and "pos_bias" not in name:
            kind = gg.GGML_F16
        w.add_tensor(name, a, kind if kind is not None else gg.GGML_F32)
    return w


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--tf-layers", type=int, default=2)
    ap.add_argument("--speakers", type=int, default=4)
    ap.add_argument("--stream", type=int, nargs=4, default=[6, 12, 6, 4],
                    metavar=("CHUNK", "SPKCACHE", "FIFO", "PERIOD"))
    ap.add_argument("--plant-head", metavar="B0,B1,...")
    ap.add_argument("--f16", action="store_true", help="store the matrices as F16")
    ap.add_argument("--dims", choices=["tiny", "bench"], default="tiny")
    ap.add_argument("--seed", type=int, default=1)
    add_edit_arguments(ap)
    write_all(ap, build, argv)


if __name__ == "__main__":
    main()
