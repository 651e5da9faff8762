"""Times 30 s of each front end the log-mel benchmark measures, with numpy (whisper's log-mel
only) and with torch (torch.stft and a matrix product; no torchaudio), and prints one line per
front end, "name numpy_seconds torch_seconds" (best of five runs after a warm-up; 0 where there
is no numpy peer), then the peer's configuration on a "# " line.

  whisper80 / whisper128  n_fft 400, hop 160, periodic Hann, reflect padding, log10 clamped to
                          the maximum minus 8, 80 / 128 bands
  nemo512                 n_fft 512 with a 400-sample symmetric Hann window, pre-emphasis 0.97,
                          reflect padding, 128 bands, ln(M + 2^-24), per-band mean and deviation
  fbank                   Kaldi-style filter bank: 400-sample frames every 160 without padding,
                          DC removal, pre-emphasis, Hamming, 512-point FFT, 80 bands on the
                          1127·ln(1 + f/700) scale, ln with a floor, stacking 7 frames every 6

usage: log_mel_reference_time.py THREADS
"""
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_tuning  # noqa: E402

SR = 16000


def slaney(n_mels, n_fft, sr, f_max):
    f_sp, min_log_mel, log_step = 200.0 / 3, 15.0, np.log(6.4) / 27.0
    mel = lambda f: np.where(f < 1000, f / f_sp, min_log_mel + np.log(np.maximum(f, 1e-9) / 1000) / log_step)
    hz = lambda m: np.where(m < min_log_mel, m * f_sp, 1000 * np.exp((m - min_log_mel) * log_step))
    h = hz(np.linspace(mel(np.array(0.0)), mel(np.array(f_max)), n_mels + 2))
    f = np.arange(n_fft // 2 + 1) * sr / n_fft
    up = (f[None] - h[:-2, None]) / np.diff(h)[:-1, None]
    down = (h[2:, None] - f[None]) / np.diff(h)[1:, None]
    return np.maximum(0, np.minimum(up, down)) * (2 / (h[2:] - h[:-2]))[:, None]


def kaldi_mel(n_mels, n_fft, sr):
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    edges = hz(np.linspace(mel(20.0), mel(sr / 2), n_mels + 2))
    f = np.arange(n_fft // 2 + 1) * sr / n_fft
    left, centre, right = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    w = np.where(f <= centre, (f - left) / (centre - left), (right - f) / (right - centre))
    return np.where((f > left) & (f < right), w, 0.0)


def numpy_whisper(x, fb, w, n_fft=400, hop=160):
    s = np.pad(x, (n_fft // 2, n_fft // 2), mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(s, n_fft)[::hop]
    P = np.abs(np.fft.rfft(frames * w, axis=1)) ** 2
    L = np.log10(np.maximum(fb @ P.T, 1e-10))[:, :-1]
    return (np.maximum(L, L.max() - 8) + 4) / 4


def torch_whisper(x, fb, w, n_fft=400, hop=160):
    stft = torch.stft(x, n_fft, hop, window=w, center=True, pad_mode="reflect", return_complex=True)
    L = torch.clamp(fb @ (stft.abs() ** 2), min=1e-10).log10()[:, :-1]
    return (torch.maximum(L, L.max() - 8) + 4) / 4


def torch_nemo(x, fb, w):
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    stft = torch.stft(y, 512, 160, win_length=400, window=w, center=True, pad_mode="reflect", return_complex=True)
    L = torch.log(fb @ (stft.abs() ** 2) + 2 ** -24)
    mean = L.mean(dim=1, keepdim=True)
    sd = L.std(dim=1, keepdim=True)
    return (L - mean) / (sd + 1e-5)


def torch_fbank(x, fb, w, lfr_m=7, lfr_n=6):
    frames = (x * 32768).unfold(0, 400, 160)
    frames = frames - frames.mean(dim=1, keepdim=True)
    frames = torch.cat([frames[:, :1] * (1 - 0.97), frames[:, 1:] - 0.97 * frames[:, :-1]], dim=1) * w
    P = torch.fft.rfft(frames, n=512).abs() ** 2
    F = torch.clamp(P @ fb.T, min=2 ** -23).log()
    T = F.shape[0]
    rows = torch.arange(0, T, lfr_n)[:, None] + torch.arange(lfr_m)[None] - (lfr_m - 1) // 2
    return F[rows.clamp(0, T - 1)].reshape(rows.shape[0], -1)


def best(fn, runs=5):
    return peer_tuning.best_ms(fn, repeat=runs)[0] / 1e3


def main():
    peer_tuning.setup(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    x = np.random.default_rng(1).uniform(-0.5, 0.5, 30 * SR)
    xt = torch.from_numpy(x.astype(np.float32))
    f32 = lambda a: torch.from_numpy(np.asarray(a, dtype=np.float32))
    hann400 = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    for name, bands in (("whisper80", 80), ("whisper128", 128)):
        fb = slaney(bands, 400, SR, 8000.0)
        t_np = best(lambda: numpy_whisper(x, fb, hann400))
        t_torch = best(lambda: torch_whisper(xt, f32(fb), f32(hann400)))
        print(f"{name} {t_np:.6f} {t_torch:.6f}")
    sym = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)
    fb512, w512 = f32(slaney(128, 512, SR, 8000.0)), f32(sym)
    print(f"nemo512 0 {best(lambda: torch_nemo(xt, fb512, w512)):.6f}")
    ham = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(400) / 399)
    kfb, kw = f32(kaldi_mel(80, 512, SR)), f32(ham)
    print(f"fbank 0 {best(lambda: torch_fbank(xt, kfb, kw)):.6f}")
    print(peer_tuning.configuration("float32 peers"))


if __name__ == "__main__":
    main()
