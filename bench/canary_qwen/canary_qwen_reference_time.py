"""Times a PyTorch canary_qwen on a model file: the FastConformer encoder and projection on 30
seconds of log-mel frames, the prefill of the chat prompt with the projected frames in place of
the placeholders, and greedy steps with a K/V cache (the shared peer decoder with per-head
query/key norms and the head tied to the token embedding).

    canary_qwen_reference_time.py MODEL.gguf --threads N --prompt-len T --steps S [--repeat 2]
Prints its configuration as a "# " line, then "encoder_ms <best>", "prefill_ms <best>" and
"step_ms <best per token>", one per line.
"""
import argparse
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "testkit", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
from gguf_file import read_gguf  # noqa: E402
from parakeet_reference_time import conformer_block, positions, subsample  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from peer_decoder import CausalLM, time_stages  # noqa: E402

torch.set_grad_enabled(False)


class Model:
    def __init__(self, path):
        self.kv, raw = read_gguf(path)
        # One tensor at a time, so the file's half-precision copy and the F32 one never both stay whole.
        self.w = {k: torch.from_numpy(np.asarray(raw.pop(k), dtype=np.float32)) for k in list(raw)}
        for k, v in list(self.w.items()):
            if v.dim() == 3 and v.shape[-1] == 1:
                self.w[k] = v[..., 0].contiguous()
        g = lambda k: self.kv["stt.canary_qwen." + k]  # noqa: E731
        self.d, self.H, self.layers, self.K = (g("encoder.d_model"), g("encoder.n_heads"), g("encoder.n_layers"),
                                               g("encoder.conv_kernel"))
        self.lm = CausalLM(self.w, g("decoder.n_layers"), g("decoder.n_heads"), g("decoder.n_kv_heads"),
                           g("decoder.head_dim"), g("decoder.rms_norm_eps"), g("decoder.rope_theta"),
                           "dec.token_embd.weight", qk_norm=True)
        self.L = self.R = 0  # full attention: set per input length

    def encode(self, mel):
        x = subsample(self, mel)
        self.L = self.R = x.shape[0] - 1
        pe = positions(self.d, self.L, self.R)
        for i in range(self.layers):
            x = conformer_block(self, i, x, pe, block=x.shape[0])
        return F.linear(x, self.w["enc.proj.weight"], self.w["enc.proj.bias"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--prompt-len", type=int, default=420)
    ap.add_argument("--steps", type=int, default=32)
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    m = Model(a.model)
    gen = torch.Generator().manual_seed(1)
    mel = torch.randn(128, 3001, generator=gen)
    emb = m.w["dec.token_embd.weight"]
    ids = torch.randint(0, emb.shape[0], (a.prompt_len,), generator=gen)

    def prompt_rows(audio):
        x = emb[ids].clone()
        x[8:8 + audio.shape[0]] = audio[:a.prompt_len - 8]
        return x

    time_stages(lambda: m.encode(mel), prompt_rows, m.lm, emb, a.steps, a.repeat)

if __name__ == "__main__":
    main()
