"""Times 30 s of log-mel (n_fft 400, hop 160, 80 bands, periodic Hann, reflect padding)
with numpy and with torch, and prints "numpy_seconds torch_seconds" (best of five runs after a
warm-up), then the peer's configuration on a "# " line.

usage: log_mel_reference_time.py THREADS
"""
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_tuning  # noqa: E402

N_FFT, HOP, N_MELS, SR = 400, 160, 80, 16000


def slaney(n_mels, n_fft, sr, f_max):
    f_sp, min_log_mel, log_step = 200.0 / 3, 15.0, np.log(6.4) / 27.0
    mel = lambda f: np.where(f < 1000, f / f_sp, min_log_mel + np.log(np.maximum(f, 1e-9) / 1000) / log_step)
    hz = lambda m: np.where(m < min_log_mel, m * f_sp, 1000 * np.exp((m - min_log_mel) * log_step))
    h = hz(np.linspace(mel(np.array(0.0)), mel(np.array(f_max)), n_mels + 2))
    f = np.arange(n_fft // 2 + 1) * sr / n_fft
    up = (f[None] - h[:-2, None]) / np.diff(h)[:-1, None]
    down = (h[2:, None] - f[None]) / np.diff(h)[1:, None]
    return np.maximum(0, np.minimum(up, down)) * (2 / (h[2:] - h[:-2]))[:, None]


def numpy_log_mel(x, fb, w):
    s = np.pad(x, (N_FFT // 2, N_FFT // 2), mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(s, N_FFT)[::HOP]
    P = np.abs(np.fft.rfft(frames * w, axis=1)) ** 2
    L = np.log10(np.maximum(fb @ P.T, 1e-10))[:, :-1]
    return (np.maximum(L, L.max() - 8) + 4) / 4


def torch_log_mel(x, fb, w):
    stft = torch.stft(x, N_FFT, HOP, window=w, center=True, pad_mode="reflect", return_complex=True)
    L = torch.clamp(fb @ (stft.abs() ** 2), min=1e-10).log10()[:, :-1]
    return (torch.maximum(L, L.max() - 8) + 4) / 4


def best(fn, runs=5):
    fn()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    peer_tuning.setup(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    x = np.random.default_rng(1).uniform(-0.5, 0.5, 30 * SR)
    fb = slaney(N_MELS, N_FFT, SR, 8000.0)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    xt, fbt, wt = torch.from_numpy(x.astype(np.float32)), torch.from_numpy(fb.astype(np.float32)), torch.from_numpy(w.astype(np.float32))
    print(f"{best(lambda: numpy_log_mel(x, fb, w)):.6f} {best(lambda: torch_log_mel(xt, fbt, wt)):.6f}")
    print(peer_tuning.configuration())


if __name__ == "__main__":
    main()
