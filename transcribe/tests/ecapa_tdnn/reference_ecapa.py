"""PyTorch reference of the ecapa_tdnn language identifier, in float64, written from the
model's description with plain convolutions and reflect padding.

    reference_ecapa.py MODEL AUDIO OUTDIR [MODEL AUDIO OUTDIR ...]

Each job reads a GGUF model and raw f32 audio and writes every stage the library dumps as
OUTDIR/<name>.f32, in the dump's layout (time-major rows of channels)."""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

import dumps
import gguf_file as gg

torch.set_grad_enabled(False)


def t64(a):
    return torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64))


def log_mel(kv, fb, audio):
    n_fft, hop, win = kv["stt.frontend.n_fft"], kv["stt.frontend.hop_length"], kv["stt.frontend.win_length"]
    x = t64(audio)
    frames = len(audio) // hop + 1
    padded = F.pad(x, (n_fft // 2, n_fft // 2))
    i = torch.arange(win, dtype=torch.float64)
    window = torch.zeros(n_fft, dtype=torch.float64)
    off = (n_fft - win) // 2
    window[off:off + win] = 0.54 - 0.46 * torch.cos(2 * math.pi * i / win)
    idx = torch.arange(frames)[:, None] * hop + torch.arange(n_fft)[None, :]
    spectrum = torch.fft.rfft(padded[idx] * window, dim=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2                    # [T, bins]
    energy = power @ t64(fb).T                                  # [T, mels]
    clamp = kv["stt.frontend.log_clamp_min"]
    # A floor of 0 or below means none: the power is then floored at 1e-10 in single precision.
    floor = clamp if clamp > 0 else float(np.float32(1e-10))
    db = 10 * torch.log10(torch.clamp(energy, min=floor))
    top_db = kv["stt.frontend.top_db"]
    if top_db > 0:
        db = torch.maximum(db, db.max() - top_db)
    return db - db.mean(dim=0, keepdim=True)                   # [T, mels]


def affine(y, t, bias, bn):
    """ReLU(y + bias)·scale + shift over channels of y [channels, T]; bn is the tensors' prefix."""
    y = y + t64(t[bias])[:, None]
    return torch.relu(y) * t64(t[bn + "scale"])[:, None] + t64(t[bn + "shift"])[:, None]


def conv(x, weight, dilation):
    """Reflect-padded dilated convolution; weight numpy [taps, out, in]."""
    w = t64(weight).permute(1, 2, 0)                            # [out, in, taps]
    pad = (w.shape[2] - 1) * dilation // 2
    xp = F.pad(x[None], (pad, pad), mode="reflect") if pad else x[None]
    return F.conv1d(xp, w, dilation=dilation)[0]


def tdnn(x, t, prefix):
    return affine(t64(t[prefix + ".weight"]) @ x, t, prefix + ".bias", prefix + ".bn.")


def network(kv, t, mel, out):
    k, d = kv["stt.ecapa_tdnn.kernel_sizes"], kv["stt.ecapa_tdnn.dilations"]
    eps, slope = kv["stt.ecapa_tdnn.asp_eps"], kv["stt.ecapa_tdnn.classifier_leaky_slope"]
    x = affine(conv(mel.T, t["blk.0.conv.weight"], d[0]), t, "blk.0.conv.bias", "blk.0.bn.")
    out["enc.blk.0.out"] = x
    outs = []
    for b in (1, 2, 3):
        p = "blk.%d" % b
        y = tdnn(x, t, p + ".tdnn1")
        if b == 1:
            out["enc.blk.1.tdnn1.out"] = y
        chunks = list(torch.chunk(y, 8, dim=0))
        prev = None
        for c in range(1, 8):
            a = chunks[c] if prev is None else chunks[c] + prev
            q = "%s.res2.%d." % (p, c - 1)
            prev = affine(conv(a, t[q + "conv.weight"], d[b]), t, q + "conv.bias", q + "bn.")
            chunks[c] = prev
        r = torch.cat(chunks, dim=0)
        if b == 1:
            out["enc.blk.1.res2.out"] = r
        y = tdnn(r, t, p + ".tdnn2")
        z = torch.relu(t64(t[p + ".se.c1.weight"]) @ y.mean(dim=1) + t64(t[p + ".se.c1.bias"]))
        e = torch.sigmoid(t64(t[p + ".se.c2.weight"]) @ z + t64(t[p + ".se.c2.bias"]))
        y = y * e[:, None]
        if b == 1:
            out["enc.blk.1.se.out"] = y
        x = y + x
        out["enc.blk.%d.out" % b] = x
        outs.append(x)
    h = sum(t64(t["mfa.w%d.weight" % i]) @ o for i, o in zip((1, 2, 3), outs))
    h = affine(h, t, "mfa.bias", "mfa.bn.")
    out["enc.mfa.out"] = h
    mu = h.mean(dim=1)
    sigma = torch.sqrt(torch.clamp(((h - mu[:, None]) ** 2).mean(dim=1), min=eps))
    g = t64(t["asp.tdnn.mean.weight"]) @ mu + t64(t["asp.tdnn.std.weight"]) @ sigma
    u = torch.tanh(affine(t64(t["asp.tdnn.x.weight"]) @ h + g[:, None], t, "asp.tdnn.bias", "asp.tdnn.bn."))
    logits = t64(t["asp.attn.weight"]) @ u + t64(t["asp.attn.bias"])[:, None]
    out["enc.asp.attn_logits"] = logits
    alpha = torch.softmax(logits, dim=1)
    mean_w = (alpha * h).sum(dim=1)
    std_w = torch.sqrt(torch.clamp((alpha * (h - mean_w[:, None]) ** 2).sum(dim=1), min=eps))
    pooled = torch.cat([mean_w, std_w])
    out["enc.asp.out"] = pooled
    emb = t64(t["fc.weight"]) @ pooled + t64(t["fc.bias"])
    out["enc.emb"] = emb
    hidden = F.leaky_relu(t64(t["cls.l1.weight"]) @ F.leaky_relu(emb, slope) + t64(t["cls.l1.bias"]), slope)
    out["cls.hidden"] = hidden
    out["cls.logits_raw"] = t64(t["cls.out.weight"]) @ hidden + t64(t["cls.out.bias"])


def run(model, audio, outdir):
    kv, t = gg.read_gguf(model)
    mel = log_mel(kv, t["frontend.mel_filterbank"], dumps.read_f32(audio))
    out = {"fe.mel": mel}
    network(kv, t, mel, out)
    os.makedirs(outdir, exist_ok=True)
    for name, v in out.items():
        v = v.T if v.dim() == 2 and name != "fe.mel" else v    # channels-major to time-major rows
        dumps.write_f32(os.path.join(outdir, name + ".f32"), v.numpy())


def main():
    args = sys.argv[1:]
    if len(args) == 0 or len(args) % 3 != 0:
        sys.exit(__doc__)
    for i in range(0, len(args), 3):
        run(*args[i:i + 3])


if __name__ == "__main__":
    main()
