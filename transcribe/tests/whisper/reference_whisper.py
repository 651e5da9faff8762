"""PyTorch reference of the whisper encoder and decoder, checked against a run's dumps.

Reads the model file, the dumps of one run (encoder stages, the decoder's prompt pass) and the
tokens the run generated greedily; recomputes each stage from the previous dumped stage and
compares, then decodes greedily and compares tokens up to the first step whose top-two margin
is too small to decide.
"""
import argparse
import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

from dumps import read_dump
from gguf_file import read_gguf

torch.set_grad_enabled(False)
DT = torch.float64


class Model:
    def __init__(self, path):
        kv, tensors = read_gguf(path)
        self.kv = kv
        self.t = {k: torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in tensors.items()}
        self.enc_layers = kv["stt.whisper.encoder.n_layers"]
        self.dec_layers = kv["stt.whisper.decoder.n_layers"]
        self.heads = kv["stt.whisper.decoder.n_heads"]
        self.suppress = kv.get("stt.whisper.suppress_tokens", [])
        self.begin_suppress = kv.get("stt.whisper.begin_suppress_tokens", [])

    def w(self, name):
        return self.t[name]


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def attention(x, src, m, p, heads, causal):
    q = x @ m.w(p + "q.weight").T + m.w(p + "q.bias")
    k = src @ m.w(p + "k.weight").T
    v = src @ m.w(p + "v.weight").T + m.w(p + "v.bias")
    n, d = q.shape
    hd = d // heads
    q = q.view(n, heads, hd).transpose(0, 1)
    k = k.view(-1, heads, hd).transpose(0, 1)
    v = v.view(-1, heads, hd).transpose(0, 1)
    s = (q @ k.transpose(1, 2)) / math.sqrt(hd)
    if causal:
        s = s + torch.triu(torch.full((n, n), float("-inf"), dtype=DT), 1)
    o = torch.softmax(s, -1) @ v
    o = o.transpose(0, 1).reshape(n, d)
    return o @ m.w(p + "out.weight").T + m.w(p + "out.bias")


def ffn(x, m, p):
    h = ln(x, m.w(p + "norm_ffn.weight"), m.w(p + "norm_ffn.bias"))
    h = F.gelu(h @ m.w(p + "ffn.fc1.weight").T + m.w(p + "ffn.fc1.bias"))
    return x + h @ m.w(p + "ffn.fc2.weight").T + m.w(p + "ffn.fc2.bias")


def encoder_stages(m, mel):
    """mel: (frames, n_mels). Returns named stages as (time, channels)."""
    x = mel.T.unsqueeze(0)
    c1 = F.gelu(F.conv1d(x, m.w("enc.conv.0.weight"), m.w("enc.conv.0.bias"), padding=1))
    c2 = F.gelu(F.conv1d(c1, m.w("enc.conv.1.weight"), m.w("enc.conv.1.bias"), stride=2, padding=1))
    out = {"enc.conv1.out": c1[0].T, "enc.conv2.out": c2[0].T}
    h = c2[0].T
    h = h + m.w("enc.pos_emb.weight")[: h.shape[0]]
    out["enc.embed.out"] = h
    for i in range(m.enc_layers):
        p = "enc.blocks.%d." % i
        a = ln(h, m.w(p + "norm_attn.weight"), m.w(p + "norm_attn.bias"))
        h = h + attention(a, a, m, p + "attn.", m.kv["stt.whisper.encoder.n_heads"], False)
        h = ffn(h, m, p)
        out["enc.block.%d.out" % i] = h
    out["enc.final"] = ln(h, m.w("enc.final_norm.weight"), m.w("enc.final_norm.bias"))
    return out


def decoder_logits(m, tokens, enc, last_only=False):
    x = m.w("dec.token_embd.weight")[tokens] + m.w("dec.pos_emb.weight")[: len(tokens)]
    for i in range(m.dec_layers):
        p = "dec.blocks.%d." % i
        a = ln(x, m.w(p + "norm_self.weight"), m.w(p + "norm_self.bias"))
        x = x + attention(a, a, m, p + "self_attn.", m.heads, True)
        a = ln(x, m.w(p + "norm_cross.weight"), m.w(p + "norm_cross.bias"))
        x = x + attention(a, enc, m, p + "cross_attn.", m.heads, False)
        x = ffn(x, m, p)
    x = ln(x, m.w("dec.final_norm.weight"), m.w("dec.final_norm.bias"))
    if last_only:
        x = x[-1:]
    return x @ m.w("dec.token_embd.weight").T


def compare(name, ours, theirs, tol):
    """True when the largest difference, relative to the stage's scale, is within tol; also
    returns the largest absolute difference."""
    theirs = theirs.reshape(ours.shape)
    scale = max(1.0, float(ours.abs().max()))
    abs_err = float((ours - theirs).abs().max())
    err = abs_err / scale
    status = "ok" if err <= tol else "FAIL"
    print("%-22s max rel err %.3g (tol %.3g) %s" % (name, err, tol, status))
    return err <= tol, abs_err


def dumped(directory, name):
    meta, data = read_dump(directory, name)
    return torch.from_numpy(data.astype(np.float64)).reshape(meta["shape"]) if "shape" in meta else torch.from_numpy(data.astype(np.float64))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--dumps", required=True)
    ap.add_argument("--tokens", required=True)
    ap.add_argument("--prompt", required=True)
    ap.add_argument("--tol", type=float, default=2e-3)
    ap.add_argument("--steps", type=int, default=64)
    args = ap.parse_args()
    m = Model(args.model)
    ok = True

    mel = dumped(args.dumps, "enc.mel.in")
    stages = encoder_stages(m, mel)
    # Each stage from the reference's own previous stages; the final output also from the
    # dumped last block, so that an error is pinned to the stage that makes it.
    names = ["enc.conv1.out", "enc.conv2.out", "enc.embed.out"]
    names += ["enc.block.%d.out" % i for i in range(m.enc_layers)] + ["enc.final"]
    for name in names:
        ok &= compare(name, stages[name], dumped(args.dumps, name), args.tol)[0]

    enc = dumped(args.dumps, "enc.final")
    prompt = [int(x) for x in args.prompt.split(",")]
    logits = decoder_logits(m, prompt, enc)
    same_logits, logit_err = compare("dec.logits_raw", logits, dumped(args.dumps, "dec.logits_raw"), args.tol)
    ok &= same_logits

    ours = [int(x) for x in open(args.tokens).read().split()]
    eot = m.kv.get("tokenizer.ggml.eos_token_id", 50257)
    seq = list(prompt)
    expected = []
    # A step is decidable when the top two differ by well over the logit error seen above.
    margin_floor = max(1e-4, 10 * logit_err)
    for step in range(args.steps):
        row = decoder_logits(m, seq, enc, last_only=True)[-1].clone()
        for t in m.suppress:
            if 0 <= t < row.numel():
                row[t] = float("-inf")
        if step == 0:
            for t in m.begin_suppress:
                if 0 <= t < row.numel():
                    row[t] = float("-inf")
        top2 = torch.topk(row, 2).values
        if float(top2[0] - top2[1]) < margin_floor:
            print("greedy: step %d has a top-two margin too small to compare; stopping there" % step)
            break
        tok = int(torch.argmax(row))
        if tok == eot:
            break
        expected.append(tok)
        seq.append(tok)
    n = len(expected)
    same = ours[:n] == expected
    print("greedy: %d tokens compared, %s" % (n, "equal" if same else "DIFFERENT"))
    if not same:
        print("ours     ", ours[:n])
        print("reference", expected)
    ok &= same
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
