"""Reference SANM block: fused QKV attention plus a depthwise FSMN memory over the values,
ReLU feed-forward, layer norms with epsilon 1e-12."""
import math

import torch
import torch.nn.functional as F

import ref_io


def run(folder, o):
    t = ref_io.load(folder)
    D, H, K, T, B = (int(o[k]) for k in ("D", "H", "K", "T", "B"))
    hd = D // H
    x = t["x"].reshape(B, T, -1)
    ln = lambda v, wn, bn: F.layer_norm(v, (v.shape[-1],), t[wn], t.get(bn), 1e-12)

    def attention(h):
        qkv = h @ t["qkv_w"].T + t["qkv_b"]
        q, k, v = qkv[..., :D], qkv[..., D : 2 * D], qkv[..., 2 * D :]
        m = v * t["fsmn_mask"].reshape(B, T, 1) if "fsmn_mask" in t else v
        mem = F.conv1d(m.transpose(1, 2), t["fsmn_w"].reshape(D, 1, K), padding=(K - 1) // 2, groups=D)
        mem = mem.transpose(1, 2) + v
        heads = lambda a: a.reshape(B, T, H, hd).transpose(1, 2)
        scores = heads(q) @ heads(k).transpose(-1, -2)
        if "att_mask" in t:
            scores = scores + t["att_mask"].reshape(B, 1, T, T)
        p = torch.softmax(scores / math.sqrt(hd), -1)
        out = (p @ heads(v)).transpose(1, 2).reshape(B, T, D)
        return out @ t["attn_out_w"].T + t["attn_out_b"] + mem

    def ffn(h):
        return torch.relu(h @ t["fc1_w"].T + t["fc1_b"]) @ t["fc2_w"].T + t["fc2_b"]

    a = attention(ln(x, "norm_attn_w", "norm_attn_b"))
    if o["form"] == "residual":
        a = x + a
    ref_io.save(folder, a + ffn(ln(a, "norm_ffn_w", "norm_ffn_b")))


for case in ref_io.cases():
    run(*case)
