"""Reference decoder block: RMS norm, grouped-query attention with NeoX rotary positions
and optional per-head RMS norms, SwiGLU feed-forward. Causal over the given tokens."""
import math

import torch

import ref_io


def rms(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope_neox(x, pos, theta):
    # x (T, H, hd)
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-torch.arange(0, half, dtype=torch.float64) * 2.0 / hd)
    ang = pos[:, None].double() * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)


def run(folder, o):
    t = ref_io.load(folder)
    H, Hkv, hd = int(o["n_head"]), int(o["n_head_kv"]), int(o["head_dim"])
    eps, theta, T = float(o["eps"]), float(o["theta"]), int(o["T"])
    n_ff = int(o["n_ff"])
    x = t["x"].reshape(T, -1)
    h = rms(x, t["attn_norm"], eps)
    q = (h @ t["wq"].reshape(H * hd, -1).T).reshape(T, H, hd)
    k = (h @ t["wk"].reshape(Hkv * hd, -1).T).reshape(T, Hkv, hd)
    v = (h @ t["wv"].reshape(Hkv * hd, -1).T).reshape(T, Hkv, hd)
    if "q_norm" in t:
        q = rms(q, t["q_norm"], eps)
        k = rms(k, t["k_norm"], eps)
    pos = torch.arange(T)
    q, k = rope_neox(q, pos, theta), rope_neox(k, pos, theta)
    r = H // Hkv
    k = k.repeat_interleave(r, dim=1)
    v = v.repeat_interleave(r, dim=1)
    scores = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
    causal = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    scores = scores.masked_fill(causal, float("-inf"))
    p = torch.softmax(scores, dim=-1)
    att = torch.einsum("hij,jhd->ihd", p, v).reshape(T, H * hd)
    res = x + att @ t["wo"].reshape(-1, H * hd).T
    f = rms(res, t["ffn_norm"], eps)
    gu = f @ t["gate_up"].reshape(2 * n_ff, -1).T
    g = torch.nn.functional.silu(gu[:, :n_ff]) * gu[:, n_ff:]
    out = res + g @ t["down"].reshape(-1, n_ff).T
    ref_io.save(folder, out)


for case in ref_io.cases():
    run(*case)
