"""What every PyTorch peer in bench/ shares: threads set once, a best-of-n timer with warm-up,
the "# " configuration line the C++ side echoes beside the figures, and the process CPU time of
the timed runs per wall second, printed as "cpu_per_wall" when the peer exits so that a figure
on N threads shows how many the peer really used. The environment the peer
runs under (OpenBLAS kernels, malloc settings, pinned cores) is set by bench/peer.h."""
import atexit
import ctypes
import os
import time

import torch


_spent = [0.0, 0.0]  # process CPU and wall seconds of the timed runs


def account(cpu_s, wall_s):
    """Adds a timed run's process CPU and wall seconds to what the peer reports at exit."""
    _spent[0] += cpu_s
    _spent[1] += wall_s


def clocks():
    """(wall, process CPU) seconds now, for account()."""
    return time.perf_counter(), time.process_time()


def since(start):
    """account()s the time since clocks() gave `start`; the wall seconds."""
    wall, cpu = time.perf_counter() - start[0], time.process_time() - start[1]
    account(cpu, wall)
    return wall


@atexit.register
def _report_cpu():
    if _spent[1] > 0:
        print("cpu_per_wall %.3f" % (_spent[0] / _spent[1]), flush=True)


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
        t = clocks()
        out = fn()
        best = min(best, since(t) * 1e3)
    return best, out
