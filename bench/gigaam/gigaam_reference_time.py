"""Times the PyTorch peer of gigaam on random audio: the log-mel front end through torch.stft, and
the encoder (float32 reference) over the same windows the library uses for long input.

    gigaam_reference_time.py MODEL.gguf --threads N --seconds S [--repeat 2]
Prints "frontend_ms <best>" and "encoder_ms <best>", then the peer's configuration on a "# " line.
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "transcribe")
sys.path.insert(0, os.path.join(root, "testkit", "python"))
sys.path.insert(0, os.path.join(root, "tests", "gigaam"))
from gguf_file import read_gguf  # noqa: E402
import reference_gigaam as ref  # noqa: E402

torch.set_grad_enabled(False)


def windows(n):
    if n <= 625:
        return [0, n]
    k = (n + 524) // 525
    return [i * n // k for i in range(k + 1)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--frontend-only", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    ref.DT = torch.float32
    kv, raw = read_gguf(args.model)
    t = {k: torch.from_numpy(np.asarray(v, dtype=np.float32)) for k, v in raw.items()}
    n_fft, hop = kv["stt.frontend.n_fft"], kv["stt.frontend.hop_length"]
    window, fb = t["frontend.window"], t["frontend.mel_filterbank"]
    audio = torch.randn(int(args.seconds * 16000)) * 0.1

    def frontend():
        spectrum = torch.stft(audio, n_fft, hop_length=hop, win_length=len(window), window=window, center=False,
                          return_complex=True)
        return torch.log(torch.clamp(fb @ (spectrum.real ** 2 + spectrum.imag ** 2), 1e-9, 1e9))

    best_fe = best_enc = 1e30
    mel = None
    for i in range(args.repeat + 1):
        t0 = time.perf_counter()
        mel = frontend()
        if i:
            best_fe = min(best_fe, (time.perf_counter() - t0) * 1000)
    print("frontend_ms %.3f" % best_fe)
    if not args.frontend_only:
        f = mel.shape[1]
        n = (f - 1) // 4 + 1
        b = windows(n)
        for i in range(max(1, args.repeat)):
            t0 = time.perf_counter()
            for w in range(len(b) - 1):
                cs, ce = max(b[w] - 50, 0), min(b[w + 1] + 50, n)
                end = f if b[w + 1] + 50 >= n or len(b) == 2 else 4 * ce
                ref.encoder(kv, t, mel[:, 4 * cs:end])
            best_enc = min(best_enc, (time.perf_counter() - t0) * 1000)
        print("encoder_ms %.3f" % best_enc)
    print("# torch %s, %d threads, MALLOC_MMAP_MAX_=%s" % (torch.__version__, torch.get_num_threads(),
                                                          os.environ.get("MALLOC_MMAP_MAX_", "-")))


if __name__ == "__main__":
    main()
