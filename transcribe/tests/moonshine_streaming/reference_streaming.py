"""PyTorch reference of the moonshine_streaming recogniser, written from the model description.

usage: reference_streaming.py MODEL.gguf AUDIO.f32 OUT_DIR [MODEL AUDIO OUT_DIR ...]
The audio is right-padded with zeros to whole frames. Writes OUT_DIR/encoder.f32 (T x E),
OUT_DIR/adapted.f32 (T x D) and OUT_DIR/tokens.f32 (greedy ids as floats, then 1.0 when the
end token stopped the decode, else 0.0).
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


def ln(x, w):
    return F.layer_norm(x, (x.shape[-1],), weight=w, eps=1e-5)


def rope(x, pos, n_dims, base):
    """x: (T, H, hd); adjacent pairs of the first n_dims values of each head."""
    if n_dims <= 0:
        return x
    x = x.clone()
    i = torch.arange(0, n_dims, 2, dtype=torch.float64)
    ang = pos[:, None].double() * (base ** (-i / n_dims))[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., 0:n_dims:2].clone(), x[..., 1:n_dims:2].clone()
    x[..., 0:n_dims:2] = a * c - b * s
    x[..., 1:n_dims:2] = a * s + b * c
    return x


def attention(q, k, v, n_heads, hd, mask=None):
    tq = q.shape[0]
    qh = q.view(tq, n_heads, hd).transpose(0, 1)
    kh = k.view(-1, n_heads, hd).transpose(0, 1)
    vh = v.view(-1, n_heads, hd).transpose(0, 1)
    s = qh @ kh.transpose(1, 2) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(tq, n_heads * hd)


def window_mask(T, left, right):
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    ok = (i - left < j) & (j < i + right)
    return torch.where(ok, torch.tensor(0.0), torch.tensor(float("-inf")))


class Model:
    def __init__(self, path):
        kv, ts = read_gguf(path)
        self.w = {k: t(v) for k, v in ts.items()}
        p = "stt.moonshine_streaming."
        g = lambda k, d=None: kv.get(p + k, d)
        self.frame_len = g("encoder.frame_len")
        self.enc_layers = g("encoder.n_layers")
        self.enc_heads = g("encoder.n_heads")
        self.enc_hd = g("encoder.head_dim")
        self.windows = g("encoder.sliding_windows")
        self.dec_layers = g("decoder.n_layers")
        self.dec_heads = g("decoder.n_heads")
        self.dec_hd = g("decoder.head_dim")
        self.ffn = g("decoder.ffn_dim")
        self.cap = g("decoder.max_position_embeddings")
        self.eos = g("eos_token_id")
        self.start = g("decoder_start_token_id")
        self.eps = g("cmvn_eps", 1e-6)
        self.base = g("rope_theta", 10000.0)
        self.proj = g("adapter_has_proj", False)
        n = int(self.dec_hd * g("partial_rotary_factor", 0.8))
        self.rot = n - n % 2

    def encode(self, audio):
        w = self.w
        x = audio.view(-1, self.frame_len)
        mean = x.mean(dim=1, keepdim=True)
        var = ((x - mean) ** 2).mean(dim=1, keepdim=True)
        x = (x - mean) / torch.sqrt(var + self.eps)
        x = torch.asinh(x * torch.exp(w["enc.embedder.comp.log_k"][0]))
        x = F.silu(x @ w["enc.embedder.linear.weight"].T)  # (F, E)
        x = x.T[None]
        x = F.silu(F.conv1d(F.pad(x, (4, 0)), w["enc.embedder.conv1.weight"], w["enc.embedder.conv1.bias"], stride=2))
        x = F.conv1d(F.pad(x, (4, 0)), w["enc.embedder.conv2.weight"], w["enc.embedder.conv2.bias"], stride=2)
        x = x[0].T  # (T, E)
        T = x.shape[0]
        for l in range(self.enc_layers):
            b = f"enc.blocks.{l}."
            mask = window_mask(T, self.windows[2 * l], self.windows[2 * l + 1])
            h = ln(x, w[b + "norm_attn.weight"])
            q, k, v = (h @ w[b + f"attn.{n}.weight"].T for n in "qkv")
            a = attention(q, k, v, self.enc_heads, self.enc_hd, mask)
            x = x + a @ w[b + "attn.out.weight"].T
            h = ln(x, w[b + "norm_ffn.weight"])
            h = F.gelu(h @ w[b + "ffn.fc1.weight"].T + w[b + "ffn.fc1.bias"])
            x = x + h @ w[b + "ffn.fc2.weight"].T + w[b + "ffn.fc2.bias"]
        return ln(x, w["enc.final_norm.weight"])

    def adapt(self, enc, offset=0):
        x = enc + self.w["adapter.pos_emb.weight"][offset: offset + enc.shape[0]]
        if self.proj:
            x = x @ self.w["adapter.proj.weight"].T
        return x

    def logits(self, mem, tokens):
        w = self.w
        n = len(tokens)
        pos = torch.arange(n)
        H, hd = self.dec_heads, self.dec_hd
        x = w["dec.token_embd.weight"][torch.tensor(tokens)]
        mask = torch.triu(torch.full((n, n), float("-inf")), diagonal=1)
        for l in range(self.dec_layers):
            b = f"dec.blocks.{l}."
            h = ln(x, w[b + "norm_self.weight"])
            q = rope((h @ w[b + "self_attn.q.weight"].T).view(n, H, hd), pos, self.rot, self.base).reshape(n, -1)
            k = rope((h @ w[b + "self_attn.k.weight"].T).view(n, H, hd), pos, self.rot, self.base).reshape(n, -1)
            v = h @ w[b + "self_attn.v.weight"].T
            x = x + attention(q, k, v, H, hd, mask) @ w[b + "self_attn.out.weight"].T
            h = ln(x, w[b + "norm_cross.weight"])
            q = h @ w[b + "cross_attn.q.weight"].T
            k = mem @ w[b + "cross_attn.k.weight"].T
            v = mem @ w[b + "cross_attn.v.weight"].T
            x = x + attention(q, k, v, H, hd) @ w[b + "cross_attn.out.weight"].T
            h = ln(x, w[b + "norm_ffn.weight"])
            u = h @ w[b + "ffn.fc1.weight"].T + w[b + "ffn.fc1.bias"]
            x = x + (F.silu(u[:, self.ffn:]) * u[:, : self.ffn]) @ w[b + "ffn.fc2.weight"].T + w[b + "ffn.fc2.bias"]
        x = ln(x, w["dec.final_norm.weight"])
        return x @ w["dec.lm_head.weight"].T

    def budget(self, T):
        g = 4 * self.frame_len * T * 13 // 32000 + 24
        return min(g, self.cap)

    def greedy(self, mem):
        G = self.budget(mem.shape[0])
        seq, out = [self.start], []
        while True:
            nxt = int(torch.argmax(self.logits(mem, seq)[-1]))
            if nxt == self.eos:
                return out, True
            out.append(nxt)
            seq.append(nxt)
            if len(seq) - 1 >= G:
                return out, False


def one(model_path, audio_path, out_dir):
    m = Model(model_path)
    audio = np.fromfile(audio_path, dtype=np.float32)
    pad = (-len(audio)) % m.frame_len
    audio = t(np.concatenate([audio, np.zeros(pad, np.float32)]))
    enc = m.encode(audio)
    mem = m.adapt(enc)
    tokens, ended = m.greedy(mem)
    os.makedirs(out_dir, exist_ok=True)
    enc.numpy().astype(np.float32).tofile(os.path.join(out_dir, "encoder.f32"))
    mem.numpy().astype(np.float32).tofile(os.path.join(out_dir, "adapted.f32"))
    np.array(tokens + [1.0 if ended else 0.0], np.float32).tofile(os.path.join(out_dir, "tokens.f32"))


def main():
    args = sys.argv[1:]
    for i in range(0, len(args), 3):
        one(*args[i:i + 3])


if __name__ == "__main__":
    main()
