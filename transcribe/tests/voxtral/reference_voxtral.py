"""PyTorch reference of the voxtral network, checked against a run's debug dumps.

    reference_voxtral.py <case> [-- <case> ...]    case: folder model=PATH tol=X

Each case folder holds the dumps of one run, "prompt.txt" (the prompt ids) and "tokens.txt"
(the generated ids). The reference starts from the run's own log-mel input, encodes every
chunk, projects, prefills the prompt with the audio embeddings in place of the placeholders,
and then scores every generated token with the whole sequence recomputed (no cache).
"""
import math
import os
import sys

import numpy as np
import torch

import dumps
import gguf_file

torch.set_num_threads(2)
F = torch.nn.functional
failures = []


def check(case, name, got, want, tol):
    got = np.asarray(got, dtype=np.float64).ravel()
    want = want.detach().double().numpy().ravel()
    if got.shape != want.shape:
        failures.append("%s %s: %d values, expected %d" % (case, name, got.size, want.size))
        return
    err = float(np.max(np.abs(got - want)))
    scale = max(1.0, float(np.max(np.abs(want))))
    ok = err <= tol * scale
    print("%-10s %-22s max|diff| %.3g (scale %.3g)%s" % (case, name, err, scale, "" if ok else "  FAIL"))
    if not ok:
        failures.append("%s %s" % (case, name))


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def encoder(t, kv, mel):
    """mel (M, T) -> block outputs, encoder output (P, D), projector output (P/S, H)."""
    heads = kv["stt.voxtral.encoder.n_heads"]
    x = F.gelu(F.conv1d(mel[None], t["enc.conv.0.weight"], t["enc.conv.0.bias"], padding=1))
    x = F.gelu(F.conv1d(x, t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=2, padding=1))[0].T
    x = x + t["enc.pos_emb.weight"]
    P, D = x.shape
    hd = D // heads
    blocks = []
    for i in range(kv["stt.voxtral.encoder.n_layers"]):
        p = "enc.blocks.%d." % i
        h = layer_norm(x, t[p + "norm_attn.weight"], t[p + "norm_attn.bias"])
        q = (h @ t[p + "attn.q.weight"].T + t[p + "attn.q.bias"]).reshape(P, heads, hd).transpose(0, 1)
        k = (h @ t[p + "attn.k.weight"].T).reshape(P, heads, hd).transpose(0, 1)
        v = (h @ t[p + "attn.v.weight"].T + t[p + "attn.v.bias"]).reshape(P, heads, hd).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
        x = x + a.transpose(0, 1).reshape(P, D) @ t[p + "attn.out.weight"].T + t[p + "attn.out.bias"]
        h = layer_norm(x, t[p + "norm_ffn.weight"], t[p + "norm_ffn.bias"])
        h = F.gelu(h @ t[p + "ffn.fc1.weight"].T + t[p + "ffn.fc1.bias"])
        x = x + h @ t[p + "ffn.fc2.weight"].T + t[p + "ffn.fc2.bias"]
        blocks.append(x)
    enc = layer_norm(x, t["enc.ln_post.weight"], t["enc.ln_post.bias"])
    S = kv["stt.voxtral.projector.downsample_factor"]
    rows = enc.reshape(P // S, S * D)
    proj = F.gelu(rows @ t["proj.linear_1.weight"].T) @ t["proj.linear_2.weight"].T
    return blocks, enc, proj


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
    Hq, Hkv = kv["stt.voxtral.decoder.n_heads"], kv["stt.voxtral.decoder.n_kv_heads"]
    hd = kv["stt.voxtral.decoder.head_dim"]
    eps, theta = kv["stt.voxtral.decoder.rms_norm_eps"], kv["stt.voxtral.decoder.rope_theta"]
    T = x.shape[0]
    causal = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    blocks = []
    for i in range(kv["stt.voxtral.decoder.n_layers"]):
        p = "dec.blocks.%d." % i
        h = rms(x, t[p + "norm_attn.weight"], eps)
        q = rope_neox((h @ t[p + "attn.q.weight"].T).reshape(T, Hq, hd), theta)
        k = rope_neox((h @ t[p + "attn.k.weight"].T).reshape(T, Hkv, hd), theta)
        v = (h @ t[p + "attn.v.weight"].T).reshape(T, Hkv, hd)
        k, v = k.repeat_interleave(Hq // Hkv, dim=1), v.repeat_interleave(Hq // Hkv, dim=1)
        s = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
        a = torch.einsum("hij,jhd->ihd", torch.softmax(s.masked_fill(causal, float("-inf")), -1), v)
        x = x + a.reshape(T, Hq * hd) @ t[p + "attn.o.weight"].T
        f = rms(x, t[p + "norm_ffn.weight"], eps)
        x = x + (F.silu(f @ t[p + "ffn.gate.weight"].T) * (f @ t[p + "ffn.up.weight"].T)) @ t[p + "ffn.down.weight"].T
        blocks.append(x)
    normed = rms(x, t["dec.output_norm.weight"], eps)
    return blocks, normed, normed @ t["dec.output.weight"].T


def ints(path):
    return [int(v) for v in open(path).read().split()]


def run_case(folder, opts):
    case = os.path.basename(folder.rstrip("/"))
    tol = float(opts["tol"])
    kv, raw = gguf_file.read_gguf(opts["model"])
    t = {k: torch.from_numpy(v).double() for k, v in raw.items()}
    meta, mel = dumps.read_dump(folder, "enc.mel.in")
    bins, frames = meta["shape"]
    mel = torch.from_numpy(mel.reshape(bins, frames)).double()
    per_chunk = kv["stt.frontend.nb_max_frames"]
    n_chunks = frames // per_chunk
    projected = []
    for c in range(n_chunks):
        blocks, enc, proj = encoder(t, kv, mel[:, c * per_chunk:(c + 1) * per_chunk])
        if c == 0:
            for i, b in enumerate(blocks):
                check(case, "enc.block.%d.out" % i, dumps.read_dump(folder, "enc.block.%d.out" % i)[1], b, tol)
            check(case, "enc.out", dumps.read_dump(folder, "enc.out")[1], enc, tol)
            check(case, "proj.out", dumps.read_dump(folder, "proj.out")[1], proj, tol)
        projected.append(proj)
    audio = torch.cat(projected)
    prompt, tokens = ints(os.path.join(folder, "prompt.txt")), ints(os.path.join(folder, "tokens.txt"))
    placeholder = kv["stt.voxtral.audio_token_id"]
    first = prompt.index(placeholder)
    ids = prompt + tokens[:-1]
    x = t["dec.token_embd.weight"][torch.tensor(ids)]
    check(case, "dec.token_emb", dumps.read_dump(folder, "dec.token_emb")[1], x[:len(prompt)], tol)
    x = x.clone()
    x[first:first + audio.shape[0]] = audio
    T = len(prompt)
    check(case, "dec.audio_injected", dumps.read_dump(folder, "dec.audio_injected")[1], x[:T], tol)
    blocks, normed, logits = decoder(t, kv, x)
    # Causal: the prompt rows do not see the generated ones.
    n_layers = kv["stt.voxtral.decoder.n_layers"]
    for i in sorted({0, n_layers // 2, n_layers - 1}):
        check(case, "dec.block.%d.out" % i, dumps.read_dump(folder, "dec.block.%d.out" % i)[1], blocks[i][:T], tol)
    check(case, "dec.out_before_head", dumps.read_dump(folder, "dec.out_before_head")[1], normed[:T], tol)
    check(case, "dec.logits_raw", dumps.read_dump(folder, "dec.logits_raw")[1], logits[T - 1], tol)
    if len(tokens) > 8:
        check(case, "dec.logits_raw.gen8", dumps.read_dump(folder, "dec.logits_raw.gen8")[1], logits[T + 7], tol)
    # Greedy tokens: each must be the reference's choice unless the top two are within tolerance.
    scale = max(1.0, float(logits.abs().max()))
    agree = 0
    for i, tok in enumerate(tokens):
        row = logits[T - 1 + i]
        top2 = torch.topk(row, 2)
        if tok == int(top2.indices[0]):
            agree += 1
        elif float(top2.values[0] - row[tok]) > 2 * tol * scale:
            failures.append("%s token %d: %d, reference %d (margin %.3g)" % (case, i, tok, int(top2.indices[0]),
                                                                             float(top2.values[0] - row[tok])))
            break
    print("%-10s greedy tokens: %d of %d are the reference's first choice" % (case, agree, len(tokens)))


def cases():
    group = []
    for a in sys.argv[1:] + ["--"]:
        if a != "--":
            group.append(a)
            continue
        if group:
            yield group[0], dict(kv.split("=", 1) for kv in group[1:])
        group = []


def main(run):
    for folder, opts in cases():
        run(folder, opts)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main(run_case)
