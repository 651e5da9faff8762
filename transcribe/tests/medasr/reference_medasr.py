"""PyTorch reference of the medasr encoder, written from the model description: log-mel frames
from the file's window and filter bank, the two-convolution subsampler, rotary conformer blocks
with weighted residuals and folded batch norms, and greedy CTC. Each job line names a model,
the dump folder of one run of the library and a tolerance; every stage the library dumped is
compared, and the library's tokens must equal the reference's wherever the decision is clear.

    reference_medasr.py jobs.txt
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

import dumps
import gguf_file as gg

torch.set_grad_enabled(False)


def log_mel(audio, kv, t):
    n_fft, hop, win = kv["stt.frontend.n_fft"], kv["stt.frontend.hop_length"], kv["stt.frontend.win_length"]
    window = t["frontend.window"].astype(np.float64)
    frames = (len(audio) - win) // hop + 1
    out = []
    for i in range(frames):
        seg = np.zeros(n_fft)
        seg[:win] = audio[i * hop:i * hop + win] * window
        power = np.abs(np.fft.rfft(seg)) ** 2
        out.append(power @ t["frontend.mel_filterbank"].astype(np.float64))  # (bins, mels)
    return np.log(np.maximum(np.array(out), kv["stt.frontend.log_clamp_min"]))


def rope(x, theta):
    # x (T, heads, d); the rotated halves are the first and second half of each head.
    T, _, d = x.shape
    inv = theta ** (-torch.arange(0, d // 2, dtype=torch.float64) * 2 / d)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = ang.cos()[:, None, :].to(x.dtype), ang.sin()[:, None, :].to(x.dtype)
    a, b = x[..., :d // 2], x[..., d // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], dim=-1)


def encoder(mel, kv, t, dtype=torch.float64):
    p = "stt.medasr.encoder."
    W = {k: v if torch.is_tensor(v) else torch.tensor(v, dtype=dtype) for k, v in t.items()}
    eps = kv[p + "layer_norm_eps"]
    H, heads = kv[p + "hidden"], kv[p + "n_heads"]
    d = H // heads
    ln = lambda x, w: F.layer_norm(x, (H,), weight=W[w], eps=eps)
    fw0, fw1 = kv[p + "ff_residual_w0"], kv[p + "ff_residual_w1"]
    cw0, cw1 = kv[p + "conv_residual_w0"], kv[p + "conv_residual_w1"]
    stages = {}

    x = torch.relu(torch.tensor(mel, dtype=dtype) @ W["enc.subsampling.dense_0.weight"].T + W["enc.subsampling.dense_0.bias"])
    x = x.T[None]
    for c in ("conv_0", "conv_1"):
        x = torch.relu(F.conv1d(x, W["enc.subsampling.%s.weight" % c], W["enc.subsampling.%s.bias" % c], stride=2))
    x = x[0].T @ W["enc.subsampling.dense_1.weight"].T + W["enc.subsampling.dense_1.bias"]
    stages["enc.subsampling.out"] = x
    T = x.shape[0]
    for i in range(kv[p + "n_layers"]):
        b = "enc.blocks.%d." % i
        def ff(x, n):
            f = F.silu(ln(x, b + "norm_" + n + ".weight") @ W[b + n + "_up.weight"].T) @ W[b + n + "_down.weight"].T
            return fw0 * x + fw1 * f

        x = ff(x, "ff1")
        if i == 0:
            stages["enc.block.0.post_ff1"] = x
        h = ln(x, b + "norm_attn.weight")
        q, k, v = (h @ W[b + m + ".weight"].T for m in ("attn_q", "attn_k", "attn_v"))
        q, k, v = (z.reshape(T, heads, d) for z in (q, k, v))
        q, k = rope(q, kv[p + "rope_theta"]), rope(k, kv[p + "rope_theta"])
        att = torch.softmax(torch.einsum("qhd,khd->hqk", q, k) / np.sqrt(d), dim=-1)
        o = torch.einsum("hqk,khd->qhd", att, v).reshape(T, H)
        x = x + o @ W[b + "attn_o.weight"].T
        if i == 0:
            stages["enc.block.0.post_attn"] = x
        y = ln(x, b + "norm_conv.weight") @ W[b + "conv_pointwise1.weight"][:, :, 0].T
        y = y[:, :H] * torch.sigmoid(y[:, H:])
        kern = W[b + "conv_depthwise.weight"]
        K = kern.shape[-1]
        left = (K - 1) // 2
        y = F.conv1d(F.pad(y.T[None], (left, K - 1 - left)), kern, groups=H)[0].T
        scale = W[b + "conv_bn.weight"] / torch.sqrt(W[b + "conv_bn.running_var"] + 1e-5)
        y = (y - W[b + "conv_bn.running_mean"]) * scale + W[b + "conv_bn.bias"]
        y = F.silu(y) @ W[b + "conv_pointwise2.weight"][:, :, 0].T
        x = cw0 * x + cw1 * y
        if i == 0:
            stages["enc.block.0.post_conv"] = x
        x = ff(x, "ff2")
        if i == 0:
            stages["enc.block.0.post_ff2"] = x
        x = ln(x, b + "norm_post.weight")
        stages["enc.block.%d.out" % i] = x
    x = ln(x, "enc.out_norm.weight")
    stages["enc.out_norm.out"] = x
    logits = x @ W["ctc.proj.weight"][:, :, 0].T + W["ctc.proj.bias"]
    stages["enc.ctc_logits"] = logits.T  # the library dumps it time-fastest
    return stages, logits.numpy()


def greedy(logits, blank):
    out, prev = [], -1
    for t, row in enumerate(logits):
        c = int(np.argmax(row))
        if c == blank:
            prev = -1
        elif c != prev:
            prev = c
            if not 1 <= c <= 3:
                out.append((c, t * 40))
    return out


def check(model, folder, tol):
    kv, t = gg.read_gguf(model)
    ok = True
    audio = dumps.read_f32(os.path.join(folder, "audio.f32")).astype(np.float64)
    _, lib_mel = dumps.read_dump(folder, "mel.in")
    ref_mel = log_mel(audio, kv, t)
    lib_mel = lib_mel.reshape(ref_mel.shape)
    mel_err = np.max(np.abs(lib_mel - ref_mel))
    print("%s mel.in max diff %.3g" % (folder, mel_err))
    ok &= mel_err < 1e-3
    stages, logits = encoder(lib_mel.astype(np.float64), kv, t)
    for name, ref in stages.items():
        _, got = dumps.read_dump(folder, name)
        ref = ref.numpy().reshape(-1)
        err = np.max(np.abs(got - ref)) / max(1.0, np.max(np.abs(ref)))
        print("%s %s rel diff %.3g" % (folder, name, err))
        ok &= err < tol
    got = [tuple(int(v) for v in line.split()) for line in open(os.path.join(folder, "tokens.txt"))]
    want = greedy(logits, kv["stt.medasr.ctc.blank_id"])
    top2 = np.sort(logits, axis=1)[:, -2:]
    clear = np.min(top2[:, 1] - top2[:, 0]) > 50 * tol * max(1.0, np.max(np.abs(logits)))
    if clear and got != want:
        print("%s tokens differ: %s vs %s" % (folder, got, want))
        ok = False
    print("%s tokens %s (%s)" % (folder, "equal" if got == want else "differ", "checked" if clear else "margin too small"))
    return ok


def main():
    ok = True
    for line in open(sys.argv[1]):
        model, folder, tol = line.split()
        ok &= check(model, folder, float(tol))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
