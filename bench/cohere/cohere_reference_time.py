"""Times a PyTorch cohere_asr network on a model file: the FastConformer encoder (full
attention) over the log-mel frames of a given length, and the decoder: the cross K/V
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
sys.path.insert(0, os.path.join(HERE, ".."))
from gguf_file import read_gguf  # noqa: E402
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


def rel_table(d, T):
    p = torch.arange(T - 1, -T, -1, dtype=torch.float32)
    inv = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-math.log(10000.0) / d))
    pe = torch.zeros(len(p), d)
    pe[:, 0::2] = torch.sin(p[:, None] * inv)
    pe[:, 1::2] = torch.cos(p[:, None] * inv)
    return pe


def attention(m, p, h, pe):
    w = m.w
    T, d, H = h.shape[0], m.d, m.H
    hd = d // H
    q = F.linear(h, w[p + "attn.linear_q.weight"], w[p + "attn.linear_q.bias"]).view(T, H, hd)
    k = F.linear(h, w[p + "attn.linear_k.weight"], w[p + "attn.linear_k.bias"]).view(T, H, hd).transpose(0, 1)
    v = F.linear(h, w[p + "attn.linear_v.weight"], w[p + "attn.linear_v.bias"]).view(T, H, hd).transpose(0, 1)
    pos = (pe @ w[p + "attn.linear_pos.weight"].T).view(-1, H, hd).permute(1, 2, 0)  # (H, hd, 2T-1)
    qu = (q + w[p + "attn.pos_bias_u"]).transpose(0, 1)
    qv = (q + w[p + "attn.pos_bias_v"]).transpose(0, 1)
    ac = qu @ k.transpose(1, 2)
    bd_all = qv @ pos  # (H, T, 2T-1); column c is relative position T-1-c
    idx = (T - 1 - (torch.arange(T)[:, None] - torch.arange(T)[None, :]))
    bd = torch.gather(bd_all, 2, idx.expand(H, -1, -1))
    out = torch.softmax((ac + bd) / math.sqrt(hd), -1) @ v
    return F.linear(out.transpose(0, 1).reshape(T, d), w[p + "attn.linear_out.weight"], w[p + "attn.linear_out.bias"])


def encoder(m, mel):
    w = m.w
    x = mel.T[None, None]
    C = w["enc.pre_encode.conv.0.bias"].shape[0]
    x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.0.weight"], w["enc.pre_encode.conv.0.bias"], 2, 1))
    x = F.conv2d(x, w["enc.pre_encode.conv.2.weight"], w["enc.pre_encode.conv.2.bias"], 2, 1, groups=C)
    x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.3.weight"], w["enc.pre_encode.conv.3.bias"]))
    x = F.conv2d(x, w["enc.pre_encode.conv.5.weight"], w["enc.pre_encode.conv.5.bias"], 2, 1, groups=C)
    x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.6.weight"], w["enc.pre_encode.conv.6.bias"]))
    _, C, T, Fp = x.shape
    x = x[0].permute(1, 0, 2).reshape(T, C * Fp)
    x = F.linear(x, w["enc.pre_encode.out.weight"], w["enc.pre_encode.out.bias"])
    pe = rel_table(m.d, T)
    d, K = m.d, m.K
    for i in range(m.layers):
        p = f"enc.blocks.{i}."
        ln = lambda x, n: F.layer_norm(x, (d,), w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)  # noqa: E731
        lin = lambda x, n: F.linear(x, w[p + n + ".weight"], w[p + n + ".bias"])  # noqa: E731
        ff = lambda x, n: x + 0.5 * lin(F.silu(lin(ln(x, "norm_" + n), n + ".linear1")), n + ".linear2")  # noqa: E731
        x = ff(x, "ff1")
        x = x + attention(m, p, ln(x, "norm_attn"), pe)
        y = F.glu(lin(ln(x, "norm_conv"), "conv.pointwise1"), -1).T[None]
        y = F.conv1d(y, w[p + "conv.depthwise.weight"].view(d, 1, K), w[p + "conv.depthwise.bias"],
                     padding=(K - 1) // 2, groups=d)[0].T
        y = F.batch_norm(y, w[p + "conv.bn.running_mean"], w[p + "conv.bn.running_var"], w[p + "conv.bn.weight"],
                         w[p + "conv.bn.bias"], False, 0.0, 1e-5)
        x = x + lin(F.silu(y), "conv.pointwise2")
        x = ff(x, "ff2")
        x = ln(x, "norm_out")
    return F.linear(x, w["enc_dec_proj.weight"], w["enc_dec_proj.bias"])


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
