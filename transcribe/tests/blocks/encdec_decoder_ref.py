"""Reference of the encoder-decoder Transformer decoder: pre-norm layers with self-attention
over a growing K/V cache and cross-attention over K/V projected once from the encoder
output. The prompt is prefilled in one pass, then one token per step appends its K/V.

Options: hidden, heads, layers, relu (0/1), log_softmax (0/1), streams (count); for stream s,
T<s> (encoder frames) and tokens<s> (comma-separated ids: prompt then fed tokens) and
n_prompt. Output: for every stream, the logits of every position ([positions, V]),
streams one after another.
"""
import math

import torch

import ref_io

F = torch.nn.functional


def norm(x, t, name):
    return F.layer_norm(x, x.shape[-1:], t[name + "_w"], t[name + "_b"], eps=1e-5)


def lin(x, t, name):
    return x @ t[name + "_w"].T + t[name + "_b"]


class Decoder:
    def __init__(self, t, o):
        self.t = t
        self.H = int(o["hidden"])
        self.nh = int(o["heads"])
        self.hd = self.H // self.nh
        self.layers = int(o["layers"])
        self.relu = o["relu"] == "1"
        self.log_softmax = o["log_softmax"] == "1"

    def heads(self, x):  # (n, H) -> (nh, n, hd)
        return x.reshape(x.shape[0], self.nh, self.hd).transpose(0, 1)

    def attend(self, q, k, v, causal_from=None):
        s = q @ k.transpose(1, 2) / math.sqrt(self.hd)  # (nh, n, n_kv)
        if causal_from is not None:
            n, n_kv = q.shape[1], k.shape[1]
            rows = torch.arange(n)[:, None] + causal_from
            s = s.masked_fill(torch.arange(n_kv)[None, :] > rows, float("-inf"))
        a = torch.softmax(s, -1) @ v  # (nh, n, hd)
        return a.transpose(0, 1).reshape(q.shape[1], self.H)

    def cross_cache(self, enc):
        return [(self.heads(lin(enc, self.t, "l%d.cross_k" % i)), self.heads(lin(enc, self.t, "l%d.cross_v" % i)))
                for i in range(self.layers)]

    def forward(self, ids, n_past, cache, cross):
        """Tokens at positions n_past.. ; appends their K/V to cache (list of [k, v])."""
        t = self.t
        pos = torch.arange(n_past, n_past + len(ids))
        x = t["token_embd"][torch.tensor(ids)] + t["pos_enc"][pos]
        x = norm(x, t, "embed_norm")
        for i in range(self.layers):
            p = "l%d." % i
            h = norm(x, t, p + "norm_self")
            q, k, v = (self.heads(lin(h, t, p + n)) for n in ("self_q", "self_k", "self_v"))
            cache[i][0] = torch.cat([cache[i][0], k], 1)
            cache[i][1] = torch.cat([cache[i][1], v], 1)
            x = x + lin(self.attend(q, cache[i][0], cache[i][1], n_past), t, p + "self_out")
            h = norm(x, t, p + "norm_cross")
            x = x + lin(self.attend(self.heads(lin(h, t, p + "cross_q")), *cross[i]), t, p + "cross_out")
            h = lin(norm(x, t, p + "norm_ff"), t, p + "ff_in")
            h = F.relu(h) if self.relu else F.silu(h)
            x = x + lin(h, t, p + "ff_out")
        logits = norm(x, t, "final_norm") @ t["token_embd"].T + t["head_b"]
        return torch.log_softmax(logits, -1) if self.log_softmax else logits


def run(folder, o):
    t = ref_io.load(folder)
    d = Decoder(t, o)
    n_prompt = int(o["n_prompt"])
    outs = []
    for s in range(int(o["streams"])):
        T = int(o["T%d" % s])
        enc = t["enc%d" % s].reshape(-1, d.H)[:T]
        ids = [int(v) for v in o["tokens%d" % s].split(",")]
        cross = d.cross_cache(enc)
        cache = [[torch.zeros(d.nh, 0, d.hd, dtype=torch.float64)] * 2 for _ in range(d.layers)]
        rows = [d.forward(ids[:n_prompt], 0, cache, cross)]
        for p in range(n_prompt, len(ids)):
            rows.append(d.forward(ids[p:p + 1], p, cache, cross))
        outs.append(torch.cat(rows, 0))
    return torch.cat(outs, 0)


if __name__ == "__main__":
    for folder, opts in ref_io.cases():
        ref_io.save(folder, run(folder, opts))
