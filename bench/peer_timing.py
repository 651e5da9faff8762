"""What the PyTorch peers of the benchmarks share: the command line, the configuration line,
float32 weights from a model file, and best-of timing after a warm-up."""
import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "transcribe", "testkit", "python"))
from gguf_file import read_gguf  # noqa: E402
import peer_tuning  # noqa: E402

torch.set_grad_enabled(False)


def capability():
    lines = [l.strip() for l in torch.__config__.show().splitlines() if "CPU capability" in l]
    return lines[0].lstrip("- ") if lines else "CPU capability unknown"


def arguments(doc, more=None):
    """The peer's command line; `more(parser)` adds a peer's own options."""
    ap = argparse.ArgumentParser(description=doc)
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--repeat", type=int, default=3)
    if more:
        more(ap)
    a = ap.parse_args()
    peer_tuning.setup(a.threads)
    print(peer_tuning.configuration("float32 weights, %s, one warm-up run, best of %d" % (capability(), a.repeat)),
          flush=True)
    return a


def load(path):
    """(keys, float32 torch tensors by name)."""
    kv, t = read_gguf(path)
    return kv, {k: torch.from_numpy(np.ascontiguousarray(v, dtype=np.float32)) for k, v in t.items()}


def best_ms(fn, repeat):
    return peer_tuning.best_ms(fn, repeat)[0]
