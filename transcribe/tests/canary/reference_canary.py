"""PyTorch reference of the canary network, checked against a run's debug dumps.

    reference_canary.py <cases.json> <dump dir>

Each case names its model, its dump prefix, a tolerance and, when the run decoded, the files
holding the prompt and the generated ids. The reference starts from the run's own log-mel
input, runs the FastConformer encoder (the parakeet reference's blocks: full attention, batch
norm from the running statistics, no x-scaling), projects to the decoder width when the file
has a projection, then runs the pre-norm Transformer decoder with self and cross attention
over its own K/V cache: the prompt in one pass (checked at the first, middle and last layer
against the dumps), then one token at a time, checking at every step that the run's token is
the reference's greedy choice (or within the tolerance of it).
"""
import json
import math
import os
import sys

import numpy as np
import torch

import gguf_file as gg
from dumps import read_dump

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet"))
import reference_parakeet as fc  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
F = torch.nn.functional


class Model:
    """The attributes the parakeet reference's encoder functions read, plus the decoder's."""

    def __init__(self, path):
        self.kv, raw = gg.read_gguf(path)
        self.w = {k: torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in raw.items()}
        key = lambda n: self.kv["stt.canary." + n]  # noqa: E731
        self.d, self.heads = key("encoder.d_model"), key("encoder.n_heads")
        self.layers, self.kernel = key("encoder.n_layers"), key("encoder.conv_kernel")
        self.style, self.left, self.right = "regular", -1, -1
        self.layer_norm, self.xscaling = False, False
        self.proj = bool(self.kv.get("stt.canary.decoder.encoder_decoder_proj", False))
        self.dec_layers, self.dec_heads = key("decoder.n_layers"), key("decoder.n_heads")
        self.dec_d = key("decoder.d_model")
        self.act = key("decoder.activation")


class Decoder:
    """Pre-norm Transformer decoder over a K/V cache: self attention on the cached tokens,
    cross attention on the projected encoder frames (both projected once)."""

    def __init__(self, m, enc):
        self.m, self.w = m, m.w
        self.self_k = [[] for _ in range(m.dec_layers)]
        self.self_v = [[] for _ in range(m.dec_layers)]
        self.cross = [(self.lin(enc, l, "cross_attn.k"), self.lin(enc, l, "cross_attn.v")) for l in range(m.dec_layers)]

    def lin(self, x, l, name):
        p = "dec.layer.%d.%s" % (l, name)
        return x @ self.w[p + ".weight"].T + self.w[p + ".bias"]

    def ln(self, x, p):
        return F.layer_norm(x, (x.shape[-1],), self.w[p + ".weight"], self.w[p + ".bias"], 1e-5)

    def attend(self, q, k, v, causal_from=None):
        H = self.m.dec_heads
        n, D = q.shape
        hd = D // H
        q, k, v = q.reshape(n, H, hd), k.reshape(-1, H, hd), v.reshape(-1, H, hd)
        s = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
        if causal_from is not None:
            i = torch.arange(n)[:, None] + causal_from
            j = torch.arange(k.shape[0])[None, :]
            s = s.masked_fill(j > i, float("-inf"))
        return torch.einsum("hij,jhd->ihd", torch.softmax(s, -1), v).reshape(n, D)

    def forward(self, ids, past):
        """ids at positions past.. -> (logits, per-layer (self, cross, ffn) outputs)."""
        w = self.w
        x = w["dec.embed.token.weight"][torch.tensor(ids)] + w["dec.embed.pos_enc"][past:past + len(ids)]
        x = self.ln(x, "dec.embed.norm")
        stages = []
        for l in range(self.m.dec_layers):
            p = "dec.layer.%d." % l
            h = self.ln(x, p + "norm1")
            self.self_k[l].append(self.lin(h, l, "self_attn.k"))
            self.self_v[l].append(self.lin(h, l, "self_attn.v"))
            K, V = torch.cat(self.self_k[l]), torch.cat(self.self_v[l])
            sa = self.lin(self.attend(self.lin(h, l, "self_attn.q"), K, V, past), l, "self_attn.o")
            x = x + sa
            ck, cv = self.cross[l]
            ca = self.lin(self.attend(self.lin(self.ln(x, p + "norm2"), l, "cross_attn.q"), ck, cv), l, "cross_attn.o")
            x = x + ca
            f = self.lin(self.ln(x, p + "norm3"), l, "ffn.up")
            f = F.relu(f) if self.m.act == "relu" else F.silu(f)
            ff = self.lin(f, l, "ffn.down")
            x = x + ff
            stages.append((sa, ca, ff))
        x = self.ln(x, "dec.norm")
        return x @ w["dec.head.weight"].T + w["dec.head.bias"], stages


def compare(name, stage, got, want, tol, failures):
    want = want.detach().numpy()
    got = np.asarray(got, dtype=np.float64).reshape(want.shape)
    err = float(np.max(np.abs(got - want)))
    scale = max(1.0, float(np.max(np.abs(want))))
    ok = err <= tol * scale
    print("%-12s %-32s max|diff| %.3g (scale %.3g)%s" % (name, stage, err, scale, "" if ok else "  FAIL"))
    if not ok:
        failures.append("%s %s" % (name, stage))


def ints(path):
    return [int(v) for v in open(path).read().split()]


def check_case(case, dump_dir, failures):
    name, tol = case["name"], case["tolerance"]
    m = Model(case["model"])
    dump = lambda stage: read_dump(dump_dir, name + "." + stage)[1]  # noqa: E731
    mel = dump("enc.mel.in").reshape(128, -1)
    x = fc.subsample(m, mel)
    compare(name, "enc.pre_encode.out", dump("enc.pre_encode.out"), x, tol, failures)
    T = x.shape[0]
    pe, mask = fc.rel_positions(m.d, T), fc.attention_mask(m, T)
    for i in range(m.layers):
        x = fc.block(m, i, x, pe, mask, [])
        if i in (0, m.layers // 2, m.layers - 1):
            compare(name, "enc.block.%d.out" % i, dump("enc.block.%d.out" % i), x, tol, failures)
    compare(name, "enc.native", dump("enc.native"), x, tol, failures)
    if m.proj:
        x = x @ m.w["enc.proj.weight"].T + m.w["enc.proj.bias"]
    compare(name, "enc.final", dump("enc.final"), x, tol, failures)
    if "prompt" not in case:
        return
    prompt, tokens = ints(case["prompt"]), ints(case["tokens"])
    dec = Decoder(m, torch.from_numpy(dump("enc.final").astype(np.float64).reshape(T, -1)))
    logits, stages = dec.forward(prompt, 0)
    L = m.dec_layers
    for l in sorted({0, L // 2, L - 1}):
        for k, part in enumerate(("self_attn", "cross_attn", "ffn")):
            stage = "dec.layer.%d.%s.out" % (l, part)
            compare(name, stage, dump(stage), stages[l][k], tol, failures)
    row, past, agree = logits[-1], len(prompt), 0
    for i, tok in enumerate(tokens):
        top2 = torch.topk(row, 2)
        if tok == int(top2.indices[0]):
            agree += 1
        elif float(top2.values[0] - row[tok]) > 2 * tol * max(1.0, float(row.abs().max())):
            failures.append("%s step %d: token %d, reference %d" % (name, i, tok, int(top2.indices[0])))
            break
        logits, _ = dec.forward([tok], past)
        row, past = logits[-1], past + 1
    if case.get("eos", -1) >= 0 and int(torch.argmax(row)) != case["eos"]:
        gap = float(row.max() - row[case["eos"]])
        if gap > 2 * tol * max(1.0, float(row.abs().max())):
            failures.append("%s: the run ended where the reference goes on" % name)
    print("%-12s greedy steps: %d of %d are the reference's first choice" % (name, agree, len(tokens)))


def main():
    failures = []
    for case in json.load(open(sys.argv[1])):
        check_case(case, sys.argv[2], failures)
    for f in failures:
        print("FAIL", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
