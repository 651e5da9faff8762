"""Times a PyTorch canary model on a model file: the FastConformer encoder over the log-mel
frames of a given length (the parakeet peer's encoder) and greedy decoding with a K/V cache
(self-attention keys and values appended step by step, cross-attention keys and values
projected once), at a given thread count.

    canary_reference_time.py MODEL.gguf --threads N --seconds S --tokens K [--repeat 2]
Prints "encoder_ms <best>", "decoder_ms <best>" and "tokens <K>" lines.
"""
import argparse
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "testkit", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
sys.path.insert(0, os.path.join(HERE, ".."))
from gguf_file import read_gguf  # noqa: E402
import peer_tuning  # noqa: E402
from parakeet_reference_time import encoder  # noqa: E402



class Model:
    """The attributes the parakeet peer's encoder reads, plus the decoder's."""

    def __init__(self, path):
        self.kv, raw = read_gguf(path)
        self.w = {k: torch.from_numpy(np.asarray(v, dtype=np.float32)) for k, v in raw.items()}
        for k, v in list(self.w.items()):
            if v.dim() == 3 and v.shape[-1] == 1:
                self.w[k] = v[..., 0].contiguous()
        key = lambda n: self.kv["stt.canary." + n]  # noqa: E731
        self.d, self.H, self.layers = key("encoder.d_model"), key("encoder.n_heads"), key("encoder.n_layers")
        self.K, self.L, self.R = key("encoder.conv_kernel"), 10000, 10000
        self.dec_layers, self.dec_heads = key("decoder.n_layers"), key("decoder.n_heads")


def decode(m, enc, prompt, steps):
    w = m.w
    if "enc.proj.weight" in w:
        enc = F.linear(enc, w["enc.proj.weight"], w["enc.proj.bias"])
    D, H = enc.shape[1], m.dec_heads
    hd = D // H
    lin = lambda x, p: F.linear(x, w[p + ".weight"], w[p + ".bias"])  # noqa: E731
    ln = lambda x, p: F.layer_norm(x, (D,), w[p + ".weight"], w[p + ".bias"], 1e-5)  # noqa: E731
    cross = [(lin(enc, "dec.layer.%d.cross_attn.k" % l).view(-1, H, hd).transpose(0, 1),
              lin(enc, "dec.layer.%d.cross_attn.v" % l).view(-1, H, hd).transpose(0, 1)) for l in range(m.dec_layers)]
    cache = [[None, None] for _ in range(m.dec_layers)]

    def attend(q, k, v, causal):
        n = q.shape[0]
        q = q.view(n, H, hd).transpose(0, 1)
        s = q @ k.transpose(1, 2) / math.sqrt(hd)
        if causal and n > 1:
            s = s + torch.triu(torch.full((n, k.shape[1]), float("-inf")), k.shape[1] - n + 1)
        return (torch.softmax(s, -1) @ v).transpose(0, 1).reshape(n, D)

    def forward(ids, past):
        x = ln(w["dec.embed.token.weight"][ids] + w["dec.embed.pos_enc"][past:past + len(ids)], "dec.embed.norm")
        for l in range(m.dec_layers):
            p = "dec.layer.%d." % l
            h = ln(x, p + "norm1")
            k = lin(h, p + "self_attn.k").view(-1, H, hd).transpose(0, 1)
            v = lin(h, p + "self_attn.v").view(-1, H, hd).transpose(0, 1)
            c = cache[l]
            c[0] = k if c[0] is None else torch.cat([c[0], k], 1)
            c[1] = v if c[1] is None else torch.cat([c[1], v], 1)
            x = x + lin(attend(lin(h, p + "self_attn.q"), c[0], c[1], True), p + "self_attn.o")
            x = x + lin(attend(lin(ln(x, p + "norm2"), p + "cross_attn.q"), *cross[l], False), p + "cross_attn.o")
            x = x + lin(F.relu(lin(ln(x, p + "norm3"), p + "ffn.up")), p + "ffn.down")
        return F.linear(ln(x[-1:], "dec.norm"), w["dec.head.weight"], w["dec.head.bias"])

    tok = int(torch.argmax(forward(torch.tensor(prompt), 0)))
    for i in range(steps - 1):
        tok = int(torch.argmax(forward(torch.tensor([tok]), len(prompt) + i)))
    return tok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--tokens", type=int, default=512)
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    peer_tuning.setup(a.threads)
    m = Model(a.model)
    prompt = [4, 3, 15, 16, 16, 5, 8, 10, 12]
    gen = torch.Generator().manual_seed(1)
    decode(m, encoder(m, torch.randn(128, 501, generator=gen)), prompt, 4)  # warm-up
    mel = torch.randn(128, a.seconds * 100 + 1, generator=gen)
    best_enc, enc = peer_tuning.best_ms(lambda: encoder(m, mel), repeat=a.repeat, warmup=0)
    best_dec, _ = peer_tuning.best_ms(lambda: decode(m, enc, prompt, a.tokens), repeat=a.repeat, warmup=0)
    print("encoder_ms %.3f" % best_enc)
    print("decoder_ms %.3f" % best_dec)
    print("tokens %d" % a.tokens)
    print(peer_tuning.configuration("float32 weights, one short warm-up, best of %d" % a.repeat), flush=True)


if __name__ == "__main__":
    main()
