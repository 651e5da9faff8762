"""Reference checks of sortformer runs.

    reference_sortformer.py cases.json dump_dir

Each case names a model file and the stream geometry of its run (chunk length, left and right
context in encoder frames; the speaker cache never compresses). From the dumped log-mel input
the network is recomputed in PyTorch (float64): the FastConformer encoder (the parakeet
reference's subsampling and conformer blocks, full attention, batch norm from the running
statistics), the projection, post-norm Transformer blocks and the speaker head. Every dumped
stage of the whole-utterance pass is compared, and the streamed probabilities against a replay
of the chunks: each chunk's window subsampled alone, then the network over every earlier
emitted frame followed by the window's frames.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet"))
import gguf_file as gg  # noqa: E402
from dumps import read_dump  # noqa: E402
from reference_parakeet import block, rel_positions, subsample, t64  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)


class Model:
    """The attributes the parakeet reference reads, from the sortformer keys."""

    def __init__(self, path):
        self.kv, raw = gg.read_gguf(path)
        self.w = {k: t64(v) for k, v in raw.items()}
        kv = self.kv
        self.d = kv["stt.sortformer.encoder.d_model"]
        self.heads = kv["stt.sortformer.encoder.n_heads"]
        self.layers = kv["stt.sortformer.encoder.n_layers"]
        self.kernel = kv["stt.sortformer.encoder.conv_kernel"]
        self.tf_layers = kv["stt.sortformer.transformer.n_layers"]
        self.tf_heads = kv["stt.sortformer.transformer.n_heads"]
        self.n_mels = kv["stt.frontend.num_mels"]
        self.style, self.left, self.right = "regular", -1, -1
        self.layer_norm, self.xscaling = False, True


def conformer(m, x):
    """Subsampled frames (T, d) through x-scaling and the blocks; also the block-0 output."""
    x = x * math.sqrt(m.d)
    T = x.shape[0]
    pe, mask = rel_positions(m.d, T), torch.zeros(T, T)
    first = None
    for i in range(m.layers):
        x = block(m, i, x, pe, mask, [])
        first = x if i == 0 else first
    return x, first


def tf_block(m, i, x):
    w, p = m.w, f"tf.blocks.{i}."
    T, d = x.shape
    H = m.tf_heads
    h = d // H

    def lin(x, n):
        return x @ w[p + n + ".weight"].T + w[p + n + ".bias"]

    def ln(x, n):
        return F.layer_norm(x, (d,), w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)

    q, k, v = (lin(x, f"attn.{n}").reshape(T, H, h) for n in "qkv")
    probs = torch.softmax(torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(h), -1)
    att = torch.einsum("hij,jhd->ihd", probs, v).reshape(T, d)
    x1 = ln(lin(att, "attn.out") + x, "norm_1")
    return ln(lin(F.relu(lin(x1, "ff.in")), "ff.out") + x1, "norm_2")


def head(m, enc):
    w = m.w
    proj = enc @ w["diar.encoder_proj.weight"].T + w["diar.encoder_proj.bias"]
    x = proj
    for i in range(m.tf_layers):
        x = tf_block(m, i, x)
    y = F.relu(F.relu(x) @ w["diar.fc1.weight"].T + w["diar.fc1.bias"])
    probs = torch.sigmoid(y @ w["diar.single_spk_head.weight"].T + w["diar.single_spk_head.bias"])
    return proj, x, probs


def replay(m, mel, chunk, lc, rc):
    """Streamed probabilities when the cache keeps every emitted frame."""
    sub, n = 8, mel.shape[1]
    done, rows, s = None, [], 0
    while s < n:
        end = min(n, s + sub * chunk)
        lc_mel, rc_mel = min(s, sub * lc), min(n - end, sub * rc)
        emb = subsample(m, mel[:, s - lc_mel:end + rc_mel])
        lcf, rcf = (lc_mel + sub // 2) // sub, (rc_mel + sub - 1) // sub
        emitted = max(0, emb.shape[0] - lcf - rcf)
        before = 0 if done is None else done.shape[0]
        x = emb if done is None else torch.cat([done, emb])
        probs = head(m, conformer(m, x)[0])[2]
        rows.append(probs[before + lcf:before + lcf + emitted])
        keep = emb[lcf:lcf + emitted]
        done = keep if done is None else torch.cat([done, keep])
        s = end
    return torch.cat(rows)


def compare(name, stage, got, want, tolerance):
    want = want.numpy()
    got = got.reshape(want.shape)
    err = float(np.max(np.abs(got - want)))
    scale = max(1.0, float(np.max(np.abs(want))))
    if not err <= tolerance * scale:
        print(f"{name}: {stage} differs by {err:.3g} (scale {scale:.3g})")
        return False
    return True


def check_case(case, dump_dir):
    name = case["name"]
    m = Model(case["model"])
    _, mel = read_dump(dump_dir, name + ".enc.mel.in")
    mel = mel.reshape(m.n_mels, -1)
    # The subsampling's pointwise convolutions take F16 patches: F32 stages agree to ~1e-3.
    tol = case["tolerance"]
    pre = subsample(m, mel)
    enc, first = conformer(m, pre)
    proj, tf, probs = head(m, enc)
    want = {"enc.pre_encode.out": pre, "enc.block.0.out": first, "enc.fastconformer.out": enc,
            "enc.encoder_proj.out": proj, "diar.preds_offline": probs}
    if m.tf_layers > 0:
        want["enc.transformer.out"] = tf
    ok = True
    for stage, value in want.items():
        _, got = read_dump(dump_dir, name + "." + stage)
        ok &= compare(name, stage, got, value, tol)
    streamed = replay(m, mel, case["chunk"], case["lc"], case["rc"])
    _, got = read_dump(dump_dir, name + ".diar.probs")
    ok &= compare(name, "diar.probs", got, streamed, tol)
    if case["chunk"] >= 1000:
        ok &= compare(name, "diar.probs against the whole pass", got, probs, tol)
    if ok:
        print(f"{name}: {streamed.shape[0]} frames of {streamed.shape[1]} speakers match")
    return ok


def main():
    cases = json.load(open(sys.argv[1]))
    results = [check_case(c, sys.argv[2]) for c in cases]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
