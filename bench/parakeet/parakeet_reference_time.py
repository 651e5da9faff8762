"""Times a PyTorch FastConformer TDT model on a model file: the encoder over the log-mel frames
of a given length (local attention in query blocks, as the model's context asks) and the greedy
TDT loop over its output, at a given thread count.

    parakeet_reference_time.py MODEL.gguf --threads N --seconds S [--repeat 3]
Prints "# ..." configuration, then "encoder_ms <best>", "decoder_ms <best>" and "tokens <count>".
"""
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peer_timing as pt  # noqa: E402
from gguf_file import read_gguf  # noqa: E402


class Model:
    def __init__(self, path):
        self.kv, raw = read_gguf(path)
        self.w = {k: torch.from_numpy(np.asarray(v, dtype=np.float32)) for k, v in raw.items()}
        kv = self.kv
        self.d = kv["stt.parakeet.encoder.d_model"]
        self.H = kv["stt.parakeet.encoder.n_heads"]
        self.layers = kv["stt.parakeet.encoder.n_layers"]
        self.K = kv["stt.parakeet.encoder.conv_kernel"]
        self.L = kv.get("stt.parakeet.encoder.att_context_left", 256)
        self.R = kv.get("stt.parakeet.encoder.att_context_right", 256)
        if self.L < 0 and self.R < 0:
            self.L = self.R = 256
        for k, v in list(self.w.items()):
            if v.dim() == 3 and v.shape[-1] == 1:
                self.w[k] = v[..., 0].contiguous()
        self.V = kv["stt.parakeet.predictor.vocab"]
        self.durations = kv["stt.parakeet.tdt.durations"]
        self.max_symbols = kv.get("stt.parakeet.tdt.max_symbols", 10)


def positions(d, L, R):
    p = torch.arange(L, -R - 1, -1, dtype=torch.float32)
    inv = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-math.log(10000.0) / d))
    pe = torch.zeros(len(p), d)
    pe[:, 0::2] = torch.sin(p[:, None] * inv)
    pe[:, 1::2] = torch.cos(p[:, None] * inv)
    return pe


def attention(m, p, h, pe, block=128):
    w = m.w
    T, d, H = h.shape[0], m.d, m.H
    hd = d // H
    q = F.linear(h, w[p + "attn.linear_q.weight"], w[p + "attn.linear_q.bias"]).view(T, H, hd)
    k = F.linear(h, w[p + "attn.linear_k.weight"], w[p + "attn.linear_k.bias"]).view(T, H, hd)
    v = F.linear(h, w[p + "attn.linear_v.weight"], w[p + "attn.linear_v.bias"]).view(T, H, hd)
    pos = (pe @ w[p + "attn.linear_pos.weight"].T).view(-1, H, hd).permute(1, 2, 0)  # (H, hd, L+R+1)
    qu = (q + w[p + "attn.pos_bias_u"]).transpose(0, 1)
    qv = (q + w[p + "attn.pos_bias_v"]).transpose(0, 1)
    kt, vt = k.transpose(0, 1), v.transpose(0, 1)
    out = torch.empty(H, T, hd)
    for q0 in range(0, T, block):
        q1 = min(T, q0 + block)
        k0, k1 = max(0, q0 - m.L), min(T, q1 + m.R)
        ac = qu[:, q0:q1] @ kt[:, k0:k1].transpose(1, 2)
        bd_all = qv[:, q0:q1] @ pos  # (H, nq, L+R+1)
        i = torch.arange(q0, q1)[:, None]
        j = torch.arange(k0, k1)[None, :]
        rel = i - j
        idx = (m.L - rel).clamp(0, m.L + m.R)
        bd = torch.gather(bd_all, 2, idx.expand(H, -1, -1))
        s = (ac + bd) / math.sqrt(hd)
        s = s.masked_fill(((rel > m.L) | (rel < -m.R))[None], float("-inf"))
        out[:, q0:q1] = torch.softmax(s, -1) @ vt[:, k0:k1]
    return F.linear(out.transpose(0, 1).reshape(T, d), w[p + "attn.linear_out.weight"], w[p + "attn.linear_out.bias"])


def subsample(m, mel):
    """The convolution stack over log-mel frames (bands, frames): (frames / 8, d), before x-scaling."""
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
    return F.linear(x, w["enc.pre_encode.out.weight"], w["enc.pre_encode.out.bias"])


def conformer_block(m, i, x, pe, block=128):
    """Conformer block i over x (T, d) with the positional table pe of m.L + m.R + 1 rows."""
    w = m.w
    d, K = m.d, m.K
    p = f"enc.blocks.{i}."
    ln = lambda x, n: F.layer_norm(x, (d,), w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)
    lin = lambda x, n: F.linear(x, w[p + n + ".weight"], w[p + n + ".bias"])
    ff = lambda x, n: x + 0.5 * lin(F.silu(lin(ln(x, "norm_" + n), n + ".linear1")), n + ".linear2")
    x = ff(x, "ff1")
    x = x + attention(m, p, ln(x, "norm_attn"), pe, block)
    y = F.glu(lin(ln(x, "norm_conv"), "conv.pointwise1"), -1).T[None]
    y = F.conv1d(y, w[p + "conv.depthwise.weight"].view(d, 1, K), w[p + "conv.depthwise.bias"],
                 padding=(K - 1) // 2, groups=d)[0].T
    y = F.batch_norm(y, w[p + "conv.bn.running_mean"], w[p + "conv.bn.running_var"], w[p + "conv.bn.weight"],
                     w[p + "conv.bn.bias"], False, 0.0, 1e-5)
    x = x + lin(F.silu(y), "conv.pointwise2")
    x = ff(x, "ff2")
    return ln(x, "norm_out")


def encoder(m, mel):
    x = subsample(m, mel) * math.sqrt(m.d)
    pe = positions(m.d, m.L, m.R)
    for i in range(m.layers):
        x = conformer_block(m, i, x, pe)
    return x


def tdt(m, enc):
    w = m.w
    layers = m.kv["stt.parakeet.predictor.n_layers"]
    h = m.kv["stt.parakeet.predictor.hidden"]
    proj = F.linear(enc, w["joint.enc.weight"], w["joint.enc.bias"])
    T, V, D = enc.shape[0], m.V, len(m.durations)
    blank, ms = V - 1, m.max_symbols
    state = [(torch.zeros(h), torch.zeros(h)) for _ in range(layers)]
    t = iters = run = 0
    last, rerun, tokens = -1, True, 0
    g = cand = None
    while t < T and iters < 16 * T + 1024:
        if rerun:
            x = w["pred.embed.weight"][last] if last >= 0 else torch.zeros(h)
            cand = []
            for l, (hh, cc) in enumerate(state):
                gates = w[f"pred.lstm.{l}.Wx"] @ x + w[f"pred.lstm.{l}.Wh"] @ hh + w[f"pred.lstm.{l}.bias"]
                i_, f_, c_, o_ = gates.chunk(4)
                cc = torch.sigmoid(f_) * cc + torch.sigmoid(i_) * torch.tanh(c_)
                hh = torch.sigmoid(o_) * torch.tanh(cc)
                cand.append((hh, cc))
                x = hh
            g = x
        z = torch.relu(F.linear(g, w["joint.pred.weight"], w["joint.pred.bias"]) + proj[t])
        logits = F.linear(z, w["joint.out.weight"], w["joint.out.bias"])
        k = int(torch.argmax(logits[:V]))
        dur = m.durations[int(torch.argmax(logits[V:V + D]))]
        if k != blank:
            tokens += 1
            state, last = cand, k
        iters += 1
        rerun = k != blank
        t += dur
        if dur > 0:
            run = 0
            continue
        run += 1
        if ms >= 1 and run >= ms:
            t, run = t + 1, 0
        elif ms >= 1 and k == blank:
            iters += ms - run
            t, run = t + 1, 0
    return tokens


def main():
    a = pt.arguments(__doc__)
    m = Model(a.model)
    n_mels = m.kv["stt.frontend.num_mels"]
    gen = torch.Generator().manual_seed(1)
    warm = torch.randn(n_mels, 3001, generator=gen)
    tdt(m, encoder(m, warm))
    mel = torch.randn(n_mels, a.seconds * 100 + 1, generator=gen)
    best_enc = best_dec = float("inf")
    tokens = 0
    for _ in range(a.repeat):
        t0 = time.perf_counter()
        enc = encoder(m, mel)
        t1 = time.perf_counter()
        tokens = tdt(m, enc)
        t2 = time.perf_counter()
        best_enc, best_dec = min(best_enc, (t1 - t0) * 1000), min(best_dec, (t2 - t1) * 1000)
    print(f"encoder_ms {best_enc:.3f}\ndecoder_ms {best_dec:.3f}\ntokens {tokens}")


if __name__ == "__main__":
    main()
