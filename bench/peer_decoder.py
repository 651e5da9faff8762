"""The causal language model of the audio-language PyTorch peers: pre-norm blocks with RMS norms,
grouped-query attention over a growing K/V cache (each key/value head serves its query heads
without being copied), NeoX rotary positions, optional per-head query/key norms, SwiGLU, and a
vocabulary head; and the timing loop the peers share."""
import math
import time

import torch
import torch.nn.functional as F

import peer_tuning


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def grouped_attention(q, k, v, start):
    """q (n, Hq, hd) at positions start..; k, v (m, Hkv, hd) for positions 0..m-1."""
    n, Hq, hd = q.shape
    m, Hkv, _ = k.shape
    r = Hq // Hkv
    qg = q.view(n, Hkv, r, hd).permute(1, 2, 0, 3).reshape(Hkv, r * n, hd)
    s = (qg @ k.permute(1, 2, 0)) / math.sqrt(hd)
    if n > 1:
        hidden = torch.arange(m)[None, :] > (start + torch.arange(n))[:, None]
        s = s.view(Hkv, r, n, m).masked_fill(hidden, float("-inf")).view(Hkv, r * n, m)
    o = torch.softmax(s, -1) @ v.transpose(0, 1)
    return o.view(Hkv, r, n, hd).permute(2, 0, 1, 3).reshape(n, Hq * hd)


class CausalLM:
    def __init__(self, w, n_layers, Hq, Hkv, hd, eps, theta, head, qk_norm):
        self.w, self.layers, self.Hq, self.Hkv, self.hd = w, n_layers, Hq, Hkv, hd
        self.eps, self.theta, self.head, self.qk_norm = eps, theta, head, qk_norm

    def decode(self, x, start, cache):
        """x (n, H) rows at positions start.., appending to cache [(k, v)] per layer; the last row's logits."""
        w, n, hd = self.w, x.shape[0], self.hd
        pos = torch.arange(start, start + n, dtype=torch.float32)
        inv = self.theta ** (-torch.arange(0, hd // 2, dtype=torch.float32) * 2.0 / hd)
        ang = pos[:, None] * inv[None, :]
        cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]

        def rope(t):
            t1, t2 = t[..., :hd // 2], t[..., hd // 2:]
            return torch.cat([t1 * cos - t2 * sin, t2 * cos + t1 * sin], dim=-1)

        for i in range(self.layers):
            p = "dec.blocks.%d." % i
            h = rms(x, w[p + "norm_attn.weight"], self.eps)
            q = F.linear(h, w[p + "attn.q.weight"]).view(n, self.Hq, hd)
            k = F.linear(h, w[p + "attn.k.weight"]).view(n, self.Hkv, hd)
            if self.qk_norm:
                q, k = rms(q, w[p + "attn.q_norm.weight"], self.eps), rms(k, w[p + "attn.k_norm.weight"], self.eps)
            q, k = rope(q), rope(k)
            v = F.linear(h, w[p + "attn.v.weight"]).view(n, self.Hkv, hd)
            if len(cache) <= i:
                cache.append((k, v))
            else:
                cache[i] = (torch.cat([cache[i][0], k]), torch.cat([cache[i][1], v]))
            x = x + F.linear(grouped_attention(q, cache[i][0], cache[i][1], start), w[p + "attn.o.weight"])
            f = rms(x, w[p + "norm_ffn.weight"], self.eps)
            x = x + F.linear(F.silu(F.linear(f, w[p + "ffn.gate.weight"])) * F.linear(f, w[p + "ffn.up.weight"]),
                             w[p + "ffn.down.weight"])
        last = rms(x[-1:], w["dec.output_norm.weight"], self.eps)
        return F.linear(last, w[self.head])[0]


def time_stages(encode, prompt_rows, lm, emb, steps, repeat):
    """Times encode(), the prefill of prompt_rows(its output) and `steps` greedy steps with the
    cache, a warm-up pass first and then the best of `repeat`; prints the configuration line and
    "encoder_ms", "prefill_ms" and "step_ms" (per token), one per line."""
    best = [1e30, 1e30, 1e30]
    for r in range(repeat + 1):
        c0 = time.process_time()
        t0 = time.perf_counter()
        audio = encode()
        t1 = time.perf_counter()
        x = prompt_rows(audio)
        cache = []
        logits = lm.decode(x, 0, cache)
        t2 = time.perf_counter()
        for s in range(steps):
            tok = int(torch.argmax(logits))
            logits = lm.decode(emb[tok:tok + 1], x.shape[0] + s, cache)
        t3 = time.perf_counter()
        if r > 0:
            peer_tuning.account(time.process_time() - c0, t3 - t0)
            best = [min(best[0], t1 - t0), min(best[1], t2 - t1), min(best[2], (t3 - t2) / steps)]
    print(peer_tuning.configuration("F32 weights, warm-up pass, best of %d" % repeat))
    print("encoder_ms %.3f" % (best[0] * 1e3))
    print("prefill_ms %.3f" % (best[1] * 1e3))
    print("step_ms %.3f" % (best[2] * 1e3))
