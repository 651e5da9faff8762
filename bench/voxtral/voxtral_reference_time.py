"""Times a PyTorch voxtral on a model file: the encoder and projector on one 30-second chunk,
the prefill of a transcription prompt, and greedy steps with a K/V cache.

    voxtral_reference_time.py MODEL.gguf --threads N --steps 64 [--repeat 3]
Prints its configuration as a "# " line, then "encoder_ms <best>", "prefill_ms <best>" and
"step_ms <best per token>", one per line.
"""
import argparse
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "transcribe", "testkit",
                                "python"))
from gguf_file import read_gguf  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_decoder import CausalLM, time_stages  # noqa: E402

torch.set_grad_enabled(False)


def attend(q, k, v, causal):
    """q (h, n, d), k and v (h, m, d); the last n keys are the queries' own positions."""
    s = q @ k.transpose(1, 2) / math.sqrt(q.shape[-1])
    if causal:
        n, m = q.shape[1], k.shape[1]
        s = s.masked_fill(torch.ones(n, m, dtype=torch.bool).triu(m - n + 1), float("-inf"))
    return torch.softmax(s, -1) @ v


class Model:
    def __init__(self, path):
        kv, t = read_gguf(path)
        self.kv = kv
        # One tensor at a time, so the file's half-precision copy and the F32 one never both stay whole.
        self.t = {k: torch.from_numpy(np.asarray(t.pop(k), dtype=np.float32)) for k in list(t)}
        g = lambda k: kv["stt.voxtral." + k]  # noqa: E731
        self.enc_heads, self.enc_layers = g("encoder.n_heads"), g("encoder.n_layers")
        self.S = g("projector.downsample_factor")
        self.lm = CausalLM(self.t, g("decoder.n_layers"), g("decoder.n_heads"), g("decoder.n_kv_heads"),
                           g("decoder.head_dim"), g("decoder.rms_norm_eps"), g("decoder.rope_theta"),
                           "dec.output.weight", qk_norm=False)

    def encode(self, mel):
        t = self.t
        x = F.gelu(F.conv1d(mel[None], t["enc.conv.0.weight"], t["enc.conv.0.bias"], padding=1))
        x = F.gelu(F.conv1d(x, t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=2, padding=1))[0].T
        x = x + t["enc.pos_emb.weight"]
        P, D = x.shape
        H = self.enc_heads
        for i in range(self.enc_layers):
            p = "enc.blocks.%d." % i
            h = F.layer_norm(x, (D,), t[p + "norm_attn.weight"], t[p + "norm_attn.bias"], 1e-5)
            q = F.linear(h, t[p + "attn.q.weight"], t[p + "attn.q.bias"]).view(P, H, -1).transpose(0, 1)
            k = F.linear(h, t[p + "attn.k.weight"]).view(P, H, -1).transpose(0, 1)
            v = F.linear(h, t[p + "attn.v.weight"], t[p + "attn.v.bias"]).view(P, H, -1).transpose(0, 1)
            a = attend(q, k, v, False).transpose(0, 1).reshape(P, D)
            x = x + F.linear(a, t[p + "attn.out.weight"], t[p + "attn.out.bias"])
            h = F.layer_norm(x, (D,), t[p + "norm_ffn.weight"], t[p + "norm_ffn.bias"], 1e-5)
            x = x + F.linear(F.gelu(F.linear(h, t[p + "ffn.fc1.weight"], t[p + "ffn.fc1.bias"])),
                             t[p + "ffn.fc2.weight"], t[p + "ffn.fc2.bias"])
        x = F.layer_norm(x, (D,), t["enc.ln_post.weight"], t["enc.ln_post.bias"], 1e-5)
        x = x.reshape(P // self.S, -1)
        return F.linear(F.gelu(F.linear(x, t["proj.linear_1.weight"])), t["proj.linear_2.weight"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--steps", type=int, default=64)
    ap.add_argument("--prompt", type=int, default=380)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    m = Model(a.model)
    mel = torch.randn(m.kv["stt.voxtral.encoder.num_mel_bins"], 2 * m.kv["stt.voxtral.encoder.max_source_positions"])
    emb = m.t["dec.token_embd.weight"]
    ids = torch.randint(0, emb.shape[0], (a.prompt,))
    time_stages(lambda: m.encode(mel), lambda audio: emb[ids], m.lm, emb, a.steps, a.repeat)

if __name__ == "__main__":
    main()
