"""Times the PyTorch qwen3_asr reference on a model file: the encoder on given features, the
prefill of a prompt with the audio injected, and greedy steps with a K/V cache.

    qwen3_asr_reference_time.py MODEL.gguf --mel F --frames N --prompt FILE --prefix-len P --steps S --threads T
Prints its configuration, then "encoder_ms <best> prefill_ms <best> token_ms <best>".
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "testkit", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "qwen3_asr"))
import reference_qwen3_asr as ref  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import peer_tuning  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--mel")
    ap.add_argument("--frames", type=int)
    ap.add_argument("--prompt")
    ap.add_argument("--prefix-len", type=int)
    ap.add_argument("--steps", type=int, default=32)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    torch.set_grad_enabled(False)
    torch.set_num_threads(a.threads)
    blas = [l.strip() for l in torch.__config__.show().splitlines() if "BLAS" in l or "CPU capability" in l]
    print("torch %s, %d threads, F32 weights, %s, MALLOC_MMAP_MAX_=%s MALLOC_TRIM_THRESHOLD_=%s MALLOC_TOP_PAD_=%s, "
          "warm-up run, best of %d" % (torch.__version__, torch.get_num_threads(), "; ".join(blas),
                                       os.environ.get("MALLOC_MMAP_MAX_"), os.environ.get("MALLOC_TRIM_THRESHOLD_"),
                                       os.environ.get("MALLOC_TOP_PAD_"), a.repeat))
    m = ref.Model(a.model)
    mel = ref.t(np.fromfile(a.mel, dtype=np.float32).reshape(-1, a.frames))
    prompt = [int(x) for x in open(a.prompt).read().split()]
    emb = m.w["dec.token_embd.weight"]
    best = [1e30, 1e30, 1e30]
    for r in range(a.repeat + 1):  # the first pass warms up
        c0 = time.process_time()
        t0 = time.perf_counter()
        audio = m.encode(mel)
        t1 = time.perf_counter()
        x = emb[torch.tensor(prompt)].clone()
        x[a.prefix_len:a.prefix_len + audio.shape[0]] = audio
        cache = []
        lg = m.forward(x, 0, cache)
        t2 = time.perf_counter()
        n = x.shape[0]
        for _ in range(a.steps):
            tok = int(torch.argmax(lg))
            lg = m.forward(emb[tok][None], n, cache)
            n += 1
        t3 = time.perf_counter()
        if r > 0:
            peer_tuning.account(time.process_time() - c0, t3 - t0)
        best = [min(best[0], (t1 - t0) * 1e3), min(best[1], (t2 - t1) * 1e3), min(best[2], (t3 - t2) * 1e3 / a.steps)]
    print("encoder_ms %.3f prefill_ms %.3f token_ms %.3f" % tuple(best))


if __name__ == "__main__":
    main()
