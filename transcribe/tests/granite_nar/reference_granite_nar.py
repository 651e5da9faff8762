"""PyTorch reference of granite_speech_nar, written from the model description: the granite
conformer with self-conditioning after block L // 2 (whatever the file's self_cond_layer
says), the captured layers, the BPE head's windowed draft, the windowed query-transformer
projector, and one bidirectional pass of the Granite language model over the audio tokens and
the draft's slots. The library's stacked mel input (dumped) feeds the reference; every stage the
library dumped is compared, then the transcript.

    reference_granite_nar.py jobs.txt     (lines: model dump_folder tolerance)
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "granite"))
import dumps  # noqa: E402
import gguf_file as gg  # noqa: E402
import granite_reference as gr  # noqa: E402
from make_tiny_pieces import piece_bytes  # noqa: E402

torch.set_grad_enabled(False)


def encoder(x, kv, W, stages):
    e = "stt.granite_nar.encoder."
    L = kv[e + "n_layers"]
    cfg = dict(heads=kv[e + "n_heads"], hd=kv[e + "head_dim"], C=kv[e + "context_size"], P=kv[e + "max_pos_emb"])
    indices = kv.get(e + "layer_indices", [-1])
    pick = [i - 1 if i > 0 else (0 if i == 0 else L + i) for i in indices]
    x = x @ W["enc.input_linear.weight"].T + W["enc.input_linear.bias"]
    stages["enc.input_linear.out"] = x
    caps, blank = [None] * len(pick), None
    for b in range(L):
        x = gr.block(x, W, "enc.blocks.%d." % b, gr.NAMES_NAR, cfg, False, stages, "enc.block.0." if b == 0 else None)
        if b in (0, L // 2 - 1, L // 2, L - 1):
            stages["enc.block.%d.out" % b] = x
        if b + 1 == L // 2:
            logits = x @ W["enc.ctc_proj.weight"].T + W["enc.ctc_proj.bias"]
            stages["enc.ctc_logits"] = logits
            p = torch.softmax(logits, -1)
            blank = p[:, 0]
            x = x + p @ W["enc.ctc_bypass.weight"].T + W["enc.ctc_bypass.bias"]
        for s, blk in enumerate(pick):
            if blk == b:
                caps[s] = x
    return torch.cat(caps, -1), x, blank


def bpe_draft(x, blank, kv):
    V = kv["stt.granite_nar.encoder.bpe_pool_window"]
    blank_id = kv.get("stt.granite_nar.encoder.bpe_blank_id", 0)
    T = x.shape[0]
    Wn = (T + V - 1) // V
    nb = F.pad(1 - blank, (0, V * Wn - T)).reshape(Wn, V)
    xs = F.pad(x, (0, 0, 0, V * Wn - T)).reshape(Wn, V, -1)
    mass = nb.sum(-1)
    weights = nb / mass.clamp(1e-9)[:, None]
    pooled = (weights[:, :, None] * xs).sum(1)
    ids = torch.argmax(pooled @ W_["enc.ctc_bpe.weight"].T + W_["enc.ctc_bpe.bias"], -1).tolist()
    draft, prev = [], -1
    for i, m in zip(ids, mass.tolist()):
        i = blank_id if m <= 1e-9 else i
        if i != blank_id and i != prev:
            draft.append(i - 1 if blank_id == 0 else i)
        prev = i
    return draft


def projector(enc, kv, W, stages):
    p = "stt.granite_nar.projector."
    B, R, eps, heads = kv[p + "block_size"], kv[p + "downsample_rate"], kv[p + "layernorm_eps"], kv[p + "n_heads"]
    Ed = kv[p + "encoder_dim"]
    T = enc.shape[0]
    NW = (T + B - 1) // B
    lin = lambda x, n: x @ W[n + ".weight"].T + W[n + ".bias"]
    ln = lambda x, n: F.layer_norm(x, (x.shape[-1],), W[n + ".weight"], W[n + ".bias"], eps)
    parts = [ln(enc[:, i * Ed:(i + 1) * Ed], "prj.layer_norms.%d" % i) for i in range(kv[p + "num_encoder_layers"])]
    h = F.gelu(lin(torch.cat(parts, -1), "prj.layer_projector"))
    h = F.pad(h, (0, 0, 0, NW * B - T)).reshape(NW, B, -1)
    kvs = h + W["prj.window_positions"].reshape(B, -1)
    NQ = B // R
    x = h[:, :NQ * R].reshape(NW, NQ, R, -1).mean(2) + W["prj.query"].reshape(NQ, -1)
    Q = x.shape[-1]
    hd = Q // heads
    split = lambda t: t.reshape(t.shape[0], t.shape[1], heads, hd).transpose(1, 2)
    for i in range(kv[p + "n_layers"]):
        b = "prj.blocks.%d." % i
        y = ln(x, b + "norm_attn")
        q, k, v = lin(y, b + "cross_attn_q"), lin(kvs, b + "cross_attn_k"), lin(kvs, b + "cross_attn_v")
        a = torch.softmax(split(q) @ split(k).transpose(-1, -2) / math.sqrt(hd), -1) @ split(v)
        x = x + lin(a.transpose(1, 2).reshape(NW, NQ, Q), b + "cross_attn_o")
        x = x + lin(F.silu(lin(ln(x, b + "norm_ffn"), b + "ffn_fc1")), b + "ffn_fc2")
    stages["proj.qformer.out"] = x
    out = lin(ln(x.reshape(NW * NQ, Q), "prj.out_norm"), "prj.out_linear")
    stages["proj.out"] = out
    return out


def rope(x, pos, theta):
    d = x.shape[-1]
    inv = theta ** (-torch.arange(0, d // 2, dtype=torch.float64) * 2 / d)
    ang = pos[:, None].double() * inv[None]
    cos, sin = ang.cos()[:, None], ang.sin()[:, None]
    a, b = x[..., :d // 2], x[..., d // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], -1)


def language_model(e, n_text, kv, W):
    d = "stt.granite_nar.text."
    nh, nkv, hd = kv[d + "n_heads"], kv[d + "n_kv_heads"], kv[d + "head_dim"]
    eps, r = kv[d + "rms_norm_eps"], kv[d + "residual_multiplier"]
    rms = lambda t, w: t * torch.rsqrt((t * t).mean(-1, keepdim=True) + eps) * w
    T = e.shape[0]
    pos = torch.arange(T)
    x = e * kv[d + "embedding_multiplier"]
    for l in range(kv[d + "n_layers"]):
        b = "dec.blocks.%d." % l
        h = rms(x, W[b + "norm_attn.weight"])
        q = rope((h @ W[b + "attn.q.weight"].T).reshape(T, nh, hd), pos, kv[d + "rope_theta"])
        k = rope((h @ W[b + "attn.k.weight"].T).reshape(T, nkv, hd), pos, kv[d + "rope_theta"])
        v = (h @ W[b + "attn.v.weight"].T).reshape(T, nkv, hd)
        k, v = (t.repeat_interleave(nh // nkv, dim=1) for t in (k, v))
        s = torch.einsum("qhd,khd->hqk", q, k) * kv[d + "attention_multiplier"]
        a = torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), v).reshape(T, nh * hd)
        x = x + r * (a @ W[b + "attn.o.weight"].T)
        h2 = rms(x, W[b + "norm_ffn.weight"])
        f = F.silu(h2 @ W[b + "ffn.gate.weight"].T) * (h2 @ W[b + "ffn.up.weight"].T)
        x = x + r * (f @ W[b + "ffn.down.weight"].T)
    y = rms(x[T - n_text:], W["dec.output_norm.weight"])
    scale = kv[d + "logits_scaling"]
    logits = y @ W["dec.token_embd.weight"].T
    return logits / scale if scale > 0 and scale != 1 else logits


def collapse_drop_eos(ids, eos):
    out, prev = [], -1
    for i in ids:
        if i != eos and i != prev:
            out.append(i)
        prev = i
    return out


W_ = {}


def check(model, folder, tol):
    kv, t = gg.read_gguf(model)
    W = {k: torch.tensor(v, dtype=torch.float64) for k, v in t.items()}
    W_.clear()
    W_.update(W)
    stages = {}
    _, mel = dumps.read_dump(folder, "enc.mel.in")
    mel = torch.tensor(mel.reshape(-1, kv["stt.granite_nar.encoder.input_dim"]), dtype=torch.float64)
    enc, last, blank = encoder(mel, kv, W, stages)
    draft = bpe_draft(last, blank, kv)
    audio = projector(enc, kv, W, stages)
    T = enc.shape[0]
    S = min(audio.shape[0], T // kv["stt.granite_nar.projector.downsample_rate"])
    eos = kv["tokenizer.ggml.eos_token_id"]
    slots = [eos] * max(2 * len(draft) + 1, 8)
    for i, dd in enumerate(draft):
        slots[2 * i + 1] = dd
    mult = kv["stt.granite_nar.text.embedding_multiplier"]
    e = torch.cat([audio[:S] / mult, W["dec.token_embd.weight"][slots]])
    stages["dec.flat_embeds"] = e
    logits = language_model(e, len(slots), kv, W)
    stages["dec.text_logits"] = logits
    ok = True
    for name, ref in stages.items():
        ok &= gr.compare_dump(folder, name, ref.numpy(), tol)
    out = collapse_drop_eos(torch.argmax(logits, -1).tolist(), eos)
    want = b"".join(piece_bytes(kv["tokenizer.ggml.tokens"][i]) for i in out)
    got = open(os.path.join(folder, "raw_text.bin"), "rb").read()
    top2 = torch.topk(logits, 2, -1).values
    clear = float((top2[:, 0] - top2[:, 1]).min()) > 50 * tol * max(1.0, float(logits.abs().max()))
    print("%s draft of %d ids, text %s (%s)" % (os.path.basename(folder), len(draft),
                                               "equal" if got == want else "differs",
                                               "checked" if clear else "margin too small"))
    return ok and len(draft) > 0 and (got == want or not clear)


if __name__ == "__main__":
    sys.exit(gr.run_jobs(sys.argv[1], check))
