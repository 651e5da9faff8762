"""PyTorch reference of the canary_qwen network, checked against a run's debug dumps.

    reference_canary_qwen.py <case> [-- <case> ...]    case: folder model=PATH tol=X

Each case folder holds the dumps of one run, "prompt.txt" (the prompt ids) and "tokens.txt"
(the generated ids). The reference starts from the run's own log-mel input, runs the
FastConformer encoder (the parakeet reference's blocks, full attention, batch norm from the
running statistics), projects every frame, prefills the prompt with the projected frames in
place of the placeholders, and scores the generated tokens with the whole sequence recomputed
(no cache): per-head query/key RMS norms, NeoX rotary positions, SwiGLU, tied output head.
"""
import math
import os
import sys

import numpy as np
import torch

import dumps
import gguf_file
from ref_checks import cases, check, failures, finish

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet"))
import reference_parakeet as fc  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)
F = torch.nn.functional


class Encoder:
    """The attributes the parakeet reference's encoder functions read."""

    def __init__(self, kv, t):
        self.w = t
        self.d = kv["stt.canary_qwen.encoder.d_model"]
        self.heads = kv["stt.canary_qwen.encoder.n_heads"]
        self.layers = kv["stt.canary_qwen.encoder.n_layers"]
        self.kernel = kv["stt.canary_qwen.encoder.conv_kernel"]
        self.style, self.left, self.right = "regular", -1, -1
        self.layer_norm, self.xscaling = False, False


def rms(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope_neox(x, theta):
    T, _, hd = x.shape
    half = hd // 2
    inv = theta ** (-torch.arange(0, half, dtype=torch.float64) * 2.0 / hd)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)


def decoder(t, kv, x):
    """x (T, H) embeddings -> block outputs, normed output, logits (T, V)."""
    key = lambda n: kv["stt.canary_qwen.decoder." + n]  # noqa: E731
    Hq, Hkv, hd = key("n_heads"), key("n_kv_heads"), key("head_dim")
    eps, theta = key("rms_norm_eps"), key("rope_theta")
    T = x.shape[0]
    causal = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    blocks = []
    for i in range(key("n_layers")):
        p = "dec.blocks.%d." % i
        h = rms(x, t[p + "norm_attn.weight"], eps)
        q = rms((h @ t[p + "attn.q.weight"].T).reshape(T, Hq, hd), t[p + "attn.q_norm.weight"], eps)
        k = rms((h @ t[p + "attn.k.weight"].T).reshape(T, Hkv, hd), t[p + "attn.k_norm.weight"], eps)
        q, k = rope_neox(q, theta), rope_neox(k, theta)
        v = (h @ t[p + "attn.v.weight"].T).reshape(T, Hkv, hd)
        k, v = k.repeat_interleave(Hq // Hkv, dim=1), v.repeat_interleave(Hq // Hkv, dim=1)
        s = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
        a = torch.einsum("hij,jhd->ihd", torch.softmax(s.masked_fill(causal, float("-inf")), -1), v)
        x = x + a.reshape(T, Hq * hd) @ t[p + "attn.o.weight"].T
        f = rms(x, t[p + "norm_ffn.weight"], eps)
        x = x + (F.silu(f @ t[p + "ffn.gate.weight"].T) * (f @ t[p + "ffn.up.weight"].T)) @ t[p + "ffn.down.weight"].T
        blocks.append(x)
    normed = rms(x, t["dec.output_norm.weight"], eps)
    return blocks, normed, normed @ t["dec.token_embd.weight"].T


def ints(path):
    return [int(v) for v in open(path).read().split()]


def run_case(folder, opts):
    case = os.path.basename(folder.rstrip("/"))
    tol = float(opts["tol"])
    kv, raw = gguf_file.read_gguf(opts["model"])
    t = {k: torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in raw.items()}
    meta, mel = dumps.read_dump(folder, "enc.mel.in")
    if meta.get("stage") != "frontend.mel.norm":
        failures.append("%s enc.mel.in: stage %r" % (case, meta.get("stage")))
    mel = mel.reshape(128, -1)
    m = Encoder(kv, t)
    x = fc.subsample(m, mel)
    check(case, "enc.pre_encode.out", dumps.read_dump(folder, "enc.pre_encode.out")[1], x, tol)
    T = x.shape[0]
    pe, mask = fc.rel_positions(m.d, T), fc.attention_mask(m, T)
    for i in range(m.layers):
        x = fc.block(m, i, x, pe, mask, [])
        if i == 0 or i == m.layers // 2 or i == m.layers - 1:
            check(case, "enc.block.%d.out" % i, dumps.read_dump(folder, "enc.block.%d.out" % i)[1], x, tol)
    # The last block's output channel by channel: D rows of T frames.
    meta, final = dumps.read_dump(folder, "enc.final")
    if meta["shape"] != [m.d, T]:
        failures.append("%s enc.final: shape %s, expected %s" % (case, meta["shape"], [m.d, T]))
    check(case, "enc.final", final, x.T, tol)
    audio = x @ t["enc.proj.weight"].T + t["enc.proj.bias"]
    check(case, "perception.proj.out", dumps.read_dump(folder, "perception.proj.out")[1], audio, tol)
    prompt, tokens = ints(os.path.join(folder, "prompt.txt")), ints(os.path.join(folder, "tokens.txt"))
    first = prompt.index(kv["stt.canary_qwen.perception.audio_locator_id"])
    ids = prompt + tokens[:-1]
    x = t["dec.token_embd.weight"][torch.tensor(ids)].clone()
    x[first:first + audio.shape[0]] = audio
    P = len(prompt)
    check(case, "dec.audio_injected", dumps.read_dump(folder, "dec.audio_injected")[1], x[:P], tol)
    blocks, normed, logits = decoder(t, kv, x)
    n_layers = kv["stt.canary_qwen.decoder.n_layers"]
    for i in sorted({0, n_layers // 2, n_layers - 1}):
        check(case, "dec.block.%d.out" % i, dumps.read_dump(folder, "dec.block.%d.out" % i)[1], blocks[i][:P], tol)
    check(case, "dec.out_before_head", dumps.read_dump(folder, "dec.out_before_head")[1], normed[:P], tol)
    check(case, "dec.logits_raw.gen0", dumps.read_dump(folder, "dec.logits_raw.gen0")[1], logits[P - 1], tol)
    if len(tokens) > 8:
        check(case, "dec.logits_raw.gen8", dumps.read_dump(folder, "dec.logits_raw.gen8")[1], logits[P + 7], tol)
    scale = max(1.0, float(logits.abs().max()))
    agree = 0
    for i, tok in enumerate(tokens):
        row = logits[P - 1 + i]
        top2 = torch.topk(row, 2)
        if tok == int(top2.indices[0]):
            agree += 1
        elif float(top2.values[0] - row[tok]) > 2 * tol * scale:
            failures.append("%s token %d: %d, reference %d" % (case, i, tok, int(top2.indices[0])))
            break
    print("%-10s greedy tokens: %d of %d are the reference's first choice" % (case, agree, len(tokens)))


for folder, opts in cases():
    run_case(folder, opts)
finish()
