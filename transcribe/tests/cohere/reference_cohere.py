"""PyTorch reference of the cohere_asr network, checked against a run's debug dumps.

    reference_cohere.py <case> [-- <case> ...]    case: folder model=PATH tol=X

Each case folder holds the dumps of one run, "prompt.txt" (the ten prompt ids) and
"tokens.txt" (the generated ids). From the run's own log-mel input the reference runs the
FastConformer encoder from the file's weights (the parakeet reference's blocks: full
attention, batch norm from the running statistics, the query bias where the file has it),
projects to the decoder width, then runs the decoder of the shared decoder reference (self
and cross attention over cached K/V) on the prompt and, one step at a time, on every
generated token.
"""
import os
import sys

import numpy as np
import torch

import dumps
import gguf_file

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "parakeet"))
sys.path.insert(0, os.path.join(here, "..", "blocks"))
import encdec_decoder_ref as dec_ref  # noqa: E402
import reference_parakeet as fc  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)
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


class Encoder:
    """The attributes the parakeet reference's encoder functions read."""

    def __init__(self, kv, t):
        self.w = t
        self.d = kv["stt.cohere.encoder.d_model"]
        self.heads = kv["stt.cohere.encoder.n_heads"]
        self.layers = kv["stt.cohere.encoder.n_layers"]
        self.kernel = kv["stt.cohere.encoder.conv_kernel"]
        self.style, self.left, self.right = "regular", -1, -1
        self.layer_norm, self.xscaling = False, False


def decoder_tensors(kv, t):
    """The file's decoder under the names of the shared decoder reference."""
    d = {"token_embd": t["dec.embed.token.weight"], "pos_enc": t["dec.embed.pos_enc"],
         "embed_norm_w": t["dec.embed.norm.weight"], "embed_norm_b": t["dec.embed.norm.bias"],
         "final_norm_w": t["dec.final_norm.weight"], "final_norm_b": t["dec.final_norm.bias"],
         "head_b": t["head.bias"]}
    names = {"norm_self": "norm_self", "self_q": "self_attn.q", "self_k": "self_attn.k", "self_v": "self_attn.v",
             "self_out": "self_attn.out", "norm_cross": "norm_cross", "cross_q": "cross_attn.q",
             "cross_k": "cross_attn.k", "cross_v": "cross_attn.v", "cross_out": "cross_attn.out",
             "norm_ff": "norm_ff", "ff_in": "ff.dense_in", "ff_out": "ff.dense_out"}
    for i in range(kv["stt.cohere.decoder.n_layers"]):
        for short, full in names.items():
            d["l%d.%s_w" % (i, short)] = t["dec.blocks.%d.%s.weight" % (i, full)]
            d["l%d.%s_b" % (i, short)] = t["dec.blocks.%d.%s.bias" % (i, full)]
    opts = {"hidden": kv["stt.cohere.decoder.hidden_size"], "heads": kv["stt.cohere.decoder.n_heads"],
            "layers": kv["stt.cohere.decoder.n_layers"],
            "relu": "1" if kv["stt.cohere.decoder.activation"] == "relu" else "0",
            "log_softmax": "1" if kv.get("stt.cohere.head.log_softmax", True) else "0"}
    return dec_ref.Decoder(d, opts)


def ints(path):
    return [int(v) for v in open(path).read().split()]


def run_case(folder, opts):
    case = os.path.basename(folder.rstrip("/"))
    tol = float(opts["tol"])
    kv, raw = gguf_file.read_gguf(opts["model"])
    t = {k: torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in raw.items()}
    mel = dumps.read_dump(folder, "enc.mel.in")[1].reshape(kv["stt.frontend.num_mels"], -1)
    m = Encoder(kv, t)
    x = fc.subsample(m, mel)
    check(case, "enc.pre_encode.out", dumps.read_dump(folder, "enc.pre_encode.out")[1], x, tol)
    T = x.shape[0]
    pe, mask = fc.rel_positions(m.d, T), fc.attention_mask(m, T)
    for i in range(m.layers):
        x = fc.block(m, i, x, pe, mask, [])
        if i in (0, m.layers // 2 - 1, m.layers - 1):
            check(case, "enc.block.%d.out" % i, dumps.read_dump(folder, "enc.block.%d.out" % i)[1], x, tol)
    enc = x @ t["enc_dec_proj.weight"].T + t["enc_dec_proj.bias"]
    check(case, "enc_dec_proj.out", dumps.read_dump(folder, "enc_dec_proj.out")[1], enc, tol)

    d = decoder_tensors(kv, t)
    prompt, tokens = ints(os.path.join(folder, "prompt.txt")), ints(os.path.join(folder, "tokens.txt"))
    cross = d.cross_cache(enc)
    cache = [[torch.zeros(d.nh, 0, d.hd)] * 2 for _ in range(d.layers)]
    rows = d.forward(prompt, 0, cache, cross)
    check(case, "dec.logits (prompt)", dumps.read_dump(folder, "dec.logits")[1], rows, tol)
    agree, prev = 0, rows[-1]
    for i, tok in enumerate(tokens):
        top2 = torch.topk(prev, 2)
        if tok == int(top2.indices[0]):
            agree += 1
        elif float(top2.values[0] - prev[tok]) > 2 * tol * max(1.0, float(prev.abs().max())):
            failures.append("%s token %d: %d, reference %d" % (case, i, tok, int(top2.indices[0])))
            break
        prev = d.forward([tok], len(prompt) + i, cache, cross)[-1]
    print("%-10s greedy tokens: %d of %d are the reference's first choice" % (case, agree, len(tokens)))
    if len(tokens) < 4:
        failures.append("%s: only %d tokens decoded" % (case, len(tokens)))


def cases():
    group = []
    for a in sys.argv[1:] + ["--"]:
        if a != "--":
            group.append(a)
            continue
        if group:
            yield group[0], dict(kv.split("=", 1) for kv in group[1:])
        group = []


for folder, opts in cases():
    run_case(folder, opts)
if failures:
    print("FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
