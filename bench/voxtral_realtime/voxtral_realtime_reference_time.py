"""Times a PyTorch voxtral_realtime on a model file (F32 weights, K/V caches, batched-matmul attention).

    voxtral_realtime_reference_time.py MODEL.gguf --threads N --seconds S [--steps 64] [--repeat 3]

Whole clip: the causal embedder, sliding-window encoder and projector on S seconds of (random)
log-mel frames, the prefill of the 63-token prompt at delay 30 and greedy steps against the
cache, each adding its audio token. Streaming step: what one step of 80 ms of new audio costs,
the embedder and encoder on the new frames against the encoder's K/V cache of the last window,
then one decoder step. The log-mel front end is not timed. Prints
"encoder_ms <best> prefill_ms <best> step_ms <best per token> stream_step_ms <best per step>"
and, on stderr ("# "), the peer's configuration.
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "transcribe", "testkit",
                                "python"))
from gguf_file import read_gguf  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peer_tuning  # noqa: E402

torch.set_grad_enabled(False)
P = "stt.voxtral_realtime."
DELAY, LEFT_PAD = 30, 32


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope_tables(hd, theta, n):
    inv = theta ** (-torch.arange(0, hd // 2, dtype=torch.float64) * 2.0 / hd)
    ang = torch.arange(n, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cos(ang).float(), torch.sin(ang).float()


def rope(x, cos, sin):
    """x (n, heads, hd); cos/sin (n, hd/2)."""
    half = x.shape[-1] // 2
    c, s = cos[:, None, :], sin[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


class Model:
    def __init__(self, path, max_frames, max_tokens):
        kv, t = read_gguf(path)
        self.kv = kv
        self.t = {k: torch.from_numpy(np.ascontiguousarray(v, dtype=np.float32)) for k, v in t.items()}
        g = lambda k: kv[P + k]  # noqa: E731
        self.eh, self.ehd, self.el = g("encoder.n_heads"), g("encoder.head_dim"), g("encoder.n_layers")
        self.eeps, self.W, self.S = g("encoder.rms_norm_eps"), g("encoder.sliding_window"), g("projector.downsample_factor")
        self.Hq, self.Hkv, self.hd = g("decoder.n_heads"), g("decoder.n_kv_heads"), g("decoder.head_dim")
        self.eps, self.layers = g("decoder.rms_norm_eps"), g("decoder.n_layers")
        self.ecos, self.esin = rope_tables(self.ehd, g("encoder.rope_theta"), max_frames)
        self.dcos, self.dsin = rope_tables(self.hd, g("decoder.rope_theta"), max_tokens)
        # The delay-conditioned feed-forward norms, once.
        inv = self.t["dec.time_embed.inv_freq"].double()
        tv = torch.cat([torch.cos(DELAY * inv), torch.sin(DELAY * inv)]).float()
        self.ffn_norm = []
        for i in range(self.layers):
            p = "dec.blocks.%d." % i
            s = F.linear(F.gelu(F.linear(tv, self.t[p + "ada.linear_1.weight"])), self.t[p + "ada.linear_2.weight"])
            self.ffn_norm.append(self.t[p + "norm_ffn.weight"] * (1 + s))

    def embed(self, mel, conv0=None, conv1=None):
        """mel (M, n): with caches the streaming chunk, else the whole clip padded on the left."""
        t = self.t
        x = torch.cat([conv0, mel], 1) if conv0 is not None else F.pad(mel, (2, 0))
        x = F.gelu(F.conv1d(x[None], t["enc.conv.0.weight"], t["enc.conv.0.bias"]))
        x = torch.cat([conv1, x], 2) if conv1 is not None else F.pad(x, (1, 0))
        return F.gelu(F.conv1d(x, t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=2))[0].T

    def encode(self, x, start, cache):
        """x (n, D) frames from absolute frame `start`; cache [(k, v)] of the last window per layer."""
        t, n, H, hd = self.t, x.shape[0], self.eh, self.ehd
        cos, sin = self.ecos[start:start + n], self.esin[start:start + n]
        for i in range(self.el):
            p = "enc.blocks.%d." % i
            h = rms(x, t[p + "norm_attn.weight"], self.eeps)
            q = rope(F.linear(h, t[p + "attn.q.weight"], t[p + "attn.q.bias"]).view(n, H, hd), cos, sin)
            k = rope(F.linear(h, t[p + "attn.k.weight"]).view(n, H, hd), cos, sin)
            v = F.linear(h, t[p + "attn.v.weight"], t[p + "attn.v.bias"]).view(n, H, hd)
            if len(cache) > i:
                k, v = torch.cat([cache[i][0], k]), torch.cat([cache[i][1], v])
                cache[i] = (k[-(self.W - 1):], v[-(self.W - 1):])
            else:
                cache.append((k[-(self.W - 1):], v[-(self.W - 1):]))
            m = k.shape[0]
            qi = torch.arange(m - n, m)[:, None]
            kj = torch.arange(m)[None, :]
            allowed = (kj <= qi) & (qi - kj < self.W)
            a = attend(q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1), allowed)
            x = x + F.linear(a.transpose(0, 1).reshape(n, -1), t[p + "attn.out.weight"], t[p + "attn.out.bias"])
            f = rms(x, t[p + "norm_ffn.weight"], self.eeps)
            x = x + F.linear(F.silu(F.linear(f, t[p + "ffn.gate.weight"])) * F.linear(f, t[p + "ffn.up.weight"]),
                             t[p + "ffn.down.weight"], t[p + "ffn.down.bias"])
        x = rms(x, t["enc.final_norm.weight"], self.eeps)
        n_tok = n // self.S
        x = x[:n_tok * self.S].reshape(n_tok, -1)
        return F.linear(F.gelu(F.linear(x, t["proj.linear_1.weight"])), t["proj.linear_2.weight"])

    def decode(self, ids, audio, start, cache):
        """Rows at positions start.. appended to cache [(k, v)]; the last row's logits."""
        t, n = self.t, ids.shape[0]
        x = t["dec.token_embd.weight"][ids] + audio
        cos, sin = self.dcos[start:start + n], self.dsin[start:start + n]
        for i in range(self.layers):
            p = "dec.blocks.%d." % i
            h = rms(x, t[p + "norm_attn.weight"], self.eps)
            q = rope(F.linear(h, t[p + "attn.q.weight"]).view(n, self.Hq, self.hd), cos, sin)
            k = rope(F.linear(h, t[p + "attn.k.weight"]).view(n, self.Hkv, self.hd), cos, sin)
            v = F.linear(h, t[p + "attn.v.weight"]).view(n, self.Hkv, self.hd)
            if len(cache) > i:
                k, v = torch.cat([cache[i][0], k]), torch.cat([cache[i][1], v])
                cache[i] = (k, v)
            else:
                cache.append((k, v))
            r = self.Hq // self.Hkv
            K, V = k.repeat_interleave(r, 1).transpose(0, 1), v.repeat_interleave(r, 1).transpose(0, 1)
            a = attend(q.transpose(0, 1), K, V, causal=n > 1)
            x = x + F.linear(a.transpose(0, 1).reshape(n, -1), t[p + "attn.o.weight"])
            f = rms(x, self.ffn_norm[i], self.eps)
            x = x + F.linear(F.silu(F.linear(f, t[p + "ffn.gate.weight"])) * F.linear(f, t[p + "ffn.up.weight"]),
                             t[p + "ffn.down.weight"])
        return F.linear(rms(x[-1:], t["dec.output_norm.weight"], self.eps), t["dec.token_embd.weight"])[0]


def attend(q, k, v, allowed=None, causal=False):
    """q (h, n, d), k and v (h, m, d); a causal mask puts the n queries at the last n keys."""
    s = torch.bmm(q, k.transpose(1, 2)).mul_(1.0 / math.sqrt(q.shape[-1]))
    if causal:
        n, m = q.shape[1], k.shape[1]
        allowed = torch.ones(n, m, dtype=torch.bool).tril(m - n)
    if allowed is not None:
        s = s.masked_fill(~allowed, float("-inf"))
    return torch.bmm(torch.softmax(s, -1), v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--steps", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(0)
    m = Model(a.model, 1 << 16, 1 << 14)
    # Mel frames of the clip padded as the single run pads it (32 tokens in front, 41 behind).
    alpt, M, hop = m.kv[P + "projector.audio_length_per_tok"], m.kv[P + "encoder.num_mel_bins"], m.kv["stt.frontend.hop_length"]
    spt = alpt * hop
    samples = int(a.seconds * 16000)
    padded = (samples + spt - 1) // spt * spt + (LEFT_PAD + DELAY + 11) * spt
    frames = padded // hop
    mel = torch.randn(M, frames)
    emb = m.t["dec.token_embd.weight"]
    T = 1 + LEFT_PAD + DELAY
    ids = torch.full((T,), 1, dtype=torch.long)
    best = [1e30, 1e30, 1e30, 1e30]
    new_mel = 2 * m.S  # one audio token of mel frames per streaming step
    stream_mel = torch.randn(M, 2 * m.W + a.steps * new_mel)
    stream_spent = [0.0, 0.0]  # process CPU and wall seconds of the timed streaming steps
    for rep in range(a.repeat + 1):  # the first pass warms up
        c0 = time.process_time()
        t0 = time.perf_counter()
        audio = m.encode(m.embed(mel), 0, [])
        t1 = time.perf_counter()
        cache = []
        logits = m.decode(ids, audio[:T], 0, cache)
        t2 = time.perf_counter()
        for s in range(a.steps):
            tok = int(torch.argmax(logits))
            logits = m.decode(torch.tensor([tok]), audio[T + s:T + s + 1], T + s, cache)
        t3 = time.perf_counter()
        # Streaming: the encoder cache already holds a window of frames; each step adds one token.
        enc_cache = []
        m.encode(m.embed(stream_mel[:, :2 * m.W]), 0, enc_cache)
        conv0, conv1 = stream_mel[:, 2 * m.W - 2:2 * m.W], torch.zeros(1, m.t["enc.conv.1.bias"].shape[0], 1)
        at, frame = 2 * m.W, m.W
        c4 = time.process_time()
        t4 = time.perf_counter()
        for s in range(a.steps):
            chunk = stream_mel[:, at:at + new_mel]
            tok_audio = m.encode(m.embed(chunk, conv0, conv1), frame, enc_cache)
            conv0 = chunk[:, -2:]
            at, frame = at + new_mel, frame + new_mel // 2
            tok = int(torch.argmax(logits))
            logits = m.decode(torch.tensor([tok]), tok_audio, T + a.steps + s, cache)
        t5 = time.perf_counter()
        if rep > 0:
            c5 = time.process_time()
            peer_tuning.account(c5 - c0, t5 - t0)
            stream_spent[0] += c5 - c4
            stream_spent[1] += t5 - t4
            best = [min(best[0], t1 - t0), min(best[1], t2 - t1), min(best[2], (t3 - t2) / a.steps),
                    min(best[3], (t5 - t4) / a.steps)]
    blas = [l.strip() for l in torch.__config__.show().splitlines() if "BLAS_INFO" in l or "LAPACK_INFO" in l]
    print("# torch %s, %d threads, F32 weights, bmm attention, K/V caches, %s, %s" % (
        torch.__version__, a.threads, "; ".join(blas) or "BLAS ?",
        " ".join("%s=%s" % (k, os.environ.get(k, "-")) for k in ("MALLOC_MMAP_MAX_", "MALLOC_TRIM_THRESHOLD_",
                                                                   "MALLOC_TOP_PAD_", "OPENBLAS_NUM_THREADS"))))
    print("encoder_ms %.3f" % (best[0] * 1e3))
    print("prefill_ms %.3f" % (best[1] * 1e3))
    print("step_ms %.3f" % (best[2] * 1e3))
    print("stream_step_ms %.3f" % (best[3] * 1e3))
    if stream_spent[1] > 0:
        print("stream_cpu_per_wall %.3f" % (stream_spent[0] / stream_spent[1]))


if __name__ == "__main__":
    main()
