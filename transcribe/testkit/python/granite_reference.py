"""PyTorch pieces of the granite speech references: the log-mel front end with per-utterance
scaling, the granite conformer block with block-local Shaw attention, and comparisons with
the library's dumps."""
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

import dumps
from granite_tiny import NAMES_G5, NAMES_NAR, NAMES_SPEECH  # noqa: F401


def log_mel_per_utterance(audio, kv, t, keep):
    """(keep, mels): centred reflect-padded frames, the file's window and filter bank, log10,
    clipped 8 below the maximum of the kept frames and scaled (v + 4) / 4."""
    hop, n_fft = kv["stt.frontend.hop_length"], kv["stt.frontend.n_fft"]
    window, fb = t["frontend.window"].astype(np.float64), t["frontend.mel_filterbank"].astype(np.float64)
    win = len(window)
    padded = np.pad(audio, (n_fft // 2, n_fft // 2), mode="reflect")
    frames = len(audio) // hop + 1
    w = np.zeros(n_fft)
    off = (n_fft - win) // 2
    w[off:off + win] = window
    out = []
    for i in range(frames):
        power = np.abs(np.fft.rfft(padded[i * hop:i * hop + n_fft] * w)) ** 2
        out.append(fb @ power)
    L = np.log10(np.maximum(np.array(out), 1e-10))[:keep]
    return (np.maximum(L, L.max() - 8.0) + 4.0) / 4.0


def layer_norm(x, W, name, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), W[name + ".weight"], W.get(name + ".bias"), eps)


def shaw_attention(x, W, p, names, cfg, mask_valid):
    """Block-local attention over blocks of C frames; keys at or beyond `mask_valid` are masked."""
    heads, hd, C, P = cfg["heads"], cfg["hd"], cfg["C"], cfg["P"]
    T = x.shape[0]
    N = (T + C - 1) // C
    h = layer_norm(x, W, p + "norm_attn")
    h = F.pad(h, (0, 0, 0, N * C - T))
    A = heads * hd
    q = (h @ W[p + names["attn_q"] + ".weight"].T).reshape(N, C, heads, hd).transpose(1, 2)
    kv = h @ W[p + names["attn_kv"] + ".weight"].T
    k = kv[:, :A].reshape(N, C, heads, hd).transpose(1, 2)
    v = kv[:, A:].reshape(N, C, heads, hd).transpose(1, 2)
    table = W[p + names["rel_pos"] + ".weight"]
    i = torch.arange(C)[:, None]
    j = torch.arange(C)[None, :]
    rel = table[P + i - j]  # (C, C, hd): row P + distance
    scores = (q @ k.transpose(-1, -2) + torch.einsum("nhid,ijd->nhij", q, rel)) / math.sqrt(hd)
    key_pos = torch.arange(N * C).reshape(N, 1, 1, C)
    scores = scores.masked_fill(key_pos >= mask_valid, float("-inf"))
    out = (torch.softmax(scores, -1) @ v).transpose(1, 2).reshape(N * C, A)[:T]
    return out @ W[p + names["attn_out"] + ".weight"].T + W[p + names["attn_out"] + ".bias"]


def conv_module(x, W, p, names, subsample):
    h = layer_norm(x, W, p + "norm_conv")
    pw1 = W[p + names["pw1"] + ".weight"].reshape(-1, h.shape[-1])
    u = h @ pw1.T + W[p + names["pw1"] + ".bias"]
    E = u.shape[-1] // 2
    g = u[:, :E] * torch.sigmoid(u[:, E:])
    kern = W[p + names["dw"] + ".weight"]
    K = kern.shape[-1]
    y = F.conv1d(g.T[None], kern, stride=2 if subsample else 1, padding=(K - 1) // 2, groups=E)[0].T
    bn = p + names["bn"]
    scale = W[bn + ".weight"] / torch.sqrt(W[bn + ".running_var"] + 1e-5)
    y = F.silu((y - W[bn + ".running_mean"]) * scale + W[bn + ".bias"])
    pw2 = W[p + names["pw2"] + ".weight"].reshape(x.shape[-1], -1)
    return y @ pw2.T + W[p + names["pw2"] + ".bias"]


def macaron(x, W, p, norm, up, down):
    h = F.silu(layer_norm(x, W, p + norm) @ W[p + up + ".weight"].T + W[p + up + ".bias"])
    return x + 0.5 * (h @ W[p + down + ".weight"].T + W[p + down + ".bias"])


def block(x, W, p, names, cfg, subsample, stages, tap):
    T = x.shape[0]
    x = macaron(x, W, p, "norm_ff1", names["ff1_up"], names["ff1_down"])
    taps = {"post_ff1": x}
    x = x + shaw_attention(x, W, p, names, cfg, T)
    taps["post_attn"] = x
    c = conv_module(x, W, p, names, subsample)
    if subsample:
        half = T // 2
        x = 0.5 * (x[0:2 * half:2] + x[1:2 * half:2]) + c[:half]
    else:
        x = x + c
    taps["post_conv"] = x
    x = macaron(x, W, p, "norm_ff2", names["ff2_up"], names["ff2_down"])
    taps["post_ff2"] = x
    if tap:
        for k, v in taps.items():
            stages[tap + k] = v
    return layer_norm(x, W, p + names["norm_out"])


def compare(folder, name, got, ref, tol):
    if got.size != ref.size:
        print("%s %s has %d values, expected %d  <-- wrong shape" % (os.path.basename(folder), name, got.size, ref.size))
        return False
    err = float(np.max(np.abs(got - ref))) / max(1.0, float(np.max(np.abs(ref))))
    print("%s %s rel diff %.3g%s" % (os.path.basename(folder), name, err, "" if err < tol else "  <-- too large"))
    return err < tol


def compare_dump(folder, name, ref, tol):
    _, got = dumps.read_dump(folder, name)
    return compare(folder, name, got, ref.reshape(-1), tol)


def compare_tokens(folder, got, want, logits, tol):
    """Ids must match wherever every frame's top two logits are clearly apart; probabilities
    within the tolerance."""
    top2 = np.sort(logits, axis=1)[:, -2:]
    clear = np.min(top2[:, 1] - top2[:, 0]) > 50 * tol * max(1.0, float(np.max(np.abs(logits))))
    ids_got = [int(g[0]) for g in got]
    ids_want = [w[0] for w in want]
    ok = True
    if clear:
        ok = ids_got == ids_want
        if ok and len(want) and len(got[0]) > 1:
            ok = max(abs(float(g[1]) - w[1]) for g, w in zip(got, want)) < 10 * tol
    print("%s tokens %s (%s)" % (os.path.basename(folder), "equal" if ids_got == ids_want else "differ",
                                 "checked" if clear else "margin too small"))
    return ok


def run_jobs(path, check):
    ok = True
    for line in open(path):
        model, folder, tol = line.split()
        ok &= bool(check(model, folder, float(tol)))
    return 0 if ok else 1
