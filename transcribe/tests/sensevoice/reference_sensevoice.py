"""PyTorch reference of the sensevoice encoder, checked against the dumps of runs.

    reference_sensevoice.py JOBS.json

JOBS is a list of {"model", "dumps", "lid", "textnorm", "tol"}: for each, the stacked features
the run dumped are encoded again in float64 from the model file, and every dumped stage (query
rows, prefixed input, positions, SANM blocks, norms, logits, log-probabilities) is compared.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from dumps import read_dump
from gguf_file import read_gguf

torch.set_grad_enabled(False)
DT = torch.float64


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-12)


class Sanm:
    """The SANM stack of a file: the first block changes the width, the rest are residual."""

    def __init__(self, kv, t, prefix):
        self.t = t
        self.blocks = kv[prefix + "n_blocks"]
        self.tp = kv[prefix + "tp_blocks"]
        self.d = kv[prefix + "d_model"]
        self.heads = kv[prefix + "n_heads"]
        self.k = kv[prefix + "kernel_size"]

    def attention(self, x, p):
        t = self.t
        qkv = x @ t[p + ".attn.qkv.weight"].T + t[p + ".attn.qkv.bias"]
        d = self.d
        q, k, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
        kern = t[p + ".attn.fsmn.weight"]  # (d, 1, k)
        pad = (self.k - 1) // 2
        mem = F.conv1d(v.T.unsqueeze(0), kern, padding=pad, groups=d)[0].T + v
        n, hd = x.shape[0], d // self.heads
        qh = q.view(n, self.heads, hd).transpose(0, 1)
        kh = k.view(n, self.heads, hd).transpose(0, 1)
        vh = v.view(n, self.heads, hd).transpose(0, 1)
        a = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), -1) @ vh
        a = a.transpose(0, 1).reshape(n, d)
        return a @ t[p + ".attn.out.weight"].T + t[p + ".attn.out.bias"] + mem

    def ffn(self, x, p):
        t = self.t
        h = torch.relu(x @ t[p + ".ffn.fc1.weight"].T + t[p + ".ffn.fc1.bias"])
        return h @ t[p + ".ffn.fc2.weight"].T + t[p + ".ffn.fc2.bias"]

    def block(self, x, p, residual):
        t = self.t
        a = self.attention(ln(x, t[p + ".norm_attn.weight"], t[p + ".norm_attn.bias"]), p)
        y = x + a if residual else a
        return y + self.ffn(ln(y, t[p + ".norm_ffn.weight"], t[p + ".norm_ffn.bias"]), p)

    def stack(self, x, stem, n, taps):
        for i in range(n):
            x = self.block(x, "%s.%d" % (stem, i), True)
            taps["%s.%d.out" % (stem, i)] = x
        return x

    def __call__(self, x):
        """x: (T, d_input), already scaled and with positions. Returns (output, named taps)."""
        taps = {}
        t = self.t
        x = self.block(x, "enc.encoders0.0", False)
        taps["enc.encoders0.0.out"] = x
        x = self.stack(x, "enc.encoders", self.blocks - 1, taps)
        x = ln(x, t["enc.after_norm.weight"], t["enc.after_norm.bias"])
        taps["enc.after_norm.out"] = x
        x = self.stack(x, "enc.tp_encoders", self.tp, taps)
        x = ln(x, t["enc.tp_norm.weight"], t["enc.tp_norm.bias"])
        taps["enc.tp_norm.out"] = x
        return x, taps


def sinusoid(rows, d):
    h = d // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(h, dtype=DT) / (h - 1))
    a = torch.arange(1, rows + 1, dtype=DT)[:, None] * inv[None, :]
    return torch.cat([torch.sin(a), torch.cos(a)], 1)


def load_model(path):
    kv, tensors = read_gguf(path)
    return kv, {k: torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in tensors.items()}


def check(name, got, want, tol, failures):
    got = np.asarray(got, dtype=np.float64).reshape(-1)
    want = want.reshape(-1).numpy()
    if got.shape != want.shape:
        failures.append("%s: %d values, expected %d" % (name, got.size, want.size))
        return
    err = float(np.max(np.abs(got - want))) if got.size else 0.0
    scale = max(1.0, float(np.max(np.abs(want)))) if want.size else 1.0
    print("  %-28s max|diff| %.3g (scale %.3g)" % (name, err, scale))
    if not err <= tol * scale:
        failures.append("%s: max|diff| %.3g > %.3g" % (name, err, tol * scale))


def run_job(job):
    kv, t = load_model(job["model"])
    d = job["dumps"]
    p = "stt.sensevoice.encoder."
    d_in, d_model = kv[p + "d_input"], kv[p + "d_model"]
    _, feats = read_dump(d, "frontend.fbank.lfr.cmvn.out")
    feats = torch.from_numpy(feats.astype(np.float64)).view(-1, d_in)
    emb = t["enc.embed.weight"]
    rows = [emb[job["lid"]], emb[1], emb[2], emb[job["textnorm"]]]
    x = torch.cat([torch.stack(rows), feats], 0)
    want = {"enc.input.with_prefix": x}
    x = x * math.sqrt(d_model) + sinusoid(x.shape[0], d_in)
    want["enc.embed.out"] = x
    enc = Sanm(kv, t, p)
    x, taps = enc(x)
    want.update(taps)
    logits = x @ t["ctc.head.weight"].T + t["ctc.head.bias"]
    want["ctc.logits.raw"] = logits
    want["ctc.log_probs"] = torch.log_softmax(logits, -1)
    failures = []
    print("%s:" % os.path.basename(d))
    seen = 0
    for name, value in want.items():
        if not os.path.exists(os.path.join(d, name + ".f32")):
            continue
        seen += 1
        _, got = read_dump(d, name)
        check(name, got, value, job["tol"], failures)
    if seen < 8:
        failures.append("only %d stages were dumped" % seen)
    return failures


def main():
    jobs = json.load(open(sys.argv[1]))
    failures = []
    for job in jobs:
        failures += ["%s: %s" % (os.path.basename(job["dumps"]), f) for f in run_job(job)]
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
