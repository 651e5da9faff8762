"""Writes a moonshine model file with random weights and the released tiny model's sizes (width
288, 8 heads, 6 encoder and 6 decoder layers, a stem that strides 384 samples), for benchmarks.

usage: make_moonshine_bench_model.py --out model.gguf [--seed N]
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "transcribe", "testkit", "python"))
from gguf_file import GGUFWriter, arr, f32, string, u32, STRING, UINT32  # noqa: E402

DIMS = dict(d=288, heads=8, enc_layers=6, dec_layers=6, enc_ffn=1152, dec_ffn=1152, vocab=32768,
            max_positions=194, channels=[288, 576, 288], kernels=[127, 7, 3], strides=[64, 3, 2])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    c = DIMS
    rng = np.random.default_rng(a.seed)
    g = GGUFWriter()

    def mat(name, shape, scale):
        g.add_tensor(name, (scale * rng.standard_normal(shape)).astype(np.float32))

    def vec(name, n):
        mat(name, (n,), 0.1)

    def norm(name, n):
        g.add_tensor(name, (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32))

    d, p = c["d"], "stt.moonshine."
    g.set("general.architecture", string("moonshine"))
    g.set("tokenizer.ggml.model", string("gpt2"))
    g.set("tokenizer.ggml.tokens", arr(STRING, ["<s>", "</s>"] + ["t%d" % i for i in range(2, c["vocab"])]))
    for k, v in [("encoder.n_layers", c["enc_layers"]), ("encoder.d_model", d), ("encoder.n_heads", c["heads"]),
                 ("encoder.ffn_dim", c["enc_ffn"]), ("decoder.n_layers", c["dec_layers"]), ("decoder.d_model", d),
                 ("decoder.n_heads", c["heads"]), ("decoder.ffn_dim", c["dec_ffn"]),
                 ("decoder.max_position_embeddings", c["max_positions"]), ("decoder.vocab_size", c["vocab"]),
                 ("bos_token_id", 1), ("eos_token_id", 1), ("pad_token_id", 1), ("decoder_start_token_id", 0)]:
        g.set(p + k, u32(v))
    g.set(p + "encoder.activation", string("gelu"))
    g.set(p + "decoder.activation", string("silu"))
    g.set(p + "partial_rotary_factor", f32(0.9))
    for k in ("channels", "kernels", "strides"):
        g.set(p + "conv_stem." + {"kernels": "kernel_sizes"}.get(k, k), arr(UINT32, c[k]))
    g.set("stt.frontend.type", string("raw"))
    g.set("stt.frontend.sample_rate", u32(16000))

    ch, ks = c["channels"], c["kernels"]
    mat("enc.conv.0.weight", (ch[0], 1, ks[0]), 0.5 / np.sqrt(ks[0]))
    mat("enc.conv.1.weight", (ch[1], ch[0], ks[1]), 1 / np.sqrt(ch[0] * ks[1]))
    vec("enc.conv.1.bias", ch[1])
    mat("enc.conv.2.weight", (ch[2], ch[1], ks[2]), 1 / np.sqrt(ch[1] * ks[2]))
    vec("enc.conv.2.bias", ch[2])
    norm("enc.conv.norm.weight", d)
    vec("enc.conv.norm.bias", d)
    norm("enc.final_norm.weight", d)
    s = 1 / np.sqrt(d)
    for l in range(c["enc_layers"]):
        b = "enc.blocks.%d." % l
        norm(b + "norm_attn.weight", d)
        for m in ("attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"):
            mat(b + m, (d, d), s)
        norm(b + "norm_ffn.weight", d)
        mat(b + "ffn.fc1.weight", (c["enc_ffn"], d), s)
        vec(b + "ffn.fc1.bias", c["enc_ffn"])
        mat(b + "ffn.fc2.weight", (d, c["enc_ffn"]), 1 / np.sqrt(c["enc_ffn"]))
        vec(b + "ffn.fc2.bias", d)
    mat("dec.token_embd.weight", (c["vocab"], d), 1.0)
    norm("dec.final_norm.weight", d)
    for l in range(c["dec_layers"]):
        b = "dec.blocks.%d." % l
        norm(b + "norm_self.weight", d)
        for m in ("self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight",
                  "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight", "cross_attn.out.weight"):
            mat(b + m, (d, d), s)
        norm(b + "norm_cross.weight", d)
        norm(b + "norm_ffn.weight", d)
        mat(b + "ffn.fc1.weight", (2 * c["dec_ffn"], d), s)
        vec(b + "ffn.fc1.bias", 2 * c["dec_ffn"])
        mat(b + "ffn.fc2.weight", (d, c["dec_ffn"]), 1 / np.sqrt(c["dec_ffn"]))
        vec(b + "ffn.fc2.bias", d)
    g.write(a.out)


if __name__ == "__main__":
    main()
