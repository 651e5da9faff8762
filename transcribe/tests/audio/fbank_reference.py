"""Kaldi filter-bank reference: the front end written out in numpy (float64), checked
loosely against torchaudio's Kaldi-compliance fbank, then low-frame-rate stacking and the
affine normalisation.

usage: fbank_reference.py INPUT.f32 CONFIG.json OUTPUT.f32 [CONFIG.json OUTPUT.f32 ...]
A configuration's "cmvn" names a file of out_dim shifts then out_dim scales. Each output
holds U x out_dim float32 values.
"""
import json
import math
import sys

import numpy as np


def fbank(c, x):
    L, shift, n_mels, sr = c["frame_length"], c["frame_shift"], c["n_mels"], c["sample_rate"]
    if c["upscale_samples"]:
        x = x * 32768.0
    fft = 1
    while fft < L:
        fft *= 2
    T = (len(x) - L) // shift + 1
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    low, high = mel(20.0), mel(sr * 0.5)
    d = (high - low) / (n_mels + 1)
    f = sr / fft * np.arange(fft // 2 + 1)
    W = np.zeros((n_mels, fft // 2 + 1))
    for i in range(n_mels):
        l, ce, r = hz(low + i * d), hz(low + (i + 1) * d), hz(low + (i + 2) * d)
        inside = (f > l) & (f < r)
        W[i] = np.where(inside, np.where(f <= ce, (f - l) / (ce - l), (r - f) / (r - ce)), 0.0)
    win = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(L) / (L - 1)) if L > 1 else np.ones(1)
    F = np.zeros((T, n_mels))
    for t in range(T):
        s = x[t * shift:t * shift + L].copy()
        s -= s.mean()
        s[1:] = s[1:] - 0.97 * s[:-1]
        s[0] *= 1 - 0.97
        P = np.abs(np.fft.rfft(s * win, fft)) ** 2
        F[t] = np.log(np.maximum(W @ P, 2.0 ** -23))
    return F


def torchaudio_check(c, x, F):
    import torch
    import torchaudio
    wav = torch.from_numpy(x.astype(np.float32))[None] * (32768.0 if c["upscale_samples"] else 1.0)
    ref = torchaudio.compliance.kaldi.fbank(
        wav, num_mel_bins=c["n_mels"], frame_length=1000.0 * c["frame_length"] / c["sample_rate"],
        frame_shift=1000.0 * c["frame_shift"] / c["sample_rate"], dither=0.0, window_type="hamming",
        sample_frequency=c["sample_rate"], energy_floor=0.0).numpy()
    # Loosely: torchaudio interpolates the triangles linearly in mel, this front end in Hz.
    if ref.shape != F.shape:
        sys.exit(f"numpy fbank disagrees with torchaudio: shapes {ref.shape} {F.shape}")
    err = np.abs(ref - F)
    if err.max() > 0.05 or err.mean() > 0.02:
        sys.exit(f"numpy fbank disagrees with torchaudio: max err {err.max()}, mean err {err.mean()}")


def lfr_cmvn(c, F, cmvn):
    T = F.shape[0]
    m, n, D, n_mels = c["lfr_m"], c["lfr_n"], c["out_dim"], c["n_mels"]
    U = -(-T // n)
    v = (m - 1) // 2
    out = np.zeros((U, D))
    for u in range(U):
        for a in range(m):
            r = min(max(u * n + a - v, 0), T - 1)
            out[u, a * n_mels:(a + 1) * n_mels] = F[r]
    if cmvn is not None:
        out = (out + cmvn[:D]) * cmvn[D:]
    return out


def main():
    x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
    for cfg_path, out_path in zip(sys.argv[2::2], sys.argv[3::2]):
        c = json.load(open(cfg_path))
        cmvn = np.fromfile(c["cmvn"], dtype=np.float32).astype(np.float64) if c.get("cmvn") else None
        F = fbank(c, x)
        torchaudio_check(c, x, F)
        lfr_cmvn(c, F, cmvn).astype(np.float32).tofile(out_path)


if __name__ == "__main__":
    main()
