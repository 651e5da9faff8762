"""Log-mel reference: the front end written out in numpy (float64), with the power spectra
cross-checked against torch.stft where torch frames the signal the same way.

usage: mel_reference.py INPUT.f32 CONFIG.json OUTPUT.f32 [CONFIG.json OUTPUT.f32 ...]
Each output holds n_mels x columns float32 values, row-major.
"""
import json
import math
import sys

import numpy as np


def analysis_window(c):
    n_fft, win = c["n_fft"], c["win_length"]
    w = np.zeros(n_fft)
    off = (n_fft - win) // 2
    i = np.arange(win)
    if c["window"] == "hamming_periodic":
        v = 0.54 - 0.46 * np.cos(2 * np.pi * i / win)
    elif c["window"] == "hann_periodic":
        v = 0.5 - 0.5 * np.cos(2 * np.pi * i / win)
    else:
        v = 0.5 - 0.5 * np.cos(2 * np.pi * i / (win - 1))
    w[off:off + win] = v
    return w


def slaney_filterbank(c):
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    log_step = math.log(6.4) / 27.0

    def mel(f):
        return f / f_sp if f < 1000.0 else min_log_mel + math.log(f / 1000.0) / log_step

    def hz(m):
        return m * f_sp if m < min_log_mel else 1000.0 * math.exp((m - min_log_mel) * log_step)

    n_mels, n_fft, sr = c["n_mels"], c["n_fft"], c["sample_rate"]
    lo, hi = mel(c["f_min"]), mel(c["f_max"])
    h = np.array([hz(lo + i * (hi - lo) / (n_mels + 1)) for i in range(n_mels + 2)])
    f = np.arange(n_fft // 2 + 1) * sr / n_fft
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        up = (f - h[m]) / (h[m + 1] - h[m])
        down = (h[m + 2] - f) / (h[m + 2] - h[m + 1])
        fb[m] = np.maximum(0, np.minimum(up, down)) * 2 / (h[m + 2] - h[m])
    return fb.astype(np.float32).astype(np.float64)


def frame_count(c, n):
    hop = c["hop_length"]
    if c["pad_mode"] == "none":
        return (n - c["win_length"]) // hop + 1
    return -(-n // hop) if c.get("ceil_frames") else n // hop + 1


def padded(c, x):
    p = c["pre_emphasis"]
    y = x.copy()
    if p != 0:
        y[1:] = x[1:] - p * x[:-1]
    u = c["n_fft"] // 2
    if c["pad_mode"] == "none":
        return np.concatenate([y, np.zeros(c["n_fft"] - c["win_length"])])
    if c["pad_mode"] == "constant":
        return np.pad(y, (u, u))
    return np.pad(y, (u, u), mode="reflect")


def power_spectra(c, x):
    T = frame_count(c, len(x))
    s = padded(c, x)
    w = analysis_window(c)
    hop, n_fft = c["hop_length"], c["n_fft"]
    frames = np.stack([s[t * hop:t * hop + n_fft] * w for t in range(T)])
    return np.abs(np.fft.rfft(frames, axis=1)) ** 2  # T x bins


def torch_check(c, x, P):
    if c["pre_emphasis"] != 0 or c["pad_mode"] not in ("reflect", "constant") or c.get("ceil_frames"):
        return
    import torch
    w = torch.from_numpy(analysis_window(c)[(c["n_fft"] - c["win_length"]) // 2:][:c["win_length"]])
    stft = torch.stft(torch.from_numpy(x), c["n_fft"], hop_length=c["hop_length"], win_length=c["win_length"],
                      window=w, center=True, pad_mode=c["pad_mode"], return_complex=True)
    Pt = (stft.abs() ** 2).numpy().T
    scale = P.max()
    err = np.abs(Pt - P).max() / scale
    if Pt.shape != P.shape or err > 1e-9:
        sys.exit(f"numpy spectra disagree with torch.stft: shapes {Pt.shape} {P.shape}, rel err {err}")


def log_mel(c, x, target_frames):
    P = power_spectra(c, x)
    torch_check(c, x, P)
    fb = np.array(c["filterbank"], dtype=np.float64).reshape(c["n_mels"], -1) if c.get("filterbank") else slaney_filterbank(c)
    M = fb @ P.T  # n_mels x T
    norm = c["normalize"]
    clamp = c.get("log_clamp_min", 0.0)
    T = M.shape[1]
    if norm == "sentence_mean":
        L = 10 * np.log10(np.maximum(M, clamp if clamp > 0 else 1e-10))
        if c.get("top_db", 0) > 0:
            L = np.maximum(L, L.max() - c["top_db"])
        return L - L.mean(axis=1, keepdims=True)
    if norm in ("global", "per_utterance"):
        L = np.log10(np.maximum(M, 1e-10))
        E = target_frames if target_frames >= 1 else T - 1
        L = L[:, :E]
        floor = c["global_log_mel_max"] - 8 if norm == "global" else L.max() - 8
        return (np.maximum(L, floor) + 4) / 4
    L = np.log(np.maximum(M, clamp)) if clamp > 0 else np.log(M + 2.0 ** -24)
    if norm == "none":
        if c["pad_mode"] != "none":
            L[:, len(x) // c["hop_length"]:] = 0
        return L
    Tp = T - 1 if c["pad_mode"] == "constant" else T
    mu = L[:, :Tp].mean(axis=1, keepdims=True)
    sd = L[:, :Tp].std(axis=1, ddof=1, keepdims=True) if Tp >= 2 else np.zeros_like(mu)
    out = L.copy()
    out[:, :Tp] = (L[:, :Tp] - mu) / (sd + 1e-5)
    if c["pad_mode"] == "constant":
        out[:, T - 1] = 0
    return out


def main():
    x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
    for cfg_path, out_path in zip(sys.argv[2::2], sys.argv[3::2]):
        cfg = json.load(open(cfg_path))
        log_mel(cfg, x, cfg.get("target_frames", 0)).astype(np.float32).tofile(out_path)


if __name__ == "__main__":
    main()
