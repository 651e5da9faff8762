"""Times a PyTorch sortformer on a model file: streaming diarization of random log-mel frames of
the given length, chunk by chunk as the library runs it. Every chunk's window (with its left and
right context) goes through the subsampling stack alone; the speaker cache, the FIFO and the
chunk's frames then go through the FastConformer blocks (full attention), the projection, the
post-norm Transformer and the sigmoid speaker head. Emitted frames enter the FIFO; when it
overflows, at least `period` frames move to the speaker cache, which is cut back to `spkcache`
frames when longer (the peer keeps the frames with the highest speaker probability: the same
sizes as the library's selection, which is host work on a few hundred rows).

    sortformer_reference_time.py MODEL.gguf --threads N --seconds S --chunk C --lc L --rc R
                                 --fifo F --spkcache K --period P [--repeat 3]
Prints its configuration as a "# " line, then "diarize_ms <best>" and "chunks <count>".
"""
import math
import os
import sys

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
import peer_timing as pt  # noqa: E402
import peer_tuning  # noqa: E402
from parakeet_reference_time import conformer_block, positions, subsample  # noqa: E402


class Model:
    def __init__(self, path):
        self.kv, self.w = pt.load(path)
        g = lambda k: self.kv["stt.sortformer." + k]  # noqa: E731
        self.d, self.H, self.layers, self.K = (g("encoder.d_model"), g("encoder.n_heads"), g("encoder.n_layers"),
                                               g("encoder.conv_kernel"))
        self.sub, self.S = g("encoder.subsampling_factor"), g("max_speakers")
        self.tf_layers, self.tf_heads = g("transformer.n_layers"), g("transformer.n_heads")
        self.mels = self.kv["stt.frontend.num_mels"]
        for k, v in list(self.w.items()):
            if v.dim() == 3 and v.shape[-1] == 1:
                self.w[k] = v[..., 0].contiguous()
        self.L = self.R = 0

    def tf_block(self, i, x):
        w, p = self.w, "tf.blocks.%d." % i
        T, d = x.shape
        H = self.tf_heads
        lin = lambda x, n: F.linear(x, w[p + n + ".weight"], w[p + n + ".bias"])  # noqa: E731
        ln = lambda x, n: F.layer_norm(x, (d,), w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)  # noqa: E731
        q, k, v = (lin(x, "attn." + n).view(T, H, d // H).transpose(0, 1) for n in "qkv")
        a = (torch.softmax(q @ k.transpose(1, 2) / math.sqrt(d // H), -1) @ v).transpose(0, 1).reshape(T, d)
        x1 = ln(lin(a, "attn.out") + x, "norm_1")
        return ln(lin(F.relu(lin(x1, "ff.in")), "ff.out") + x1, "norm_2")

    def network(self, emb):
        """Speaker probabilities (T, S) of subsampled frames (T, d)."""
        w = self.w
        x = emb * math.sqrt(self.d)
        self.L = self.R = x.shape[0] - 1
        pe = positions(self.d, self.L, self.R)
        for i in range(self.layers):
            x = conformer_block(self, i, x, pe, block=x.shape[0])
        x = F.linear(x, w["diar.encoder_proj.weight"], w["diar.encoder_proj.bias"])
        for i in range(self.tf_layers):
            x = self.tf_block(i, x)
        x = F.relu(F.linear(F.relu(x), w["diar.fc1.weight"], w["diar.fc1.bias"]))
        return torch.sigmoid(F.linear(x, w["diar.single_spk_head.weight"], w["diar.single_spk_head.bias"]))


def stream(m, mel, a):
    """The chunk loop; the number of chunks."""
    sub, n = m.sub, mel.shape[1]
    d, S = m.d, m.S
    cache, cache_p = torch.zeros(0, d), torch.zeros(0, S)
    fifo, fifo_p = torch.zeros(0, d), torch.zeros(0, S)
    s = chunks = 0
    while s < n:
        end = min(n, s + sub * a.chunk)
        lc_mel, rc_mel = min(s, sub * a.lc), min(n - end, sub * a.rc)
        emb = subsample(m, mel[:, s - lc_mel:end + rc_mel])
        lc, rc = (lc_mel + sub // 2) // sub, (rc_mel + sub - 1) // sub
        c, f = cache.shape[0], fifo.shape[0]
        probs = m.network(torch.cat([cache, fifo, emb]))
        emitted = max(0, emb.shape[0] - lc - rc)
        cache_p = probs[:c]
        fifo = torch.cat([fifo, emb[lc:lc + emitted]])
        fifo_p = torch.cat([probs[c:c + f], probs[c + f + lc:c + f + lc + emitted]])
        if fifo.shape[0] > a.fifo:
            pop = min(max(a.period, fifo.shape[0] - a.fifo), fifo.shape[0])
            cache, cache_p = torch.cat([cache, fifo[:pop]]), torch.cat([cache_p, fifo_p[:pop]])
            fifo, fifo_p = fifo[pop:], fifo_p[pop:]
            if cache.shape[0] > a.spkcache:
                keep = torch.topk(cache_p.max(-1).values, a.spkcache).indices.sort().values
                cache, cache_p = cache[keep], cache_p[keep]
        s, chunks = end, chunks + 1
    return chunks


def main():
    def stream_options(ap):
        for name in ("chunk", "lc", "rc", "fifo", "spkcache", "period"):
            ap.add_argument("--" + name, type=int, required=True)

    a = pt.arguments(__doc__, stream_options)
    m = Model(a.model)
    gen = torch.Generator().manual_seed(1)
    stream(m, torch.randn(m.mels, 3000, generator=gen), a)  # warm-up on 30 s
    mel = torch.randn(m.mels, a.seconds * 100, generator=gen)
    best, chunks = peer_tuning.best_ms(lambda: stream(m, mel, a), a.repeat, warmup=0)
    print("diarize_ms %.3f" % best)
    print("chunks %d" % chunks)


if __name__ == "__main__":
    main()
