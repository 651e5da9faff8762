"""Times the PyTorch peer of funasr_nano (float32): the encoder and adaptor on random stacked
features, and greedy decoding with a K/V cache after a prompt of the same length.

    funasr_nano_reference_time.py MODEL.gguf --threads N --rows R --prompt P --tokens K
Prints "encoder_ms <best>" and "token_ms <mean per generated token>", then a "# " line.
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "transcribe")
sys.path.insert(0, os.path.join(root, "testkit", "python"))
sys.path.insert(0, os.path.join(root, "tests", "sensevoice"))
sys.path.insert(0, os.path.join(root, "tests", "funasr_nano"))
from gguf_file import read_gguf  # noqa: E402
import reference_sensevoice as sv  # noqa: E402
import reference_funasr as ref  # noqa: E402

torch.set_grad_enabled(False)


class Decoder:
    def __init__(self, kv, t):
        p = "stt.funasr_nano.decoder."
        self.t, self.layers = t, kv[p + "n_layers"]
        self.hq, self.hkv, self.dh = kv[p + "n_heads"], kv[p + "n_kv_heads"], kv[p + "head_dim"]
        self.eps, self.theta = kv[p + "rms_norm_eps"], kv[p + "rope_theta"]
        self.k = [None] * self.layers
        self.v = [None] * self.layers
        self.inv = self.theta ** (-torch.arange(0, self.dh // 2, dtype=torch.float32) * 2.0 / self.dh)

    def rope(self, x, start):
        n = x.shape[0]
        ang = torch.arange(start, start + n, dtype=torch.float32)[:, None] * self.inv[None, :]
        cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
        a, b = x[..., :self.dh // 2], x[..., self.dh // 2:]
        return torch.cat([a * cos - b * sin, b * cos + a * sin], -1)

    def forward(self, x, start):
        t, n = self.t, x.shape[0]
        for l in range(self.layers):
            b = "dec.layers.%d." % l
            h = ref.rms(x, t[b + "norm_attn.weight"], self.eps)
            q = self.rope(ref.rms((h @ t[b + "attn.q.weight"].T).view(n, self.hq, self.dh), t[b + "attn.q_norm.weight"], self.eps), start)
            k = self.rope(ref.rms((h @ t[b + "attn.k.weight"].T).view(n, self.hkv, self.dh), t[b + "attn.k_norm.weight"], self.eps), start)
            v = (h @ t[b + "attn.v.weight"].T).view(n, self.hkv, self.dh)
            self.k[l] = k if self.k[l] is None else torch.cat([self.k[l], k], 0)
            self.v[l] = v if self.v[l] is None else torch.cat([self.v[l], v], 0)
            a = F.scaled_dot_product_attention(q.transpose(0, 1), self.k[l].transpose(0, 1), self.v[l].transpose(0, 1),
                                               is_causal=n > 1, enable_gqa=True)
            x = x + a.transpose(0, 1).reshape(n, -1) @ t[b + "attn.o.weight"].T
            h = ref.rms(x, t[b + "norm_ffn.weight"], self.eps)
            x = x + (F.silu(h @ t[b + "ffn.gate.weight"].T) * (h @ t[b + "ffn.up.weight"].T)) @ t[b + "ffn.down.weight"].T
        return ref.rms(x[-1:], t["dec.output_norm.weight"], self.eps) @ t["dec.token_embd.weight"].T


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rows", type=int, default=500)
    ap.add_argument("--prompt", type=int, default=120)
    ap.add_argument("--tokens", type=int, default=64)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    sv.DT = ref.DT = torch.float32
    kv, raw = read_gguf(args.model)
    t = {k: torch.from_numpy(np.asarray(v, dtype=np.float32)) for k, v in raw.items()}
    p = "stt.funasr_nano.encoder."
    d_in, d = kv[p + "d_input"], kv[p + "d_model"]
    enc = sv.Sanm(kv, t, p)
    feats = torch.randn(args.rows, d_in)
    pe = sv.sinusoid(args.rows, d_in).float()
    best = 1e30
    for i in range(3):
        t0 = time.perf_counter()
        x, _ = enc(feats * math.sqrt(d) + pe)
        ref.adaptor(kv, t, x)
        if i:
            best = min(best, (time.perf_counter() - t0) * 1000)
    print("encoder_ms %.3f" % best)
    dec = Decoder(kv, t)
    emb = t["dec.token_embd.weight"]
    logits = dec.forward(emb[torch.randint(0, 256, (args.prompt,))], 0)
    tok = int(torch.argmax(logits))
    pos = args.prompt
    t0 = time.perf_counter()
    for _ in range(args.tokens):
        tok = int(torch.argmax(dec.forward(emb[tok][None], pos)))
        pos += 1
    print("token_ms %.3f" % ((time.perf_counter() - t0) * 1000 / args.tokens))
    print("# torch %s, %d threads, float32 weights, MALLOC_MMAP_MAX_=%s" % (
        torch.__version__, torch.get_num_threads(), os.environ.get("MALLOC_MMAP_MAX_", "-")))


if __name__ == "__main__":
    main()
