"""Times a PyTorch ECAPA-TDNN language identifier (float32, the same network as the library's)
on a model file and 10 s of audio, at a given thread count.

    ecapa_reference_time.py MODEL.gguf AUDIO.f32 --threads N [--repeat 5]
Prints the peer's configuration as "# ..." lines, then "frontend_ms <best>" and
"network_ms <best>" (the log-mel features, then everything from them to the logits)."""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "transcribe", "testkit",
                                "python"))
from gguf_file import read_gguf  # noqa: E402

torch.set_grad_enabled(False)


class Ecapa:
    def __init__(self, path):
        self.kv, t = read_gguf(path)
        self.t = {k: torch.from_numpy(np.ascontiguousarray(v, dtype=np.float32)) for k, v in t.items()}
        kv = self.kv
        self.k, self.d = kv["stt.ecapa_tdnn.kernel_sizes"], kv["stt.ecapa_tdnn.dilations"]
        # Convolution weights in torch's [out, in, taps] order, once.
        self.conv = {n: v.permute(1, 2, 0).contiguous() for n, v in self.t.items() if n.endswith("conv.weight")}
        n_fft, win = kv["stt.frontend.n_fft"], kv["stt.frontend.win_length"]
        i = torch.arange(win, dtype=torch.float32)
        self.window = torch.zeros(n_fft)
        off = (n_fft - win) // 2
        self.window[off:off + win] = 0.54 - 0.46 * torch.cos(2 * math.pi * i / win)

    def w(self, n):
        return self.t[n]


def log_mel(m, audio):
    kv = m.kv
    n_fft, hop = kv["stt.frontend.n_fft"], kv["stt.frontend.hop_length"]
    spectrum = torch.stft(audio, n_fft, hop, window=m.window, center=True, pad_mode="constant", return_complex=True)
    power = spectrum.real ** 2 + spectrum.imag ** 2                         # [bins, T]
    db = 10 * torch.log10(torch.clamp(m.w("frontend.mel_filterbank") @ power, min=kv["stt.frontend.log_clamp_min"]))
    db = torch.maximum(db, db.max() - kv["stt.frontend.top_db"])
    return db - db.mean(dim=1, keepdim=True)                        # [mels, T]


def affine(m, y, bias, bn):
    return torch.relu(y + m.w(bias)[:, None]) * m.w(bn + "scale")[:, None] + m.w(bn + "shift")[:, None]


def conv(m, x, name, dilation):
    w = m.conv[name]
    pad = (w.shape[2] - 1) * dilation // 2
    return F.conv1d(F.pad(x[None], (pad, pad), mode="reflect"), w, dilation=dilation)[0]


def tdnn(m, x, p):
    return affine(m, m.w(p + ".weight") @ x, p + ".bias", p + ".bn.")


def network(m, mel):
    kv = m.kv
    eps, slope = kv["stt.ecapa_tdnn.asp_eps"], kv["stt.ecapa_tdnn.classifier_leaky_slope"]
    x = affine(m, conv(m, mel, "blk.0.conv.weight", m.d[0]), "blk.0.conv.bias", "blk.0.bn.")
    outs = []
    for b in (1, 2, 3):
        p = "blk.%d" % b
        y = tdnn(m, x, p + ".tdnn1")
        chunks = list(torch.chunk(y, 8, dim=0))
        prev = None
        for c in range(1, 8):
            a = chunks[c] if prev is None else chunks[c] + prev
            q = "%s.res2.%d." % (p, c - 1)
            prev = affine(m, conv(m, a, q + "conv.weight", m.d[b]), q + "conv.bias", q + "bn.")
            chunks[c] = prev
        y = tdnn(m, torch.cat(chunks, dim=0), p + ".tdnn2")
        z = torch.relu(m.w(p + ".se.c1.weight") @ y.mean(dim=1) + m.w(p + ".se.c1.bias"))
        y = y * torch.sigmoid(m.w(p + ".se.c2.weight") @ z + m.w(p + ".se.c2.bias"))[:, None]
        x = y + x
        outs.append(x)
    h = m.w("mfa.w3.weight") @ outs[2] + m.w("mfa.w1.weight") @ outs[0] + m.w("mfa.w2.weight") @ outs[1]
    h = affine(m, h, "mfa.bias", "mfa.bn.")
    mu = h.mean(dim=1)
    sigma = torch.sqrt(torch.clamp(((h - mu[:, None]) ** 2).mean(dim=1), min=eps))
    g = m.w("asp.tdnn.mean.weight") @ mu + m.w("asp.tdnn.std.weight") @ sigma
    u = torch.tanh(affine(m, m.w("asp.tdnn.x.weight") @ h + g[:, None], "asp.tdnn.bias", "asp.tdnn.bn."))
    alpha = torch.softmax(m.w("asp.attn.weight") @ u + m.w("asp.attn.bias")[:, None], dim=1)
    mean_w = (alpha * h).sum(dim=1)
    std_w = torch.sqrt(torch.clamp((alpha * (h - mean_w[:, None]) ** 2).sum(dim=1), min=eps))
    emb = m.w("fc.weight") @ torch.cat([mean_w, std_w]) + m.w("fc.bias")
    hidden = F.leaky_relu(m.w("cls.l1.weight") @ F.leaky_relu(emb, slope) + m.w("cls.l1.bias"), slope)
    return m.w("cls.out.weight") @ hidden + m.w("cls.out.bias")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("audio")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.set_num_interop_threads(1)
    blas = [line.strip() for line in torch.__config__.show().splitlines() if "BLAS" in line or "CPU capability" in line]
    print("# torch %s, %d threads, %s" % (torch.__version__, torch.get_num_threads(), "; ".join(blas)))
    print("# malloc: MALLOC_MMAP_MAX_=%s MALLOC_TRIM_THRESHOLD_=%s MALLOC_TOP_PAD_=%s; cores %s" % (
        os.environ.get("MALLOC_MMAP_MAX_", "-"), os.environ.get("MALLOC_TRIM_THRESHOLD_", "-"),
        os.environ.get("MALLOC_TOP_PAD_", "-"), sorted(os.sched_getaffinity(0))))
    m = Ecapa(args.model)
    audio = torch.from_numpy(np.fromfile(args.audio, dtype="<f4"))
    network(m, log_mel(m, audio))  # warm-up
    best_fe = best_net = float("inf")
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        mel = log_mel(m, audio)
        t1 = time.perf_counter()
        network(m, mel)
        t2 = time.perf_counter()
        best_fe = min(best_fe, (t1 - t0) * 1e3)
        best_net = min(best_net, (t2 - t1) * 1e3)
    print("frontend_ms %.3f" % best_fe)
    print("network_ms %.3f" % best_net)


if __name__ == "__main__":
    main()
