"""Reference checks of parakeet runs.

    reference_parakeet.py cases.json dump_dir

Each case names a model file, a token list the library decoded, a dump-name prefix (the case
name) and a tolerance. The encoder is recomputed in PyTorch (float64) from the dumped log-mel
input: 8x convolutional subsampling, relative-position conformer blocks with the model's
attention context (full, local band or chunked), the convolution module with its batch norm
or layer norm, and the language-prompt head; every dumped stage is compared. The decoders are
replayed in numpy on the library's own decoder input ("dec.enc_out"): the TDT, RNN-T and CTC
greedy loops as the model description states them, token for token with frames, durations
and confidences. A buffered stream's windows are replayed by buffered_replay.py.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_file as gg
from buffered_replay import check_buffered
from dumps import read_dump

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)


def t64(a):
    return torch.tensor(np.asarray(a, dtype=np.float64))


class Model:
    def __init__(self, path):
        self.kv, raw = gg.read_gguf(path)
        self.w = {k: t64(v) for k, v in raw.items()}
        self.np = raw
        kv = self.kv
        self.d = kv["stt.parakeet.encoder.d_model"]
        self.heads = kv["stt.parakeet.encoder.n_heads"]
        self.layers = kv["stt.parakeet.encoder.n_layers"]
        self.kernel = kv["stt.parakeet.encoder.conv_kernel"]
        self.style = kv.get("stt.parakeet.encoder.att_context_style", "regular")
        self.left = kv.get("stt.parakeet.encoder.att_context_left", -1)
        self.right = kv.get("stt.parakeet.encoder.att_context_right", -1)
        if self.style == "regular" and self.left < 0 and self.right < 0 and \
                kv.get("stt.parakeet.encoder.length_masking", "none") == "none":
            self.left = self.right = 256
        self.layer_norm = kv.get("stt.parakeet.encoder.conv_norm_type", "batch_norm") == "layer_norm"
        self.xscaling = kv.get("stt.parakeet.encoder.xscaling", False)
        self.head = kv.get("stt.parakeet.head_kind", "tdt")


def subsample(m, mel):
    """mel (n_mels, N) -> (T, d)."""
    w = m.w
    x = t64(mel).T[None, None]  # (1, 1, N, F): time, then frequency
    causal = m.style == "chunked_limited"

    def conv(x, name, stride, groups=1):
        k = w[name + ".weight"]
        if k.shape[-1] == 3:
            if causal:
                x = F.pad(x, (2, 1, 2, 1))
                return F.conv2d(x, k, w[name + ".bias"], stride=stride, groups=groups)
            return F.conv2d(x, k, w[name + ".bias"], stride=stride, padding=1, groups=groups)
        return F.conv2d(x, k, w[name + ".bias"])

    C = w["enc.pre_encode.conv.0.bias"].shape[0]
    x = F.relu(conv(x, "enc.pre_encode.conv.0", 2))
    x = conv(x, "enc.pre_encode.conv.2", 2, groups=C)
    x = F.relu(conv(x, "enc.pre_encode.conv.3", 1))
    x = conv(x, "enc.pre_encode.conv.5", 2, groups=C)
    x = F.relu(conv(x, "enc.pre_encode.conv.6", 1))
    _, C, T, Fp = x.shape
    x = x[0].permute(1, 0, 2).reshape(T, C * Fp)
    return x @ w["enc.pre_encode.out.weight"].T + w["enc.pre_encode.out.bias"]


def attention_mask(m, T):
    """Additive (T, T) mask of the model's attention context."""
    L, R = m.left, m.right
    mask = torch.zeros(T, T)
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    if m.style == "chunked_limited":
        chunk = R + 1
        lc = max(L, 0) // chunk
        qb, kb = i // chunk, j // chunk
        allowed = (kb <= qb) & (kb >= qb - lc)
    elif L < 0 or R < 0:
        return mask
    else:
        allowed = (j >= i - L) & (j <= i + R)
    return mask.masked_fill(~allowed, float("-inf"))


def rel_positions(d, T):
    """Encodings of the relative positions i - j as a (T, T, d) table."""
    p = (torch.arange(T)[:, None] - torch.arange(T)[None, :]).to(torch.float64)
    inv = torch.exp(torch.arange(0, d, 2, dtype=torch.float64) * (-math.log(10000.0) / d))
    ang = p[..., None] * inv
    pe = torch.zeros(T, T, d)
    pe[..., 0::2] = torch.sin(ang)
    pe[..., 1::2] = torch.cos(ang)
    return pe


def block(m, i, x, pe, mask, stages):
    w = m.w
    p = f"enc.blocks.{i}."
    d, H = m.d, m.heads
    hd = d // H

    def lin(x, n):
        W = w[p + n + ".weight"]
        return x @ W.reshape(W.shape[0], -1).T + w[p + n + ".bias"]

    def ln(x, n):
        return F.layer_norm(x, (d,), w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)

    def ff(x, n):
        return x + 0.5 * lin(F.silu(lin(ln(x, "norm_" + n), n + ".linear1")), n + ".linear2")

    T = x.shape[0]
    x = ff(x, "ff1")
    stages.append(x)
    h = ln(x, "norm_attn")
    q = lin(h, "attn.linear_q").reshape(T, H, hd)
    k = lin(h, "attn.linear_k").reshape(T, H, hd)
    v = lin(h, "attn.linear_v").reshape(T, H, hd)
    pos = (pe @ w[p + "attn.linear_pos.weight"].T).reshape(T, T, H, hd)
    ac = torch.einsum("ihd,jhd->hij", q + w[p + "attn.pos_bias_u"], k)
    bd = torch.einsum("ihd,ijhd->hij", q + w[p + "attn.pos_bias_v"], pos)
    probs = torch.softmax((ac + bd) / math.sqrt(hd) + mask, -1)
    att = torch.einsum("hij,jhd->ihd", probs, v).reshape(T, d)
    x = x + lin(att, "attn.linear_out")
    stages.append(x)

    y = lin(ln(x, "norm_conv"), "conv.pointwise1")
    y = (y[:, :d] * torch.sigmoid(y[:, d:])).T[None]  # (1, d, T)
    K = m.kernel
    # Depthwise convolution as a sum of shifted copies (float64 grouped conv1d is very slow).
    yp = F.pad(y[0], ((K - 1) // 2, (K - 1) // 2))
    dw = w[p + "conv.depthwise.weight"][:, 0, :]
    y = (sum(dw[:, j:j + 1] * yp[:, j:j + T] for j in range(K)) + w[p + "conv.depthwise.bias"][:, None]).T
    if m.layer_norm:
        y = F.layer_norm(y, (d,), w[p + "conv.bn.weight"], w[p + "conv.bn.bias"], 1e-5)
    else:
        y = (y - w[p + "conv.bn.running_mean"]) / torch.sqrt(w[p + "conv.bn.running_var"] + 1e-5) \
            * w[p + "conv.bn.weight"] + w[p + "conv.bn.bias"]
    x = x + lin(F.silu(y), "conv.pointwise2")
    stages.append(x)
    x = ff(x, "ff2")
    stages.append(x)
    x = ln(x, "norm_out")
    stages.append(x)
    return x


def encoder(m, mel, prompt_id):
    x = subsample(m, mel)
    out = {"enc.pre_encode.out": x.clone()}
    if m.xscaling:
        x = x * math.sqrt(m.d)
    T = x.shape[0]
    pe = rel_positions(m.d, T)
    mask = attention_mask(m, T)
    for i in range(m.layers):
        stages = []
        x = block(m, i, x, pe, mask, stages)
        if i == 0:
            for name, s in zip(("ff1", "attn", "conv", "ff2", "out"), stages):
                out[f"enc.block.0.{name}"] = s
        if i >= 1 and (i == m.layers // 2 or i == m.layers - 1):
            out[f"enc.block.{i}.out"] = x
    out["enc.final"] = x
    if prompt_id >= 0:
        P = m.kv["stt.parakeet.prompt.num_prompts"]
        one = torch.zeros(T, P)
        one[:, prompt_id] = 1.0
        y = torch.cat([x, one], 1) @ m.w["prompt.mlp.0.weight"].T + m.w["prompt.mlp.0.bias"]
        out["enc.prompted"] = F.relu(y) @ m.w["prompt.mlp.2.weight"].T + m.w["prompt.mlp.2.bias"]
    return out


# Decoders -----------------------------------------------------------------------------------

def confidence(logits):
    l = logits.astype(np.float32)
    e = np.exp(l - l.max())
    p = e / e.sum()
    if len(l) <= 1:
        return 1.0
    h = -np.sum(p.astype(np.float64) * np.log(p.astype(np.float64) + 1e-10))
    return 1.0 - h / math.log(len(l))


class Transducer:
    def __init__(self, m):
        n = m.np
        self.V = m.kv["stt.parakeet.predictor.vocab"]
        self.layers = m.kv["stt.parakeet.predictor.n_layers"]
        self.h = m.kv["stt.parakeet.predictor.hidden"]
        self.embed = n["pred.embed.weight"]
        self.lstm = [(n[f"pred.lstm.{l}.Wx"], n[f"pred.lstm.{l}.Wh"], n[f"pred.lstm.{l}.bias"])
                     for l in range(self.layers)]
        self.enc_w, self.enc_b = n["joint.enc.weight"], n["joint.enc.bias"]
        self.pred_w, self.pred_b = n["joint.pred.weight"], n["joint.pred.bias"]
        self.out_w, self.out_b = n["joint.out.weight"], n["joint.out.bias"]
        self.act = m.kv["stt.parakeet.joint.activation"]
        self.durations = m.kv.get("stt.parakeet.tdt.durations", [])
        self.max_symbols = m.kv.get("stt.parakeet.tdt.max_symbols", 10) if m.head == "tdt" else 10

    def predict(self, token, state):
        x = self.embed[token] if token >= 0 else np.zeros(self.h, np.float32)
        hs, cs = [], []
        for (wx, wh, b), h, c in zip(self.lstm, state[0], state[1]):
            g = wx @ x + wh @ h + b
            H = self.h
            sig = lambda z: 1.0 / (1.0 + np.exp(-z))
            i, f, gg_, o = sig(g[:H]), sig(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sig(g[3 * H:])
            c = f * c + i * gg_
            h = o * np.tanh(c)
            hs.append(h)
            cs.append(c)
            x = h
        return x, (hs, cs)

    def joint(self, f, g):
        z = self.pred_w @ g + self.pred_b + f
        z = np.maximum(z, 0) if self.act == "relu" else (1 / (1 + np.exp(-z)) if self.act == "sigmoid" else np.tanh(z))
        return self.out_w @ z + self.out_b

    def zero(self):
        return ([np.zeros(self.h, np.float32)] * self.layers, [np.zeros(self.h, np.float32)] * self.layers)

    def tdt(self, enc):
        proj = enc @ self.enc_w.T + self.enc_b
        T, V, D = len(enc), self.V, len(self.durations)
        blank, ms = V - 1, self.max_symbols
        max_iters = 16 * T + 1024
        state = self.zero()
        t = iters = run = 0
        last, rerun, out = -1, True, []
        g = cand = None
        while t < T and iters < max_iters:
            if rerun:
                g, cand = self.predict(last, state)
            logits = self.joint(proj[t], g)
            k = int(np.argmax(logits[:V]))
            dur = self.durations[int(np.argmax(logits[V:V + D]))]
            if k != blank:
                out.append((k, t, dur, confidence(logits[:V])))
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
            elif ms >= 1 and k == blank and iters + (ms - run) < max_iters:
                iters += ms - run
                t, run = t + 1, 0
        return out

    def rnnt(self, enc):
        proj = enc @ self.enc_w.T + self.enc_b
        T, V = len(enc), self.V
        blank, ms = V - 1, self.max_symbols
        state = self.zero()
        t = run = 0
        last, rerun, out = -1, True, []
        g = cand = None
        iters = 0
        while t < T and iters < 16 * T + 1024:
            if rerun:
                g, cand = self.predict(last, state)
            logits = self.joint(proj[t], g)
            k = int(np.argmax(logits[:V]))
            iters += 1
            if k == blank:
                t, run, rerun = t + 1, 0, False
                continue
            out.append((k, t, 1, confidence(logits[:V])))
            state, last, rerun = cand, k, True
            run += 1
            if run >= ms:
                t, run = t + 1, 0
        return out


def ctc(m, enc):
    logits = enc @ m.np["head.ctc.weight"][:, :, 0].T + m.np["head.ctc.bias"]
    logits = logits - logits.max(1, keepdims=True)
    logp = logits - np.log(np.exp(logits).sum(1, keepdims=True))
    blank = logits.shape[1] - 1
    out, prev = [], -1
    for t, row in enumerate(logp):
        c = int(np.argmax(row))
        if c != prev and c != blank:
            out.append((c, t, 1, float(np.exp(row[c]))))
        prev = c
    return out


def read_tokens(path):
    rows = []
    with open(path) as f:
        for line in f:
            a = line.split()
            if a:
                rows.append((int(a[0]), int(a[1]), int(a[2]), float(a[3])))
    return rows


def check_case(case, dump_dir):
    name = case["name"]
    m = Model(case["model"])
    if case.get("kind") == "buffered":
        return check_buffered(case, dump_dir, Transducer(m), read_tokens(case["tokens"]))
    ok = True
    _, mel = read_dump(dump_dir, name + ".enc.mel.in")
    n_mels = m.kv["stt.frontend.num_mels"]
    mel = mel.reshape(n_mels, -1)
    ref = encoder(m, mel, case["prompt_id"])
    for stage, want in ref.items():
        path = os.path.join(dump_dir, name + "." + stage + ".f32")
        if not os.path.exists(path):
            if stage == "enc.final" and case["prompt_id"] >= 0:
                continue
            print(f"{name}: no dump of {stage}")
            ok = False
            continue
        _, got = read_dump(dump_dir, name + "." + stage)
        want = want.numpy()
        got = got.reshape(want.shape)
        err = float(np.max(np.abs(got - want)))
        scale = max(1.0, float(np.max(np.abs(want))))
        if not err <= case["tolerance"] * scale:
            print(f"{name}: {stage} differs by {err:.3g} (scale {scale:.3g})")
            ok = False

    enc_name = name + (".dec.enc_out_prompted" if case["prompt_id"] >= 0 else ".dec.enc_out")
    _, enc = read_dump(dump_dir, enc_name)
    enc = enc.reshape(-1, m.d).astype(np.float32)
    if m.head == "ctc":
        want = ctc(m, enc)
    elif m.head == "rnnt":
        want = Transducer(m).rnnt(enc)
    else:
        want = Transducer(m).tdt(enc)
    got = read_tokens(case["tokens"])
    if len(want) != len(got) or any(a[:3] != b[:3] or abs(a[3] - b[3]) > 1e-4 for a, b in zip(want, got)):
        print(f"{name}: decoded tokens differ\n  want {want}\n  got  {got}")
        ok = False
    else:
        print(f"{name}: {len(got)} tokens match")
    return ok


def main():
    cases = json.load(open(sys.argv[1]))
    results = [check_case(c, sys.argv[2]) for c in cases]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
