"""What every PyTorch peer in bench/ shares: threads set once, a best-of-n timer with warm-up,
and the "# " configuration line the C++ side echoes beside the figures. The environment the peer
runs under (OpenBLAS kernels, malloc settings, pinned cores) is set by bench/peer.h."""
import ctypes
import os
import time

import torch


def setup(threads):
    torch.set_num_threads(threads)
    torch.set_grad_enabled(False)


def openblas_core():
    for name in ("libopenblas.so.0", "libblas.so.3"):
        try:
            lib = ctypes.CDLL(name)
            lib.openblas_get_corename.restype = ctypes.c_char_p
            return lib.openblas_get_corename().decode()
        except (OSError, AttributeError):
            continue
    return "unknown"


def configuration(extra=""):
    cpus = sorted(os.sched_getaffinity(0))
    malloc = " ".join("%s=%s" % (k, os.environ[k]) for k in
                      ("MALLOC_MMAP_MAX_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "OPENBLAS_L2_SIZE", "OMP_WAIT_POLICY") if k in os.environ)
    return "# torch %s, %d thread(s), OpenBLAS %s kernels, cpus %s, %s%s" % (
        torch.__version__, torch.get_num_threads(), openblas_core(), ",".join(map(str, cpus)),
        malloc or "default malloc", (", " + extra) if extra else "")


def best_ms(fn, repeat=3, warmup=1):
    """Best wall time of fn() in milliseconds after `warmup` untimed calls; fn's last result."""
    out = None
    for _ in range(warmup):
        out = fn()
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, (time.perf_counter() - t) * 1e3)
    return best, out
