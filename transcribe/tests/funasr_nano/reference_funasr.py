"""PyTorch reference of the funasr_nano encoder, adaptor and decoder, checked against a run's dumps.

    reference_funasr.py JOBS.json

JOBS is a list of {"model", "dumps", "prompt", "offset", "n_audio", "tol", "out_tokens"}: the
encoder is recomputed from the dumped features, the adaptor from the dumped encoder output, the
decoder's prompt pass from the prompt ids and the first n_audio adaptor rows; then greedy
decoding continues in float64 and the tokens up to the first step whose top-two margin is too
small to decide are written to out_tokens for the test to compare with the run's text.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sensevoice"))
from dumps import read_dump  # noqa: E402
from gguf_file import read_gguf  # noqa: E402
from reference_sensevoice import Sanm, check, sinusoid  # noqa: E402

torch.set_grad_enabled(False)
DT = torch.float64


def adaptor(kv, t, x):
    p = "stt.funasr_nano.adaptor."
    heads, dh, eps = kv[p + "n_heads"], kv[p + "d_head"], kv[p + "layer_norm_eps"]
    taps = {}
    x = x @ t["adaptor.linear1.weight"].T + t["adaptor.linear1.bias"]
    taps["adaptor.linear1.out"] = x
    x = torch.relu(x) @ t["adaptor.linear2.weight"].T + t["adaptor.linear2.bias"]
    taps["adaptor.linear2.out"] = x
    n_t, h = x.shape
    for i in range(kv[p + "n_blocks"]):
        b = "adaptor.blocks.%d." % i
        n = F.layer_norm(x, (h,), t[b + "norm_attn.weight"], t[b + "norm_attn.bias"], eps=eps)
        q, k, v = [(n @ t[b + "attn.%s.weight" % s].T + t[b + "attn.%s.bias" % s]).view(n_t, heads, dh).transpose(0, 1)
                   for s in ("q", "k", "v")]
        a = (torch.softmax(q @ k.transpose(1, 2) / math.sqrt(dh), -1) @ v).transpose(0, 1).reshape(n_t, h)
        x = x + a @ t[b + "attn.out.weight"].T + t[b + "attn.out.bias"]
        n = F.layer_norm(x, (h,), t[b + "norm_ffn.weight"], t[b + "norm_ffn.bias"], eps=eps)
        x = x + torch.relu(n @ t[b + "ffn.fc1.weight"].T + t[b + "ffn.fc1.bias"]) @ t[b + "ffn.fc2.weight"].T \
            + t[b + "ffn.fc2.bias"]
        if i == 0:
            taps["adaptor.blocks.0.out"] = x
    taps["adaptor.out"] = x
    return x, taps


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope(x, theta):
    """x: (n, heads, d), NeoX halves, positions 0..n-1."""
    n, _, d = x.shape
    inv = theta ** (-torch.arange(0, d // 2, dtype=DT) * 2.0 / d)
    ang = torch.arange(n, dtype=DT)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :d // 2], x[..., d // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], -1)


def decoder(kv, t, x):
    """x: (n, hidden) input embeddings -> (logits of every row, taps)."""
    p = "stt.funasr_nano.decoder."
    layers, hq, hkv, dh = kv[p + "n_layers"], kv[p + "n_heads"], kv[p + "n_kv_heads"], kv[p + "head_dim"]
    eps, theta = kv[p + "rms_norm_eps"], kv[p + "rope_theta"]
    n = x.shape[0]
    mask = torch.triu(torch.full((n, n), float("-inf"), dtype=DT), 1)
    taps = {}
    for l in range(layers):
        b = "dec.layers.%d." % l
        h = rms(x, t[b + "norm_attn.weight"], eps)
        q = (h @ t[b + "attn.q.weight"].T).view(n, hq, dh)
        k = (h @ t[b + "attn.k.weight"].T).view(n, hkv, dh)
        v = (h @ t[b + "attn.v.weight"].T).view(n, hkv, dh)
        q = rope(rms(q, t[b + "attn.q_norm.weight"], eps), theta)
        k = rope(rms(k, t[b + "attn.k_norm.weight"], eps), theta)
        k = k.repeat_interleave(hq // hkv, 1)
        v = v.repeat_interleave(hq // hkv, 1)
        s = q.transpose(0, 1) @ k.transpose(0, 1).transpose(1, 2) / math.sqrt(dh) + mask
        a = (torch.softmax(s, -1) @ v.transpose(0, 1)).transpose(0, 1).reshape(n, hq * dh)
        x = x + a @ t[b + "attn.o.weight"].T
        h = rms(x, t[b + "norm_ffn.weight"], eps)
        x = x + (F.silu(h @ t[b + "ffn.gate.weight"].T) * (h @ t[b + "ffn.up.weight"].T)) @ t[b + "ffn.down.weight"].T
        if l == 0 or l == layers - 1:
            taps["dec.block.%d.out" % l] = x
    h = rms(x, t["dec.output_norm.weight"], eps)
    taps["dec.out_before_head"] = h[-1:]
    return h @ t["dec.token_embd.weight"].T, taps


def run_job(job):
    kv, raw = read_gguf(job["model"])
    t = {k: torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in raw.items()}
    d, tol = job["dumps"], job["tol"]
    failures = []
    print("%s:" % os.path.basename(d))

    def compare(name, value):
        if os.path.exists(os.path.join(d, name + ".f32")):
            check(name, read_dump(d, name)[1], value, tol, failures)
        else:
            failures.append("%s was not dumped" % name)

    p = "stt.funasr_nano.encoder."
    d_in, d_model = kv[p + "d_input"], kv[p + "d_model"]
    feats = torch.from_numpy(read_dump(d, "frontend.fbank.lfr.cmvn.out")[1].astype(np.float64)).view(-1, d_in)
    x = feats * math.sqrt(d_model) + sinusoid(feats.shape[0], d_in)
    compare("enc.embed.out", x)
    enc, taps = Sanm(kv, t, p)(x)
    for name, value in taps.items():
        if os.path.exists(os.path.join(d, name + ".f32")):
            compare(name, value)
    got_enc = torch.from_numpy(read_dump(d, "enc.tp_norm.out")[1].astype(np.float64)).view(-1, d_model)
    _, a_taps = adaptor(kv, t, got_enc)
    for name, value in a_taps.items():
        compare(name, value)

    prompt = [int(v) for v in open(job["prompt"]).read().split()]
    off, n_audio = job["offset"], job["n_audio"]
    hidden = kv["stt.funasr_nano.decoder.hidden_size"]
    audio = torch.from_numpy(read_dump(d, "adaptor.out")[1].astype(np.float64)).view(-1, hidden)[:n_audio]
    emb = t["dec.token_embd.weight"]
    x = torch.cat([emb[prompt[:off]], audio, emb[prompt[off + n_audio:]]], 0)
    compare("dec.inputs_embeds.with_audio", x)
    logits, d_taps = decoder(kv, t, x)
    for name, value in d_taps.items():
        compare(name, value)
    compare("dec.logits_raw.prefill", logits[-1])

    eos = kv["tokenizer.ggml.eos_token_id"]
    tokens = []
    ctx = x
    row = logits[-1]
    while len(tokens) < job["max_tokens"]:
        top = torch.topk(row, 2)
        if float(top.values[0] - top.values[1]) < 1e-3:
            print("  stopping the comparison at a near tie after %d tokens" % len(tokens))
            break
        tok = int(top.indices[0])
        tokens.append(tok)
        if tok == eos:
            break
        ctx = torch.cat([ctx, emb[tok][None]], 0)
        row = decoder(kv, t, ctx)[0][-1]
    print("  greedy: %d tokens %s" % (len(tokens), tokens[:16]))
    with open(job["out_tokens"], "w") as f:
        f.write(" ".join(str(v) for v in tokens))
    return failures


def main():
    failures = []
    for job in json.load(open(sys.argv[1])):
        failures += ["%s: %s" % (os.path.basename(job["dumps"]), f) for f in run_job(job)]
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
