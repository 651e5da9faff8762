"""Reference conformer block: macaron feed-forwards, relative-position self-attention
(Transformer-XL style content and position biases) in full, windowed-position, masked,
cached and chunk-windowed forms, and the convolution module."""
import math

import torch
import torch.nn.functional as F

import ref_io

T_ = {}
O = {}


def w(name):
    return T_.get(name)


def lin(x, wn, bn=None):
    y = x @ w(wn).reshape(w(wn).shape[0], -1).T if w(wn).dim() > 2 else x @ w(wn).T
    b = w(bn) if bn else None
    return y + b if b is not None else y


def ln(x, wn, bn):
    return F.layer_norm(x, (x.shape[-1],), w(wn), w(bn), 1e-5)


def ff(x, p):
    h = ln(x, f"norm_{p}_w", f"norm_{p}_b")
    h = F.silu(lin(h, f"{p}_linear1_w", f"{p}_linear1_b"))
    return x + 0.5 * lin(h, f"{p}_linear2_w", f"{p}_linear2_b")


def geometry():
    return int(O["D"]), int(O["H"]), int(O["T"]), int(O["B"])


def positions(H, hd):
    if "pos_proj" in T_:  # [hd, P, H, 1] -> (H, P, hd)
        return T_["pos_proj"].reshape(H, -1, hd).permute(1, 0, 2)
    pe = T_["pos_emb"]
    return (pe @ w("linear_pos_w").T).reshape(pe.shape[0], H, hd)


def mhsa(xkv, xq, k=None, v=None):
    D, H, _, B = geometry()
    hd = D // H
    Tq = xq.shape[1]
    q = lin(xq, "linear_q_w", "linear_q_b").reshape(B, Tq, H, hd)
    if k is None:
        k = lin(xkv, "linear_k_w", "linear_k_b")
        v = lin(xkv, "linear_v_w", "linear_v_b")
    Tkv = k.shape[1]
    k = k.reshape(B, Tkv, H, hd)
    v = v.reshape(B, Tkv, H, hd)
    u, vb = w("pos_bias_u"), w("pos_bias_v")  # (H, hd)
    p = positions(H, hd)
    ac = torch.einsum("bihd,bjhd->bhij", q + u, k)
    bd = torch.einsum("bihd,phd->bhip", q + vb, p)
    L, R = int(O.get("att_left", -1)), int(O.get("att_right", -1))
    if int(O.get("att_style", 0)) != 1 and L >= 0 and R >= 0:
        front, back = Tq - L - 1, Tq - R - 1
        ninf = lambda n: torch.full(bd.shape[:-1] + (n,), float("-inf"), dtype=bd.dtype)
        bd = torch.cat([ninf(front), bd], -1) if front > 0 else bd[..., -front:]
        bd = torch.cat([bd, ninf(back)], -1) if back > 0 else (bd[..., : bd.shape[-1] + back] if back < 0 else bd)
    i = torch.arange(Tq)[:, None]
    j = torch.arange(Tkv)[None, :]
    idx = (Tq - 1 - i + j).expand(B, H, Tq, Tkv)
    scores = ac + torch.gather(bd, -1, idx)
    if int(O.get("att_style", 0)) == 1 and "att_mask" in T_:
        scores = scores + T_["att_mask"].reshape(B, 1, Tq, Tkv)
    if "att_bias" in T_:
        scores = scores + T_["att_bias"].reshape(B, 1, Tq, Tkv)
    probs = torch.softmax(scores / math.sqrt(hd), -1)
    out = torch.einsum("bhij,bjhd->bihd", probs, v).reshape(B, Tq, D)
    return lin(out, "linear_out_w", "linear_out_b")


def mhsa_windowed(x):
    D, H, T, B = geometry()
    hd = D // H
    C, W, cp = int(O["chunk"]), int(O["window"]), int(O["chunk_pad"])
    N = (T + C - 1) // C
    Tp = N * C
    q = lin(x, "linear_q_w", "linear_q_b").reshape(B, T, H, hd)
    k = lin(x, "linear_k_w", "linear_k_b").reshape(B, T, H, hd)
    v = lin(x, "linear_v_w", "linear_v_b").reshape(B, T, H, hd)
    pad = lambda t, front, back: F.pad(t, (0, 0, 0, 0, front, back))
    qu = pad(q + w("pos_bias_u"), 0, Tp - T).reshape(B, N, C, H, hd)
    qv = pad(q + w("pos_bias_v"), 0, Tp - T).reshape(B, N, C, H, hd)
    kp, vp = pad(k, cp, Tp - T + cp + W), pad(v, cp, Tp - T + cp + W)
    kw = torch.stack([kp[:, n * C : n * C + W] for n in range(N)], 1)  # (B, N, W, H, hd)
    vw = torch.stack([vp[:, n * C : n * C + W] for n in range(N)], 1)
    p = positions(H, hd)
    ac = torch.einsum("bnihd,bnjhd->bnhij", qu, kw)
    bd = torch.einsum("bnihd,phd->bnhip", qv, p)
    i = torch.arange(C)[:, None]
    j = torch.arange(W)[None, :]
    bd = torch.gather(bd, -1, (C - 1 - i + j).expand(B, N, H, C, W))
    mask = T_["att_mask"].reshape(B, N, 1, C, W)
    probs = torch.softmax((ac + bd + mask) / math.sqrt(hd), -1)
    out = torch.einsum("bnhij,bnjhd->bnihd", probs, vw).reshape(B, Tp, D)[:, :T]
    return lin(out, "linear_out_w", "linear_out_b")


def conv_module(x):
    D, _, T, B = geometry()
    K = int(O["K"])
    y = lin(x, "pointwise1_w", "pointwise1_b")
    y = (y[..., :D] * torch.sigmoid(y[..., D:])).transpose(1, 2)  # (B, D, T)
    if "conv_mask" in T_:
        y = y * T_["conv_mask"].reshape(B, 1, T)
    L, R = int(O.get("conv_left", -1)), int(O.get("conv_right", -1))
    if L < 0 or R < 0:
        L = R = (K - 1) // 2
    pad = 0
    if L != R:
        if L > 0:
            if "conv_cache" in T_:
                y = torch.cat([T_["conv_cache"].reshape(B, D, -1), y], -1)
            else:
                y = F.pad(y, (L, 0))
        if R > 0:
            y = F.pad(y, (0, R))
    else:
        pad = R
    y = F.conv1d(y, w("depthwise_w").reshape(D, 1, K), w("depthwise_b"), padding=pad, groups=D)
    if int(O.get("conv_norm", 0)) == 1:
        y = F.layer_norm(y.transpose(1, 2), (D,), w("conv_ln_w"), w("conv_ln_b"), 1e-5).transpose(1, 2)
    else:
        y = y * w("bn_scale")[None, :, None] + w("bn_shift")[None, :, None]
    y = F.silu(y).transpose(1, 2)
    return lin(y, "pointwise2_w", "pointwise2_b")


def run(folder, opts):
    global T_, O
    O = opts
    T_ = ref_io.load(folder)
    D, H, T, B = geometry()
    x = T_["x"].reshape(B, T, D)
    r1 = ff(x, "ff1")
    h = ln(r1, "norm_attn_w", "norm_attn_b")
    mode = O.get("mode", "full")
    if mode == "chunk":
        att = mhsa_windowed(h)
    elif mode == "kv_cache":
        k = torch.cat([T_["k_cache"].reshape(B, -1, D), lin(h, "linear_k_w", "linear_k_b")], 1)
        v = torch.cat([T_["v_cache"].reshape(B, -1, D), lin(h, "linear_v_w", "linear_v_b")], 1)
        att = mhsa(h, h, k, v)
    elif mode == "att_cache":
        att = mhsa(torch.cat([T_["att_cache"].reshape(B, -1, D), h], 1), h)
    else:
        att = mhsa(h, h)
    r2 = r1 + att
    r3 = r2 + conv_module(ln(r2, "norm_conv_w", "norm_conv_b"))
    r4 = ff(r3, "ff2")
    ref_io.save(folder, ln(r4, "norm_out_w", "norm_out_b"))


for case in ref_io.cases():
    run(*case)
