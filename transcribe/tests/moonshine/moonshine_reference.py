"""What the PyTorch references of both moonshine families share: rotary positions, attention,
layer norm, the decoder over a whole token sequence, the output files and the command line over
(model, audio, output) triples."""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)


def t(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


def ln(x, w):
    return F.layer_norm(x, (x.shape[-1],), weight=w, eps=1e-5)


def rope(x, pos, n_dims, base):
    """x: (T, H, hd); rotates adjacent pairs of the first n_dims values of each head."""
    if n_dims <= 0:
        return x
    x = x.clone()
    i = torch.arange(0, n_dims, 2, dtype=torch.float64)
    ang = pos[:, None].double() * (base ** (-i / n_dims))[None, :]  # (T, n_dims/2)
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., 0:n_dims:2].clone(), x[..., 1:n_dims:2].clone()
    x[..., 0:n_dims:2] = a * c - b * s
    x[..., 1:n_dims:2] = a * s + b * c
    return x


def rotary_dims(head_dim, factor):
    n = int(math.floor(head_dim * factor))
    return n - n % 2


def attention(q, k, v, n_heads, hd, mask=None):
    """q: (Tq, H*hd), k/v: (Tk, H*hd) -> (Tq, H*hd)."""
    tq = q.shape[0]
    qh = q.view(tq, n_heads, hd).transpose(0, 1)
    kh = k.view(-1, n_heads, hd).transpose(0, 1)
    vh = v.view(-1, n_heads, hd).transpose(0, 1)
    s = qh @ kh.transpose(1, 2) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(tq, n_heads * hd)


def decoder_logits(w, tokens, mem, n_layers, n_heads, hd, ffn, rot, base, head):
    """Logits of every position for the token sequence against the encoder memory `mem`;
    `head` names the output matrix."""
    n = len(tokens)
    pos = torch.arange(n)
    x = w["dec.token_embd.weight"][torch.tensor(tokens)]
    mask = torch.triu(torch.full((n, n), float("-inf")), diagonal=1)
    for l in range(n_layers):
        b = f"dec.blocks.{l}."
        h = ln(x, w[b + "norm_self.weight"])
        q = rope((h @ w[b + "self_attn.q.weight"].T).view(n, n_heads, hd), pos, rot, base).reshape(n, -1)
        k = rope((h @ w[b + "self_attn.k.weight"].T).view(n, n_heads, hd), pos, rot, base).reshape(n, -1)
        v = h @ w[b + "self_attn.v.weight"].T
        x = x + attention(q, k, v, n_heads, hd, mask) @ w[b + "self_attn.out.weight"].T
        h = ln(x, w[b + "norm_cross.weight"])
        q = h @ w[b + "cross_attn.q.weight"].T
        k = mem @ w[b + "cross_attn.k.weight"].T
        v = mem @ w[b + "cross_attn.v.weight"].T
        x = x + attention(q, k, v, n_heads, hd) @ w[b + "cross_attn.out.weight"].T
        h = ln(x, w[b + "norm_ffn.weight"])
        u = h @ w[b + "ffn.fc1.weight"].T + w[b + "ffn.fc1.bias"]
        value, gate = u[:, :ffn], u[:, ffn:]
        x = x + (F.silu(gate) * value) @ w[b + "ffn.fc2.weight"].T + w[b + "ffn.fc2.bias"]
    x = ln(x, w["dec.final_norm.weight"])
    return x @ w[head].T


def write_outputs(out_dir, arrays, tokens, ended):
    """arrays: file stem -> tensor, written as f32; tokens.f32 holds the ids and the end flag."""
    os.makedirs(out_dir, exist_ok=True)
    for name, a in arrays.items():
        a.numpy().astype(np.float32).tofile(os.path.join(out_dir, name + ".f32"))
    np.array(tokens + [1.0 if ended else 0.0], dtype=np.float32).tofile(os.path.join(out_dir, "tokens.f32"))


def main(one):
    args = sys.argv[1:]
    for i in range(0, len(args), 3):
        one(*args[i:i + 3])
