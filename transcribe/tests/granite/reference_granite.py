"""PyTorch reference of granite_speech, written from the model description: the granite
conformer with a captured hidden layer and the intermediate CTC, the windowed Q-Former, and
the Granite language model with its embedding, attention, residual and logits multipliers.
The library's stacked mel input (dumped) feeds the reference; each stage the library dumped
is compared, then the first greedy tokens are checked against the library's transcript.

    reference_granite.py jobs.txt     (lines: model dump_folder tolerance)
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

import dumps
import gguf_file as gg
import granite_reference as gr
from make_tiny_pieces import piece_bytes

torch.set_grad_enabled(False)
N_GREEDY = 16


def encoder(x, kv, W, stages):
    e = "stt.granite.encoder."
    L = kv[e + "n_layers"]
    cfg = dict(heads=kv[e + "n_heads"], hd=kv[e + "head_dim"], C=kv[e + "context_size"], P=kv[e + "max_pos_emb"])
    cat = kv.get(e + "cat_hidden_layers", [])
    x = x @ W["enc.input_linear.weight"].T + W["enc.input_linear.bias"]
    stages["enc.input_linear.out"] = x
    caps = []
    for i in range(L):
        x = gr.block(x, W, "enc.blocks.%d." % i, gr.NAMES_SPEECH, cfg, False, stages, None)
        if i + 1 in cat:
            caps.append(x)
        if i in (0, L // 2, L - 1):
            stages["enc.block.%d.out" % i] = x
        if i + 1 == L // 2:
            p = torch.softmax(x @ W["enc.ctc_proj.weight"].T + W["enc.ctc_proj.bias"], -1)
            x = x + p @ W["enc.ctc_bypass.weight"].T + W["enc.ctc_bypass.bias"]
    out = torch.cat(caps + [x], dim=-1)
    stages["enc.out"] = out
    return out


def mha(q, k, v, heads):
    # q (N, Lq, Q), k/v (N, Lk, Q)
    N, Lq, Q = q.shape
    hd = Q // heads
    split = lambda t: t.reshape(t.shape[0], t.shape[1], heads, hd).transpose(1, 2)
    a = torch.softmax(split(q) @ split(k).transpose(-1, -2) / math.sqrt(hd), -1) @ split(v)
    return a.transpose(1, 2).reshape(N, Lq, Q)


def projector(enc, kv, W, stages):
    p = "stt.granite.projector."
    Wn, ds = kv["stt.granite.window_size"], kv["stt.granite.downsample_rate"]
    eps, heads = kv[p + "layer_norm_eps"], kv[p + "n_heads"]
    T = enc.shape[0]
    NW = (T + Wn - 1) // Wn
    enc = F.pad(enc, (0, 0, 0, NW * Wn - T)).reshape(NW, Wn, -1)
    NQ = Wn // ds
    lin = lambda x, n: x @ W[n + ".weight"].T + W[n + ".bias"]
    ln = lambda x, n: F.layer_norm(x, (x.shape[-1],), W[n + ".weight"], W[n + ".bias"], eps)
    q = ln(W["proj.query"].reshape(3, -1), "proj.qformer.final_norm")
    x = q.repeat(NQ // 3, 1)[None].repeat(NW, 1, 1)
    for i in range(kv[p + "n_layers"]):
        b = "proj.qformer.blocks.%d." % i
        sa = mha(lin(x, b + "self_attn.q"), lin(x, b + "self_attn.k"), lin(x, b + "self_attn.v"), heads)
        x = ln(lin(sa, b + "self_attn.out") + x, b + "norm_self_attn")
        ca = mha(lin(x, b + "cross_attn.q"), lin(enc, b + "cross_attn.k"), lin(enc, b + "cross_attn.v"), heads)
        x = ln(lin(ca, b + "cross_attn.out") + x, b + "norm_cross_attn")
        f = lin(F.gelu(lin(x, b + "ffn.up")), b + "ffn.down")
        x = ln(f + x, b + "norm_ffn")
    stages["proj.qformer.out"] = x
    out = lin(x.reshape(NW * NQ, -1), "proj.linear")
    stages["proj.out"] = out
    return out


def rope(x, pos, theta):
    d = x.shape[-1]
    inv = theta ** (-torch.arange(0, d // 2, dtype=torch.float64) * 2 / d)
    ang = pos[:, None].double() * inv[None]
    cos, sin = ang.cos()[:, None], ang.sin()[:, None]
    a, b = x[..., :d // 2], x[..., d // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], -1)


def language_model(x, kv, W, stages=None):
    d = "stt.granite.decoder."
    nh, nkv, hd = kv[d + "n_heads"], kv[d + "n_kv_heads"], kv[d + "head_dim"]
    eps, r = kv[d + "rms_norm_eps"], kv[d + "residual_multiplier"]
    rms = lambda t, w: t * torch.rsqrt((t * t).mean(-1, keepdim=True) + eps) * w
    T = x.shape[0]
    pos = torch.arange(T)
    mask = torch.full((T, T), float("-inf")).triu(1)
    L = kv[d + "n_layers"]
    x = x * kv[d + "embedding_multiplier"]
    for l in range(L):
        b = "dec.blocks.%d." % l
        h = rms(x, W[b + "norm_attn.weight"])
        q = rope((h @ W[b + "attn.q.weight"].T).reshape(T, nh, hd), pos, kv[d + "rope_theta"])
        k = rope((h @ W[b + "attn.k.weight"].T).reshape(T, nkv, hd), pos, kv[d + "rope_theta"])
        v = (h @ W[b + "attn.v.weight"].T).reshape(T, nkv, hd)
        k, v = (t.repeat_interleave(nh // nkv, dim=1) for t in (k, v))
        s = torch.einsum("qhd,khd->hqk", q, k) * kv[d + "attention_multiplier"] + mask
        a = torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), v).reshape(T, nh * hd)
        x = x + r * (a @ W[b + "attn.o.weight"].T)
        h2 = rms(x, W[b + "norm_ffn.weight"])
        f = F.silu(h2 @ W[b + "ffn.gate.weight"].T) * (h2 @ W[b + "ffn.up.weight"].T)
        x = x + r * (f @ W[b + "ffn.down.weight"].T)
        if stages is not None and l in (0, L // 2, L - 1):
            stages["dec.block.%d.out" % l] = x
    h = rms(x[-1:], W["dec.output_norm.weight"])
    out = W.get("dec.output.weight", W["dec.token_embd.weight"])
    return (h @ out.T)[0] / kv[d + "logits_scaling"]


def check(model, folder, tol):
    kv, t = gg.read_gguf(model)
    W = {k: torch.tensor(v, dtype=torch.float64) for k, v in t.items()}
    stages = {}
    _, mel = dumps.read_dump(folder, "enc.mel.in")
    mel = torch.tensor(mel.reshape(-1, kv["stt.granite.encoder.input_dim"]), dtype=torch.float64)
    enc = encoder(mel, kv, W, stages)
    audio = projector(enc, kv, W, stages)
    ids = [int(v) for v in open(os.path.join(folder, "prompt.txt")).read().split()]
    n_prefix, n_audio = ids[0], ids[1]
    prompt = ids[2:]
    E = W["dec.token_embd.weight"]
    x = torch.cat([E[prompt[:n_prefix]], audio, E[prompt[n_prefix + n_audio:]]])
    stages["dec.audio_injected"] = x
    logits = language_model(x, kv, W, stages)
    stages["dec.logits_raw"] = logits
    ok = True
    for name, ref in stages.items():
        ok &= gr.compare_dump(folder, name, ref.numpy(), tol)
    # Greedy continuation, recomputed from scratch at every step.
    seq, out, margins = list(x), [], []
    eos = kv["tokenizer.ggml.eos_token_id"]
    for _ in range(N_GREEDY):
        top = torch.topk(logits, 2).values
        margins.append(float(top[0] - top[1]))
        tok = int(torch.argmax(logits))
        if tok == eos:
            break
        out.append(tok)
        seq.append(E[tok])
        logits = language_model(torch.stack(seq), kv, W)
    want = b"".join(piece_bytes(kv["tokenizer.ggml.tokens"][i]) for i in out)
    got = open(os.path.join(folder, "raw_text.bin"), "rb").read()
    clear = min(margins) > 50 * tol * max(1.0, float(np.max(np.abs(stages["dec.logits_raw"].numpy()))))
    same = got.startswith(want)
    print("%s first %d tokens %s (%s)" % (os.path.basename(folder), len(out), "equal" if same else "differ",
                                          "checked" if clear else "margin too small"))
    return ok and (same or not clear)


if __name__ == "__main__":
    sys.exit(gr.run_jobs(sys.argv[1], check))
