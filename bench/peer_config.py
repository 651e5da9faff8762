"""The configuration line PyTorch peers of the family benchmarks print before their times."""
import ctypes
import os

import torch


def blas_config():
    """The BLAS torch reaches through libblas.so.3 and, for OpenBLAS, the kernels it chose."""
    lib = os.path.realpath("/usr/lib/x86_64-linux-gnu/libblas.so.3")
    try:
        ob = ctypes.CDLL(lib)
        ob.openblas_get_config.restype = ob.openblas_get_corename.restype = ctypes.c_char_p
        return "BLAS %s (%s, %s kernels)" % (lib, ob.openblas_get_config().decode(), ob.openblas_get_corename().decode())
    except (OSError, AttributeError):
        return "BLAS %s" % lib


def config_line(weights, repeat):
    """'# torch <version>, <threads>, <weights>, <BLAS>, <malloc and BLAS settings>, ...'."""
    env = " ".join("%s=%s" % (k, os.environ.get(k, "-"))
                   for k in ("MALLOC_MMAP_MAX_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "OPENBLAS_NUM_THREADS"))
    return "# torch %s, %d threads, %s weights, %s, %s, warm-up pass, best of %d" % (
        torch.__version__, torch.get_num_threads(), weights, blas_config(), env, repeat)
