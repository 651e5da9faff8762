"""What the PyTorch peers of the benchmarks share: the command line, the configuration line,
float32 weights from a model file, and best-of timing after a warm-up."""
import argparse
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "transcribe", "testkit", "python"))
from gguf_file import read_gguf  # noqa: E402

torch.set_grad_enabled(False)


def capability():
    lines = [l.strip() for l in torch.__config__.show().splitlines() if "CPU capability" in l]
    return lines[0].lstrip("- ") if lines else "CPU capability unknown"


def arguments(doc):
    ap = argparse.ArgumentParser(description=doc)
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    blas = os.path.realpath("/usr/lib/x86_64-linux-gnu/libblas.so.3")
    print("# PyTorch %s, float32 weights, %d threads, BLAS %s (%s), MALLOC_MMAP_MAX_=0, large "
          "MALLOC_TRIM_THRESHOLD_/MALLOC_TOP_PAD_, one warm-up run, best of %d"
          % (torch.__version__, a.threads, blas, capability(), a.repeat), flush=True)
    return a


def load(path):
    """(keys, float32 torch tensors by name)."""
    kv, t = read_gguf(path)
    return kv, {k: torch.from_numpy(np.ascontiguousarray(v, dtype=np.float32)) for k, v in t.items()}


def best_ms(fn, repeat):
    fn()  # warm-up
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - t0) * 1000)
    return best
