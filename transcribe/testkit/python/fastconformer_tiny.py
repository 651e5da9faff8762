"""Pieces of the tiny-model writers of the families built on the FastConformer encoder: the
encoder's random tensors, the mel filterbank and analysis window a file may carry."""
import numpy as np


def encoder_weights(rnd, norm, d, channels, d_ff, kernel, heads, layers, mels):
    """The subsampling and conformer-block tensors (numpy shapes, outermost first). `rnd(*shape,
    scale=None)` draws normal values (scale None: 1/sqrt(fan-in)); `norm(n)` gives a layer
    norm's (weight, bias)."""
    C, F, K = channels, d_ff, kernel
    bands = mels // 8
    w = {}
    p = "enc.pre_encode."
    for i in (0, 2, 5):
        w[p + "conv.%d.weight" % i] = rnd(C, 1, 3, 3, scale=0.3)
        w[p + "conv.%d.bias" % i] = rnd(C, scale=0.1)
    for i in (3, 6):
        w[p + "conv.%d.weight" % i] = rnd(C, C, 1, 1, scale=0.3)
        w[p + "conv.%d.bias" % i] = rnd(C, scale=0.1)
    w[p + "out.weight"] = rnd(d, C * bands)
    w[p + "out.bias"] = rnd(d, scale=0.1)
    for i in range(layers):
        p = "enc.blocks.%d." % i
        w[p + "norm_ff1.weight"], w[p + "norm_ff1.bias"] = norm(d)
        w[p + "ff1.linear1.weight"], w[p + "ff1.linear1.bias"] = rnd(F, d), rnd(F, scale=0.1)
        w[p + "ff1.linear2.weight"], w[p + "ff1.linear2.bias"] = rnd(d, F), rnd(d, scale=0.1)
        w[p + "norm_attn.weight"], w[p + "norm_attn.bias"] = norm(d)
        for k in ("q", "k", "v", "out"):
            w[p + "attn.linear_%s.weight" % k] = rnd(d, d)
            w[p + "attn.linear_%s.bias" % k] = rnd(d, scale=0.1)
        w[p + "attn.linear_pos.weight"] = rnd(d, d)
        w[p + "attn.pos_bias_u"] = rnd(heads, d // heads, scale=0.2)
        w[p + "attn.pos_bias_v"] = rnd(heads, d // heads, scale=0.2)
        w[p + "norm_conv.weight"], w[p + "norm_conv.bias"] = norm(d)
        w[p + "conv.pointwise1.weight"], w[p + "conv.pointwise1.bias"] = rnd(2 * d, d, 1), rnd(2 * d, scale=0.1)
        w[p + "conv.depthwise.weight"], w[p + "conv.depthwise.bias"] = rnd(d, 1, K, scale=0.3), rnd(d, scale=0.1)
        w[p + "conv.pointwise2.weight"], w[p + "conv.pointwise2.bias"] = rnd(d, d, 1), rnd(d, scale=0.1)
        w[p + "conv.bn.weight"], w[p + "conv.bn.bias"] = norm(d)
        w[p + "conv.bn.running_mean"] = rnd(d, scale=0.1)
        w[p + "conv.bn.running_var"] = (np.abs(rnd(d, scale=0.3)) + 0.5).astype(np.float32)
        w[p + "norm_ff2.weight"], w[p + "norm_ff2.bias"] = norm(d)
        w[p + "ff2.linear1.weight"], w[p + "ff2.linear1.bias"] = rnd(F, d), rnd(F, scale=0.1)
        w[p + "ff2.linear2.weight"], w[p + "ff2.linear2.bias"] = rnd(d, F), rnd(d, scale=0.1)
        w[p + "norm_out.weight"], w[p + "norm_out.bias"] = norm(d)
    return w


def mel_filters(n_mels, n_fft, sr=16000):
    """Triangular filters on a linear-in-mel scale, [n_mels, n_fft/2+1]."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)
    edges = 700.0 * (10 ** (np.linspace(mel(0.0), mel(sr / 2), n_mels + 2) / 2595.0) - 1.0)
    freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    fb = np.zeros((n_mels, n_fft // 2 + 1), dtype=np.float32)
    for m in range(n_mels):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        fb[m] = np.maximum(0.0, np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c)))
    return fb


def hann_symmetric(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / (n - 1))).astype(np.float32)
