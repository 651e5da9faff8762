"""PyTorch reference of the moonshine recogniser, written from the model description.

usage: reference_moonshine.py MODEL.gguf AUDIO.f32 OUT_DIR [MODEL AUDIO OUT_DIR ...]
Writes OUT_DIR/encoder.f32 (T x D, frame-major) and OUT_DIR/tokens.f32 (greedy ids, as floats,
followed by 1.0 when the end token stopped the decode and 0.0 when the position cap did).
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from gguf_file import read_gguf

torch.set_default_dtype(torch.float64)


def t(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


def rope(x, pos, n_dims, base):
    """x: (T, H, hd); rotates adjacent pairs of the first n_dims values of each head."""
    if n_dims <= 0:
        return x
    x = x.clone()
    i = torch.arange(0, n_dims, 2, dtype=torch.float64)
    inv = base ** (-i / n_dims)
    ang = pos[:, None].double() * inv[None, :]  # (T, n_dims/2)
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., 0:n_dims:2].clone(), x[..., 1:n_dims:2].clone()
    x[..., 0:n_dims:2] = a * c - b * s
    x[..., 1:n_dims:2] = a * s + b * c
    return x


def attention(q, k, v, n_heads, mask=None):
    """q: (Tq, D), k/v: (Tk, D) -> (Tq, D)."""
    tq, d = q.shape
    hd = d // n_heads
    qh = q.view(tq, n_heads, hd).transpose(0, 1)
    kh = k.view(-1, n_heads, hd).transpose(0, 1)
    vh = v.view(-1, n_heads, hd).transpose(0, 1)
    s = qh @ kh.transpose(1, 2) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    p = torch.softmax(s, dim=-1)
    return (p @ vh).transpose(0, 1).reshape(tq, d)


def ln(x, w):
    return F.layer_norm(x, (x.shape[-1],), weight=w, eps=1e-5)


class Moonshine:
    def __init__(self, path):
        kv, ts = read_gguf(path)
        self.w = {k: t(v) for k, v in ts.items()}
        p = "stt.moonshine."
        self.d = kv[p + "encoder.d_model"]
        self.h_enc = kv[p + "encoder.n_heads"]
        self.h_dec = kv[p + "decoder.n_heads"]
        self.n_enc = kv[p + "encoder.n_layers"]
        self.n_dec = kv[p + "decoder.n_layers"]
        self.ffn = kv[p + "decoder.ffn_dim"]
        self.cap = kv[p + "decoder.max_position_embeddings"]
        self.eos = kv[p + "eos_token_id"]
        self.start = kv[p + "decoder_start_token_id"]
        self.strides = kv[p + "conv_stem.strides"]
        self.gn_eps = kv.get(p + "conv_stem.groupnorm_eps", 1e-5)
        self.base = kv.get(p + "rope_theta", 10000.0)
        factor = kv.get(p + "partial_rotary_factor", 0.9)
        hd = self.d // self.h_dec
        n = int(math.floor(hd * factor))
        self.rot = n - n % 2

    def encode(self, audio):
        w = self.w
        x = audio[None, None, :]
        x = torch.tanh(F.conv1d(x, w["enc.conv.0.weight"], stride=self.strides[0]))
        x = F.group_norm(x, 1, eps=self.gn_eps)
        x = x * w["enc.conv.norm.weight"][None, :, None] + w["enc.conv.norm.bias"][None, :, None]
        x = F.gelu(F.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=self.strides[1]))
        x = F.gelu(F.conv1d(x, w["enc.conv.2.weight"], w["enc.conv.2.bias"], stride=self.strides[2]))
        x = x[0].T  # (T, D)
        T = x.shape[0]
        pos = torch.arange(T)
        for l in range(self.n_enc):
            b = f"enc.blocks.{l}."
            h = ln(x, w[b + "norm_attn.weight"])
            q = h @ w[b + "attn.q.weight"].T
            k = h @ w[b + "attn.k.weight"].T
            v = h @ w[b + "attn.v.weight"].T
            hd = self.d // self.h_enc
            q = rope(q.view(T, self.h_enc, hd), pos, self.rot, self.base).reshape(T, self.d)
            k = rope(k.view(T, self.h_enc, hd), pos, self.rot, self.base).reshape(T, self.d)
            x = x + attention(q, k, v, self.h_enc) @ w[b + "attn.out.weight"].T
            h = ln(x, w[b + "norm_ffn.weight"])
            h = F.gelu(h @ w[b + "ffn.fc1.weight"].T + w[b + "ffn.fc1.bias"])
            x = x + h @ w[b + "ffn.fc2.weight"].T + w[b + "ffn.fc2.bias"]
        return ln(x, w["enc.final_norm.weight"])

    def logits(self, enc, tokens):
        w = self.w
        n = len(tokens)
        pos = torch.arange(n)
        x = w["dec.token_embd.weight"][torch.tensor(tokens)]
        hd = self.d // self.h_dec
        mask = torch.triu(torch.full((n, n), float("-inf")), diagonal=1)
        for l in range(self.n_dec):
            b = f"dec.blocks.{l}."
            h = ln(x, w[b + "norm_self.weight"])
            q = rope((h @ w[b + "self_attn.q.weight"].T).view(n, self.h_dec, hd), pos, self.rot, self.base)
            k = rope((h @ w[b + "self_attn.k.weight"].T).view(n, self.h_dec, hd), pos, self.rot, self.base)
            v = h @ w[b + "self_attn.v.weight"].T
            a = attention(q.reshape(n, self.d), k.reshape(n, self.d), v, self.h_dec, mask)
            x = x + a @ w[b + "self_attn.out.weight"].T
            h = ln(x, w[b + "norm_cross.weight"])
            q = h @ w[b + "cross_attn.q.weight"].T
            k = enc @ w[b + "cross_attn.k.weight"].T
            v = enc @ w[b + "cross_attn.v.weight"].T
            x = x + attention(q, k, v, self.h_dec) @ w[b + "cross_attn.out.weight"].T
            h = ln(x, w[b + "norm_ffn.weight"])
            u = h @ w[b + "ffn.fc1.weight"].T + w[b + "ffn.fc1.bias"]
            value, gate = u[:, : self.ffn], u[:, self.ffn:]
            x = x + (F.silu(gate) * value) @ w[b + "ffn.fc2.weight"].T + w[b + "ffn.fc2.bias"]
        x = ln(x, w["dec.final_norm.weight"])
        return x @ w["dec.token_embd.weight"].T

    def greedy(self, enc):
        seq = [self.start]
        out = []
        ended = False
        while len(seq) <= self.cap:
            nxt = int(torch.argmax(self.logits(enc, seq)[-1]))
            if nxt == self.eos:
                ended = True
                break
            out.append(nxt)
            seq.append(nxt)
            if len(seq) - 1 >= self.cap:
                break
        return out, ended


def one(model_path, audio_path, out_dir):
    audio = t(np.fromfile(audio_path, dtype=np.float32))
    m = Moonshine(model_path)
    enc = m.encode(audio)
    tokens, ended = m.greedy(enc)
    os.makedirs(out_dir, exist_ok=True)
    enc.numpy().astype(np.float32).tofile(os.path.join(out_dir, "encoder.f32"))
    np.array(tokens + [1.0 if ended else 0.0], dtype=np.float32).tofile(os.path.join(out_dir, "tokens.f32"))


def main():
    args = sys.argv[1:]
    for i in range(0, len(args), 3):
        one(*args[i:i + 3])


if __name__ == "__main__":
    main()
