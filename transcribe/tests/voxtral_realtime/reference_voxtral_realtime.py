"""PyTorch reference of the voxtral_realtime network, checked against a run's debug dumps.

    reference_voxtral_realtime.py <case> [-- <case> ...]    case: folder model=PATH tol=X

Each case folder holds the dumps of one single run and "tokens.txt" (the generated ids). The
reference starts from the run's own log-mel input: causal embedder, sliding-window rotary
encoder, projector, delay-conditioned feed-forward norms (delay 30), and the decoder over the
prompt and the generated ids with one audio token added at every position (no cache).
"""
import math
import os
import sys

import torch

import dumps
import gguf_file

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "voxtral"))
import reference_voxtral as voxtral_reference  # noqa: E402
from reference_voxtral import check, rms, rope_neox  # noqa: E402

F = torch.nn.functional
failures = voxtral_reference.failures
DELAY, LEFT_PAD = 30, 32
# The teacher-forced pass fills the rows past the transcript with this id (no debug id is set).
FILLER = 11
P = "stt.voxtral_realtime."


def attention(q, k, v, blocked):
    hd = q.shape[-1]
    rep = q.shape[1] // k.shape[1]
    k, v = k.repeat_interleave(rep, dim=1), v.repeat_interleave(rep, dim=1)
    s = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
    a = torch.einsum("hij,jhd->ihd", torch.softmax(s.masked_fill(blocked, float("-inf")), -1), v)
    return a.reshape(q.shape[0], -1)


def embedder(t, mel):
    """mel (M, F) -> (T_enc, D), both convolutions padded on the left only."""
    x = F.gelu(F.conv1d(F.pad(mel[None], (2, 0)), t["enc.conv.0.weight"], t["enc.conv.0.bias"]))
    x = F.gelu(F.conv1d(F.pad(x, (1, 0)), t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=2))
    return x[0].T


def encoder(t, kv, mel):
    x = emb = embedder(t, mel)
    T = x.shape[0]
    heads, hd = kv[P + "encoder.n_heads"], kv[P + "encoder.head_dim"]
    eps, theta, W = kv[P + "encoder.rms_norm_eps"], kv[P + "encoder.rope_theta"], kv[P + "encoder.sliding_window"]
    i, j = torch.arange(T)[:, None], torch.arange(T)[None, :]
    blocked = (j > i) | (i - j >= W)
    blocks = []
    for l in range(kv[P + "encoder.n_layers"]):
        p = "enc.blocks.%d." % l
        h = rms(x, t[p + "norm_attn.weight"], eps)
        q = rope_neox((h @ t[p + "attn.q.weight"].T + t[p + "attn.q.bias"]).reshape(T, heads, hd), theta)
        k = rope_neox((h @ t[p + "attn.k.weight"].T).reshape(T, heads, hd), theta)
        v = (h @ t[p + "attn.v.weight"].T + t[p + "attn.v.bias"]).reshape(T, heads, hd)
        x = x + attention(q, k, v, blocked) @ t[p + "attn.out.weight"].T + t[p + "attn.out.bias"]
        f = rms(x, t[p + "norm_ffn.weight"], eps)
        g = F.silu(f @ t[p + "ffn.gate.weight"].T) * (f @ t[p + "ffn.up.weight"].T)
        x = x + g @ t[p + "ffn.down.weight"].T + t[p + "ffn.down.bias"]
        blocks.append(x)
    enc = rms(x, t["enc.final_norm.weight"], eps)
    S = kv[P + "projector.downsample_factor"]
    n = T // S
    rows = enc[:n * S].reshape(n, S * enc.shape[1])
    proj = F.gelu(rows @ t["proj.linear_1.weight"].T) @ t["proj.linear_2.weight"].T
    return emb, blocks, enc, proj


def ada_scales(t, kv, delay):
    f = t["dec.time_embed.inv_freq"]
    tv = torch.cat([torch.cos(delay * f), torch.sin(delay * f)])
    out = []
    for l in range(kv[P + "decoder.n_layers"]):
        p = "dec.blocks.%d." % l
        s = F.gelu(tv @ t[p + "ada.linear_1.weight"].T) @ t[p + "ada.linear_2.weight"].T
        out.append((1.0 + s) * t[p + "norm_ffn.weight"])
    return out


def decoder(t, kv, x, ffn_norms):
    Hq, Hkv, hd = kv[P + "decoder.n_heads"], kv[P + "decoder.n_kv_heads"], kv[P + "decoder.head_dim"]
    eps, theta = kv[P + "decoder.rms_norm_eps"], kv[P + "decoder.rope_theta"]
    T = x.shape[0]
    causal = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    blocks = []
    for l in range(kv[P + "decoder.n_layers"]):
        p = "dec.blocks.%d." % l
        h = rms(x, t[p + "norm_attn.weight"], eps)
        q = rope_neox((h @ t[p + "attn.q.weight"].T).reshape(T, Hq, hd), theta)
        k = rope_neox((h @ t[p + "attn.k.weight"].T).reshape(T, Hkv, hd), theta)
        v = (h @ t[p + "attn.v.weight"].T).reshape(T, Hkv, hd)
        x = x + attention(q, k, v, causal) @ t[p + "attn.o.weight"].T
        f = rms(x, ffn_norms[l], eps)
        x = x + (F.silu(f @ t[p + "ffn.gate.weight"].T) * (f @ t[p + "ffn.up.weight"].T)) @ t[p + "ffn.down.weight"].T
        blocks.append(x)
    normed = rms(x, t["dec.output_norm.weight"], eps)
    return blocks, normed, normed @ t["dec.token_embd.weight"].T


def run_case(folder, opts):
    case = os.path.basename(folder.rstrip("/"))
    tol = float(opts["tol"])
    kv, raw = gguf_file.read_gguf(opts["model"])
    t = {k: torch.from_numpy(v).double() for k, v in raw.items()}
    meta, mel = dumps.read_dump(folder, "enc.mel.in")
    bins, frames = meta["shape"]
    mel = torch.from_numpy(mel.reshape(bins, frames)).double()
    emb, blocks, enc, audio = encoder(t, kv, mel)
    check(case, "enc.embedder.out", dumps.read_dump(folder, "enc.embedder.out")[1], emb, tol)
    for i, b in enumerate(blocks):
        check(case, "enc.block.%d.out" % i, dumps.read_dump(folder, "enc.block.%d.out" % i)[1], b, tol)
    check(case, "enc.out", dumps.read_dump(folder, "enc.out")[1], enc, tol)
    check(case, "proj.out", dumps.read_dump(folder, "proj.out")[1], audio, tol)

    pad = kv.get(P + "streaming_pad_token_id", 32)
    prompt = [kv["tokenizer.ggml.bos_token_id"]] + [pad] * (DELAY + LEFT_PAD)
    tokens = [int(v) for v in open(os.path.join(folder, "tokens.txt")).read().split()]
    N, T = audio.shape[0], len(prompt)
    ids = (prompt + tokens)[:N]
    ids += [FILLER] * (N - len(ids))
    x = t["dec.token_embd.weight"][torch.tensor(ids)]
    check(case, "dec.token_emb", dumps.read_dump(folder, "dec.token_emb")[1], x, tol)
    x = x + audio
    check(case, "dec.audio_injected", dumps.read_dump(folder, "dec.audio_injected")[1], x, tol)
    blocks, normed, logits = decoder(t, kv, x, ada_scales(t, kv, DELAY))
    n_layers = kv[P + "decoder.n_layers"]
    for i in sorted({0, n_layers // 2, n_layers - 1}):
        check(case, "dec.block.%d.out" % i, dumps.read_dump(folder, "dec.block.%d.out" % i)[1], blocks[i], tol)
    check(case, "dec.out_before_head", dumps.read_dump(folder, "dec.out_before_head")[1], normed, tol)
    check(case, "dec.logits_raw", dumps.read_dump(folder, "dec.logits_raw")[1], logits[T - 1], tol)
    if T + 7 < N:
        check(case, "dec.logits_raw.gen8", dumps.read_dump(folder, "dec.logits_raw.gen8")[1], logits[T + 7], tol)
    # Greedy: every written token is the reference's choice unless the top two are within tolerance.
    scale = max(1.0, float(logits.abs().max()))
    agree = 0
    for i, tok in enumerate(tokens):
        row = logits[T - 1 + i]
        top2 = torch.topk(row, 2)
        if tok == int(top2.indices[0]):
            agree += 1
        elif float(top2.values[0] - row[tok]) > 2 * tol * scale:
            failures.append("%s token %d: %d, reference %d" % (case, i, tok, int(top2.indices[0])))
            break
    print("%-10s greedy tokens: %d of %d are the reference's first choice" % (case, agree, len(tokens)))


if __name__ == "__main__":
    voxtral_reference.main(run_case)
