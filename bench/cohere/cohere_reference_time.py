"""Times a PyTorch cohere_asr network on a model file: the FastConformer encoder (parakeet's
peer blocks with full attention) over the log-mel frames of a given length, and the decoder: the cross K/V
projection, the ten-token prompt and greedy steps with a preallocated self-attention K/V cache
(batched matrix products over the heads), at a given thread count.

    cohere_reference_time.py MODEL.gguf --threads N --seconds S --steps K [--repeat 2]
Prints "encoder_ms <best>" and "decoder_ms_per_token <best>", and its configuration on a "# " line.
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
from parakeet_reference_time import conformer_block, positions, subsample  # noqa: E402
import peer_tuning  # noqa: E402


class Model:
    def __init__(self, path):
        self.kv, raw = read_gguf(path)
        self.w = {k: torch.from_numpy(np.asarray(v, dtype=np.float32)) for k, v in raw.items()}
        for k, v in list(self.w.items()):
            if v.dim() == 3 and v.shape[-1] == 1:
                self.w[k] = v[..., 0].contiguous()
        kv = self.kv
        self.d = kv["stt.cohere.encoder.d_model"]
        self.H = kv["stt.cohere.encoder.n_heads"]
        self.layers = kv["stt.cohere.encoder.n_layers"]
        self.K = kv["stt.cohere.encoder.conv_kernel"]
        self.Hd = kv["stt.cohere.decoder.hidden_size"]
        self.Nh = kv["stt.cohere.decoder.n_heads"]
        self.dec_layers = kv["stt.cohere.decoder.n_layers"]
        self.P = kv["stt.cohere.decoder.max_seq_len"]
        self.relu = kv["stt.cohere.decoder.activation"] == "relu"
        self.L = self.R = 0  # full attention: set per input length


def encoder(m, mel):
    """The FastConformer encoder with full attention (one query block over every frame)."""
    x = subsample(m, mel)
    m.L = m.R = x.shape[0] - 1
    pe = positions(m.d, m.L, m.R)
    for i in range(m.layers):
        x = conformer_block(m, i, x, pe, block=x.shape[0])
    return F.linear(x, m.w["enc_dec_proj.weight"], m.w["enc_dec_proj.bias"])


class Decoder:
    """Greedy decoding with the self-attention K/V written into preallocated tensors."""

    def __init__(self, m):
        self.m = m
        self.w = m.w
        self.hd = m.Hd // m.Nh

    def ln(self, x, n):
        return F.layer_norm(x, (self.m.Hd,), self.w[n + ".weight"], self.w[n + ".bias"], 1e-5)

    def lin(self, x, n):
        return F.linear(x, self.w[n + ".weight"], self.w[n + ".bias"])

    def heads(self, x):  # (n, Hd) -> (Nh, n, hd)
        return x.view(x.shape[0], self.m.Nh, self.hd).transpose(0, 1)

    def attend(self, q, k, v, causal):
        s = torch.bmm(q, k.transpose(1, 2)) * (1.0 / math.sqrt(self.hd))
        if causal:
            n = q.shape[1]
            s = s.masked_fill(torch.ones(n, n, dtype=torch.bool).triu(1), float("-inf"))
        return torch.bmm(torch.softmax(s, -1), v)

    def start(self, enc):
        m = self.m
        self.cross = [(self.heads(self.lin(enc, f"dec.blocks.{i}.cross_attn.k")),
                       self.heads(self.lin(enc, f"dec.blocks.{i}.cross_attn.v"))) for i in range(m.dec_layers)]
        self.k = torch.zeros(m.dec_layers, m.Nh, m.P, self.hd)
        self.v = torch.zeros_like(self.k)

    def forward(self, ids, n_past):
        m, w = self.m, self.w
        n = len(ids)
        x = w["dec.embed.token.weight"][ids] + w["dec.embed.pos_enc"][n_past:n_past + n]
        x = self.ln(x, "dec.embed.norm")
        for i in range(m.dec_layers):
            p = f"dec.blocks.{i}."
            h = self.ln(x, p + "norm_self")
            q = self.heads(self.lin(h, p + "self_attn.q"))
            self.k[i, :, n_past:n_past + n] = self.heads(self.lin(h, p + "self_attn.k"))
            self.v[i, :, n_past:n_past + n] = self.heads(self.lin(h, p + "self_attn.v"))
            K, V = self.k[i, :, :n_past + n], self.v[i, :, :n_past + n]
            a = self.attend(q, K, V, n > 1)
            x = x + self.lin(a.transpose(0, 1).reshape(n, m.Hd), p + "self_attn.out")
            q = self.heads(self.lin(self.ln(x, p + "norm_cross"), p + "cross_attn.q"))
            a = self.attend(q, *self.cross[i], False)
            x = x + self.lin(a.transpose(0, 1).reshape(n, m.Hd), p + "cross_attn.out")
            f = self.lin(self.ln(x, p + "norm_ff"), p + "ff.dense_in")
            x = x + self.lin(F.relu(f) if m.relu else F.silu(f), p + "ff.dense_out")
        x = self.ln(x[-1:], "dec.final_norm")
        return int(torch.argmax(F.linear(x, w["dec.embed.token.weight"], w["head.bias"])[0]))


def decode(m, enc, prompt, steps):
    d = Decoder(m)
    d.start(enc)
    tok = d.forward(prompt, 0)
    for s in range(steps - 1):
        tok = d.forward([tok], len(prompt) + s)
    return steps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--steps", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    peer_tuning.setup(a.threads)
    m = Model(a.model)
    n_mels = m.kv["stt.frontend.num_mels"]
    gen = torch.Generator().manual_seed(1)
    prompt = list(range(2, 12))
    warm = torch.randn(n_mels, 201, generator=gen)
    decode(m, encoder(m, warm), prompt, 4)
    mel = torch.randn(n_mels, a.seconds * 100 + 1, generator=gen)
    best_enc, enc = peer_tuning.best_ms(lambda: encoder(m, mel), repeat=a.repeat, warmup=0)
    best_dec, n = peer_tuning.best_ms(lambda: decode(m, enc, prompt, a.steps), repeat=a.repeat, warmup=0)
    best_dec /= n
    print(f"encoder_ms {best_enc:.3f}")
    print(f"decoder_ms_per_token {best_dec:.4f}")
    print(peer_tuning.configuration("float32 weights, one short warm-up, best of %d" % a.repeat), flush=True)


if __name__ == "__main__":
    main()
