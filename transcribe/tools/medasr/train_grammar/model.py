"""The medasr encoder as a trainable PyTorch module: the same arithmetic as the library's graph
(and the family's reference check), batched with padding masks. Parameters carry the file's
tensor names, so export is a rename.

Two choices keep training and the file in step: the input normalisation is a fixed per-band
affine map folded into the first dense layer when the file is written, and the convolution
module's batch norm is trained as a plain per-channel affine map (exported with mean 0 and
variance 1 - eps, which the library's folding turns back into that map).
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

BN_EPS = 1e-5


def log_mel(audio, window, filterbank, n_fft, hop, clamp_min):
    """Log mel frames (batch, frames, mels) of float audio (batch, samples), no padding at the ends."""
    frames = audio.unfold(-1, n_fft, hop) * window
    power = torch.fft.rfft(frames, dim=-1).abs() ** 2
    return torch.log(torch.clamp(power @ filterbank, min=clamp_min))


def conv_out(n, kernel=3, stride=2):
    return torch.div(n - kernel, stride, rounding_mode="floor") + 1


class MedAsr(nn.Module):
    def __init__(self, mels, hidden, heads, inter, layers, conv_kernel, sub_channels, vocab, rope_theta=10000.0):
        super().__init__()
        self.cfg = dict(mels=mels, hidden=hidden, heads=heads, inter=inter, layers=layers, conv_kernel=conv_kernel,
                        sub_channels=sub_channels, vocab=vocab, rope_theta=rope_theta)
        self.p = nn.ParameterDict()
        H, I, C, K = hidden, inter, sub_channels, conv_kernel
        self.register_buffer("feat_mean", torch.zeros(mels))
        self.register_buffer("feat_std", torch.ones(mels))

        def mat(name, *shape, fan_in):
            self.p[name.replace(".", "/")] = nn.Parameter(torch.randn(*shape) / math.sqrt(fan_in))

        def vec(name, n, value=0.0):
            self.p[name.replace(".", "/")] = nn.Parameter(torch.full((n,), float(value)))

        mat("enc.subsampling.dense_0.weight", H, mels, fan_in=mels)
        vec("enc.subsampling.dense_0.bias", H)
        mat("enc.subsampling.conv_0.weight", H, H, 3, fan_in=H * 3)
        vec("enc.subsampling.conv_0.bias", H)
        mat("enc.subsampling.conv_1.weight", C, H, 3, fan_in=H * 3)
        vec("enc.subsampling.conv_1.bias", C)
        mat("enc.subsampling.dense_1.weight", H, C, fan_in=C)
        vec("enc.subsampling.dense_1.bias", H)
        for i in range(layers):
            b = "enc.blocks.%d." % i
            for n in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"):
                vec(b + n + ".weight", H, 1.0)
            for n in ("ff1", "ff2"):
                mat(b + n + "_up.weight", I, H, fan_in=H)
                mat(b + n + "_down.weight", H, I, fan_in=I)
            for m in ("attn_q", "attn_k", "attn_v", "attn_o"):
                mat(b + m + ".weight", H, H, fan_in=H)
            mat(b + "conv_pointwise1.weight", 2 * H, H, 1, fan_in=H)
            mat(b + "conv_depthwise.weight", H, 1, K, fan_in=K)
            mat(b + "conv_pointwise2.weight", H, H, 1, fan_in=H)
            vec(b + "conv_bn.weight", H, 1.0)
            vec(b + "conv_bn.bias", H)
        vec("enc.out_norm.weight", H, 1.0)
        mat("ctc.proj.weight", vocab, H, 1, fan_in=H)
        vec("ctc.proj.bias", vocab)

    def w(self, name):
        return self.p[name.replace(".", "/")]

    def rope(self, x):
        # x (B, T, heads, d): the first and second half of each head rotate together.
        T, d = x.shape[1], x.shape[-1]
        inv = self.cfg["rope_theta"] ** (-torch.arange(0, d // 2, dtype=torch.float32, device=x.device) * 2 / d)
        ang = torch.arange(T, dtype=torch.float32, device=x.device)[:, None] * inv[None, :]
        cos, sin = ang.cos()[None, :, None, :], ang.sin()[None, :, None, :]
        a, b = x[..., :d // 2], x[..., d // 2:]
        return torch.cat([a * cos - b * sin, b * cos + a * sin], dim=-1)

    def forward(self, mel, mel_lengths):
        """CTC logits (B, T, vocab) and their lengths from log-mel frames (B, frames, mels)."""
        H, heads = self.cfg["hidden"], self.cfg["heads"]
        d = H // heads
        ln = lambda x, name: F.layer_norm(x, (H,), weight=self.w(name), eps=1e-5)
        W = self.w
        x = (mel - self.feat_mean) / self.feat_std
        x = torch.relu(x @ W("enc.subsampling.dense_0.weight").T + W("enc.subsampling.dense_0.bias"))
        x = x.transpose(1, 2)
        for c in ("conv_0", "conv_1"):
            x = torch.relu(F.conv1d(x, W("enc.subsampling.%s.weight" % c), W("enc.subsampling.%s.bias" % c),
                                    stride=2))
        x = x.transpose(1, 2) @ W("enc.subsampling.dense_1.weight").T + W("enc.subsampling.dense_1.bias")
        lengths = conv_out(conv_out(mel_lengths))
        B, T, _ = x.shape
        valid = torch.arange(T, device=x.device)[None, :] < lengths[:, None]  # (B, T)
        keep = valid[:, :, None].to(x.dtype)
        att_bias = torch.zeros(B, 1, 1, T, device=x.device).masked_fill(~valid[:, None, None, :], float("-inf"))
        for i in range(self.cfg["layers"]):
            b = "enc.blocks.%d." % i

            def ff(x, n):
                f = F.silu(ln(x, b + "norm_" + n + ".weight") @ W(b + n + "_up.weight").T) @ W(b + n + "_down.weight").T
                return x + 0.5 * f

            x = ff(x, "ff1")
            h = ln(x, b + "norm_attn.weight")
            q, k, v = ((h @ W(b + m + ".weight").T).reshape(B, T, heads, d) for m in ("attn_q", "attn_k", "attn_v"))
            q, k = self.rope(q), self.rope(k)
            att = torch.softmax(torch.einsum("bqhd,bkhd->bhqk", q, k) / math.sqrt(d) + att_bias, dim=-1)
            o = torch.einsum("bhqk,bkhd->bqhd", att, v).reshape(B, T, H)
            x = x + o @ W(b + "attn_o.weight").T
            y = ln(x, b + "norm_conv.weight") @ W(b + "conv_pointwise1.weight")[:, :, 0].T
            y = (y[..., :H] * torch.sigmoid(y[..., H:])) * keep  # the library sees zeros past the end
            kern = W(b + "conv_depthwise.weight")
            K = kern.shape[-1]
            left = (K - 1) // 2
            y = F.conv1d(F.pad(y.transpose(1, 2), (left, K - 1 - left)), kern, groups=H).transpose(1, 2)
            y = y * W(b + "conv_bn.weight") + W(b + "conv_bn.bias")
            y = F.silu(y) @ W(b + "conv_pointwise2.weight")[:, :, 0].T
            x = x + y
            x = ff(x, "ff2")
            x = ln(x, b + "norm_post.weight")
        x = ln(x, "enc.out_norm.weight")
        logits = x @ W("ctc.proj.weight")[:, :, 0].T + W("ctc.proj.bias")
        return logits, lengths

    def file_tensors(self):
        """name -> float32 numpy array, as the medasr file stores them."""
        out = {}
        for key, value in self.p.items():
            out[key.replace("/", ".")] = value.detach().float().cpu().numpy().copy()
        w0 = out["enc.subsampling.dense_0.weight"] / self.feat_std.cpu().numpy()[None, :]
        out["enc.subsampling.dense_0.weight"] = w0
        out["enc.subsampling.dense_0.bias"] = out["enc.subsampling.dense_0.bias"] - w0 @ self.feat_mean.cpu().numpy()
        H = self.cfg["hidden"]
        for i in range(self.cfg["layers"]):
            b = "enc.blocks.%d." % i
            out[b + "conv_bn.running_mean"] = torch.zeros(H).numpy()
            out[b + "conv_bn.running_var"] = torch.full((H,), 1.0 - BN_EPS).numpy()
        return out
