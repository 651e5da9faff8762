"""Reference block-local attention with Shaw relative-position embeddings."""
import math

import torch
import torch.nn.functional as F

import ref_io


def run(folder, o):
    t = ref_io.load(folder)
    H, hd, C, N, T, B = (int(o[k]) for k in ("H", "hd", "C", "N", "T", "B"))
    D = H * hd
    Tp = N * C
    x = t["x"].reshape(B, T, D)
    h = F.layer_norm(x, (D,), t["norm_w"], t.get("norm_b"), float(o["eps"]))
    h = F.pad(h, (0, 0, 0, Tp - T))
    q = (h @ t["q_w"].T).reshape(B, N, C, H, hd).transpose(2, 3)  # (B, N, H, C, hd)
    kv = h @ t["kv_w"].T
    k = kv[..., :D].reshape(B, N, C, H, hd).transpose(2, 3)
    v = kv[..., D:].reshape(B, N, C, H, hd).transpose(2, 3)
    rel = t["rel_pos_emb"][t["pos_rows"].long()]  # (2C-1, hd)
    i = torch.arange(C)[:, None]
    j = torch.arange(C)[None, :]
    rel_ij = rel[C - 1 - i + j]  # (C, C, hd): embedding of distance i - j
    pos = torch.einsum("bnhid,ijd->bnhij", q, rel_ij)
    scores = (q @ k.transpose(-1, -2) + pos) / math.sqrt(hd)
    scores = scores + t["mask"].reshape(B, N, 1, C, C)
    out = torch.softmax(scores, -1) @ v  # (B, N, H, C, hd)
    out = out.transpose(2, 3).reshape(B, Tp, D)[:, :T]
    out = out @ t["attn_out_w"].T
    if "attn_out_b" in t:
        out = out + t["attn_out_b"]
    ref_io.save(folder, out)


for case in ref_io.cases():
    run(*case)
