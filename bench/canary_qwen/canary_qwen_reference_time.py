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
from parakeet_reference_time import attention, positions  # noqa: E402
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
        w, d, K = self.w, self.d, self.K
        x = mel.T[None, None]
        C = w["enc.pre_encode.conv.0.bias"].shape[0]
        x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.0.weight"], w["enc.pre_encode.conv.0.bias"], 2, 1))
        x = F.conv2d(x, w["enc.pre_encode.conv.2.weight"], w["enc.pre_encode.conv.2.bias"], 2, 1, groups=C)
        x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.3.weight"], w["enc.pre_encode.conv.3.bias"]))
        x = F.conv2d(x, w["enc.pre_encode.conv.5.weight"], w["enc.pre_encode.conv.5.bias"], 2, 1, groups=C)
        x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.6.weight"], w["enc.pre_encode.conv.6.bias"]))
        _, C, T, Fp = x.shape
        x = F.linear(x[0].permute(1, 0, 2).reshape(T, C * Fp), w["enc.pre_encode.out.weight"],
                     w["enc.pre_encode.out.bias"])
        self.L = self.R = T - 1
        pe = positions(d, self.L, self.R)
        for i in range(self.layers):
            p = f"enc.blocks.{i}."
            ln = lambda x, n: F.layer_norm(x, (d,), w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)  # noqa: E731
            lin = lambda x, n: F.linear(x, w[p + n + ".weight"], w[p + n + ".bias"])  # noqa: E731
            ff = lambda x, n: x + 0.5 * lin(F.silu(lin(ln(x, "norm_" + n), n + ".linear1")), n + ".linear2")  # noqa
            x = ff(x, "ff1")
            x = x + attention(self, p, ln(x, "norm_attn"), pe, block=T)
            y = F.glu(lin(ln(x, "norm_conv"), "conv.pointwise1"), -1).T[None]
            y = F.conv1d(y, w[p + "conv.depthwise.weight"].view(d, 1, K), w[p + "conv.depthwise.bias"],
                         padding=(K - 1) // 2, groups=d)[0].T
            y = F.batch_norm(y, w[p + "conv.bn.running_mean"], w[p + "conv.bn.running_var"], w[p + "conv.bn.weight"],
                             w[p + "conv.bn.bias"], False, 0.0, 1e-5)
            x = x + lin(F.silu(y), "conv.pointwise2")
            x = ln(ff(x, "ff2"), "norm_out")
        return F.linear(x, w["enc.proj.weight"], w["enc.proj.bias"])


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
