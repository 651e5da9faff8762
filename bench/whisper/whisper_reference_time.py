"""Times a PyTorch whisper on a model file: the encoder on one 30-second window and a greedy
decode of a fixed number of tokens with a K/V cache, at a given thread count.

    whisper_reference_time.py MODEL.gguf --threads N --tokens 100 [--repeat 3]
Prints "encoder_ms <best>" and "decoder_ms <best>", then the peer's configuration on a "# " line.
The encoder's attention runs either as one batched product over the heads or head by head,
whichever the warm-up found faster at this size.
"""
import argparse
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "transcribe", "testkit", "python"))
sys.path.insert(0, os.path.join(here, ".."))
from gguf_file import read_gguf  # noqa: E402
import peer_tuning  # noqa: E402


class Whisper:
    def __init__(self, path):
        kv, t = read_gguf(path)
        self.kv = kv
        self.t = {k: torch.from_numpy(np.asarray(v, dtype=np.float32)) for k, v in t.items()}
        self.H = kv["stt.whisper.decoder.n_heads"]
        self.enc_layers = kv["stt.whisper.encoder.n_layers"]
        self.dec_layers = kv["stt.whisper.decoder.n_layers"]

    def w(self, n):
        return self.t[n]


def ln(x, m, p):
    return F.layer_norm(x, (x.shape[-1],), m.w(p + ".weight"), m.w(p + ".bias"), eps=1e-5)


def lin(x, m, p, bias=True):
    return F.linear(x, m.w(p + ".weight"), m.w(p + ".bias") if bias else None)


def heads(x, H):
    n, d = x.shape
    return x.view(n, H, d // H).transpose(0, 1)


def attend(q, k, v, H, mask=None):
    d = q.shape[-1] * H if q.dim() == 3 else None
    s = q @ k.transpose(1, 2) / math.sqrt(q.shape[-1])
    if mask is not None:
        s = s + mask
    o = torch.softmax(s, -1) @ v
    return o.transpose(0, 1).reshape(o.shape[1], -1)


def attend_per_head(q, k, v, H, mask=None):
    scale = 1.0 / math.sqrt(q.shape[-1])
    out = torch.empty(q.shape[1], q.shape[0] * q.shape[2])
    w = q.shape[2]
    for h in range(q.shape[0]):
        s = torch.mm(q[h], k[h].T).mul_(scale)
        if mask is not None:
            s += mask
        out[:, h * w:(h + 1) * w] = torch.mm(torch.softmax(s, -1), v[h])
    return out


def encoder(m, mel, attention=attend):
    x = F.gelu(F.conv1d(mel.T.unsqueeze(0), m.w("enc.conv.0.weight"), m.w("enc.conv.0.bias"), padding=1))
    x = F.gelu(F.conv1d(x, m.w("enc.conv.1.weight"), m.w("enc.conv.1.bias"), stride=2, padding=1))[0].T
    x = x + m.w("enc.pos_emb.weight")[: x.shape[0]]
    H = m.kv["stt.whisper.encoder.n_heads"]
    for i in range(m.enc_layers):
        p = "enc.blocks.%d." % i
        a = ln(x, m, p + "norm_attn")
        q, k, v = lin(a, m, p + "attn.q"), lin(a, m, p + "attn.k", False), lin(a, m, p + "attn.v")
        x = x + lin(attention(heads(q, H), heads(k, H), heads(v, H), H), m, p + "attn.out")
        x = x + lin(F.gelu(lin(ln(x, m, p + "norm_ffn"), m, p + "ffn.fc1")), m, p + "ffn.fc2")
    return ln(x, m, "enc.final_norm")


def greedy(m, enc, prompt, n_tokens):
    H = m.H
    cross = []
    for i in range(m.dec_layers):
        p = "dec.blocks.%d.cross_attn." % i
        cross.append((heads(lin(enc, m, p + "k", False), H), heads(lin(enc, m, p + "v"), H)))
    cache = [[None, None] for _ in range(m.dec_layers)]
    emb, pos = m.w("dec.token_embd.weight"), m.w("dec.pos_emb.weight")
    tokens = list(prompt)
    n_past = 0
    feed = list(prompt)
    out = []
    while len(out) < n_tokens:
        n = len(feed)
        x = emb[feed] + pos[n_past:n_past + n]
        mask = None
        if n > 1:
            mask = torch.triu(torch.full((n, n_past + n), float("-inf")), n_past + 1)
        for i in range(m.dec_layers):
            p = "dec.blocks.%d." % i
            a = ln(x, m, p + "norm_self")
            q, k, v = heads(lin(a, m, p + "self_attn.q"), H), heads(lin(a, m, p + "self_attn.k", False), H), \
                heads(lin(a, m, p + "self_attn.v"), H)
            if cache[i][0] is not None:
                k = torch.cat([cache[i][0], k], 1)
                v = torch.cat([cache[i][1], v], 1)
            cache[i] = [k, v]
            x = x + lin(attend(q, k, v, H, mask), m, p + "self_attn.out")
            a = ln(x, m, p + "norm_cross")
            x = x + lin(attend(heads(lin(a, m, p + "cross_attn.q"), H), *cross[i], H), m, p + "cross_attn.out")
            x = x + lin(F.gelu(lin(ln(x, m, p + "norm_ffn"), m, p + "ffn.fc1")), m, p + "ffn.fc2")
        logits = ln(x[-1:], m, "dec.final_norm") @ emb.T
        tok = int(torch.argmax(logits[0]))
        out.append(tok)
        n_past += n
        feed = [tok]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--tokens", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    peer_tuning.setup(args.threads)
    m = Whisper(args.model)
    mel = torch.randn(3000, m.kv["stt.whisper.encoder.num_mel_bins"]) * 0.5
    prompt = [m.kv["stt.whisper.decoder_start_token_id"], 50259, m.kv["stt.whisper.transcribe_token_id"],
              m.kv["stt.whisper.no_timestamps_token_id"]]
    ways = {"batched": attend, "per-head": attend_per_head}
    tried = {name: peer_tuning.best_ms(lambda f=f: encoder(m, mel, f), repeat=1)[0] for name, f in ways.items()}
    way = min(tried, key=tried.get)
    best_enc, enc = peer_tuning.best_ms(lambda: encoder(m, mel, ways[way]), repeat=args.repeat, warmup=0)
    best_dec, _ = peer_tuning.best_ms(lambda: greedy(m, enc, prompt, args.tokens), repeat=args.repeat)
    print("encoder_ms %.3f" % best_enc)
    print("decoder_ms %.3f" % best_dec)
    print(peer_tuning.configuration("%s attention (batched %.0f ms, per-head %.0f ms in warm-up)" %
                                    (way, tried["batched"], tried["per-head"])))


if __name__ == "__main__":
    main()
