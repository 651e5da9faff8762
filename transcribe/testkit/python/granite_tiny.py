"""Random tensors of the granite conformer blocks, shared by the granite tiny-model writers.
Shapes are numpy order (outermost first): a GGUF [in, out] matrix is written (out, in)."""
import numpy as np

import gguf_file as gg

# Block tensor names that differ between the families (the keys of `write_blocks`).
NAMES_G5 = dict(ff1_up="ff1.linear1", ff1_down="ff1.linear2", ff2_up="ff2.linear1", ff2_down="ff2.linear2",
                attn_q="attn.q", attn_kv="attn.kv", attn_out="attn.out", rel_pos="attn.rel_pos_emb",
                pw1="conv.pointwise1", dw="conv.depthwise", bn="conv.bn", pw2="conv.pointwise2", norm_out="norm_out")
NAMES_SPEECH = dict(NAMES_G5, ff1_up="ff1.up", ff1_down="ff1.down", ff2_up="ff2.up", ff2_down="ff2.down",
                    norm_out="norm_post")
NAMES_NAR = dict(ff1_up="ff1_up", ff1_down="ff1_down", ff2_up="ff2_up", ff2_down="ff2_down", attn_q="attn_q",
                 attn_kv="attn_kv", attn_out="attn_out", rel_pos="attn_rel_pos_emb", pw1="conv_pointwise1",
                 dw="conv_depthwise", bn="conv_bn", pw2="conv_pointwise2", norm_out="norm_post")


class Tensors:
    def __init__(self, writer, seed, mat_type=gg.GGML_F32):
        self.w, self.rng, self.mat_type = writer, np.random.default_rng(seed), mat_type

    def mat(self, name, n_in, n_out, kind=None, scale=1.0):
        a = self.rng.normal(0, scale / np.sqrt(n_in), (n_out, n_in)).astype(np.float32)
        self.w.add_tensor(name, a, self.mat_type if kind is None else kind)

    def raw(self, name, shape, scale, kind=gg.GGML_F32):
        self.w.add_tensor(name, self.rng.normal(0, scale, shape).astype(np.float32), kind)

    def vec(self, name, n, around=0.0, spread=0.1):
        self.w.add_tensor(name, (around + self.rng.normal(0, spread, n)).astype(np.float32), gg.GGML_F32)

    def positive(self, name, n, lo=0.5, hi=1.5):
        self.w.add_tensor(name, self.rng.uniform(lo, hi, n).astype(np.float32), gg.GGML_F32)


def write_blocks(t, layers, names, H, F, heads, hd, P, E, K, unit_extent, conv_type=gg.GGML_F32):
    """enc.blocks.%d.* of a granite conformer; unit_extent writes pointwise kernels (out, in, 1)."""
    A = heads * hd
    for i in range(layers):
        b = "enc.blocks.%d." % i
        n = lambda key, suffix: b + names[key] + "." + suffix
        for norm in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2"):
            t.vec(b + norm + ".weight", H, 1.0)
            t.vec(b + norm + ".bias", H)
        t.vec(n("norm_out", "weight"), H, 1.0)
        t.vec(n("norm_out", "bias"), H)
        for up, down in (("ff1_up", "ff1_down"), ("ff2_up", "ff2_down")):
            t.mat(n(up, "weight"), H, F)
            t.vec(n(up, "bias"), F)
            t.mat(n(down, "weight"), F, H)
            t.vec(n(down, "bias"), H)
        t.mat(n("attn_q", "weight"), H, A)
        t.mat(n("attn_kv", "weight"), H, 2 * A)
        t.mat(n("attn_out", "weight"), A, H)
        t.vec(n("attn_out", "bias"), H)
        t.raw(n("rel_pos", "weight"), (2 * P + 1, hd), 0.5, t.mat_type)
        if unit_extent:
            t.raw(n("pw1", "weight"), (2 * E, H, 1), 1 / np.sqrt(H), conv_type)
            t.raw(n("pw2", "weight"), (H, E, 1), 1 / np.sqrt(E), conv_type)
        else:
            t.mat(n("pw1", "weight"), H, 2 * E)
            t.mat(n("pw2", "weight"), E, H)
        t.vec(n("pw1", "bias"), 2 * E)
        t.vec(n("pw2", "bias"), H)
        t.raw(n("dw", "weight"), (E, 1, K), 1 / np.sqrt(K), conv_type)
        t.vec(n("bn", "weight"), E, 1.0)
        t.vec(n("bn", "bias"), E)
        t.vec(n("bn", "running_mean"), E)
        t.positive(n("bn", "running_var"), E)


def frontend_tensors(t, n_fft, mels, win):
    """A positive mel filter bank (mels, n_fft/2+1) and a periodic Hann window."""
    t.w.add_tensor("frontend.mel_filterbank", np.abs(t.rng.normal(0, 1, (mels, n_fft // 2 + 1))).astype(np.float32),
                   gg.GGML_F32)
    n = np.arange(win)
    t.w.add_tensor("frontend.window", (0.5 - 0.5 * np.cos(2 * np.pi * n / win)).astype(np.float32), gg.GGML_F32)


def pieces(vocab):
    """"<blank>", then "▁a", "b", ... so that decoded ids read as text."""
    out = ["<blank>"]
    for i in range(1, vocab):
        out.append(("\u2581" if (i - 1) % 4 == 0 else "") + chr(ord("a") + (i - 1) % 26) + ("" if i <= 26 else str(i)))
    return out
