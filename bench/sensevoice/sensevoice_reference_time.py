"""Times the PyTorch reference of the sensevoice encoder (float32) on random stacked features.

    sensevoice_reference_time.py MODEL.gguf --threads N --rows R [--repeat 3]
Prints "encoder_ms <best>" and then the peer's configuration on a "# " line.
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "transcribe")
sys.path.insert(0, os.path.join(root, "testkit", "python"))
sys.path.insert(0, os.path.join(root, "tests", "sensevoice"))
from gguf_file import read_gguf  # noqa: E402
import reference_sensevoice as ref  # noqa: E402

torch.set_grad_enabled(False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rows", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    ref.DT = torch.float32
    kv, raw = read_gguf(args.model)
    t = {k: torch.from_numpy(np.asarray(v, dtype=np.float32)) for k, v in raw.items()}
    p = "stt.sensevoice.encoder."
    d_in, d = kv[p + "d_input"], kv[p + "d_model"]
    enc = ref.Sanm(kv, t, p)
    feats = torch.randn(args.rows + 4, d_in)
    pe = ref.sinusoid(args.rows + 4, d_in).float()
    best = 1e30
    for i in range(args.repeat + 1):  # the first pass warms up
        t0 = time.perf_counter()
        x, _ = enc(feats * math.sqrt(d) + pe)
        torch.log_softmax(x @ t["ctc.head.weight"].T + t["ctc.head.bias"], -1)
        if i:
            best = min(best, (time.perf_counter() - t0) * 1000)
    print("encoder_ms %.3f" % best)
    print("# torch %s, %d threads, MALLOC_MMAP_MAX_=%s, BLAS %s" % (torch.__version__, torch.get_num_threads(),
          os.environ.get("MALLOC_MMAP_MAX_", "-"), torch.__config__.show().count("BLAS_INFO=open") and "OpenBLAS" or "default"))


if __name__ == "__main__":
    main()
