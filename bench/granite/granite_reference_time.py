"""Times PyTorch granite speech (the test reference's encoder and Q-Former, in float32) on a
model file: the stacked features of the given length through the encoder and the projector;
and one greedy decode step of the language model with a key/value cache after a 330-token
prompt (mean of 32 steps).

    granite_reference_time.py MODEL.gguf --threads N --seconds S [--repeat 3]
Prints "# ..." configuration, then "encoder_ms <best>" and "step_ms <best>"."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "granite"))
import peer_timing as pt  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
import reference_granite as ref  # noqa: E402

START, STEPS = 330, 32


class Decoder:
    """The Granite language model one token at a time, keys and values cached per block."""

    def __init__(self, kv, W):
        d = "stt.granite.decoder."
        self.W, self.L = W, kv[d + "n_layers"]
        self.nh, self.nkv, self.hd = kv[d + "n_heads"], kv[d + "n_kv_heads"], kv[d + "head_dim"]
        self.eps, self.r = kv[d + "rms_norm_eps"], kv[d + "residual_multiplier"]
        self.emb, self.attn, self.logits = (kv[d + "embedding_multiplier"], kv[d + "attention_multiplier"],
                                            kv[d + "logits_scaling"])
        inv = kv[d + "rope_theta"] ** (-torch.arange(0, self.hd // 2, dtype=torch.float32) * 2 / self.hd)
        ang = torch.arange(START + STEPS + 8, dtype=torch.float32)[:, None] * inv[None]
        self.cos, self.sin = ang.cos(), ang.sin()
        g = torch.Generator().manual_seed(2)
        self.k = [torch.randn(self.nkv, START + STEPS, self.hd, generator=g) for _ in range(self.L)]
        self.v = [torch.randn(self.nkv, START + STEPS, self.hd, generator=g) for _ in range(self.L)]
        self.head = W.get("dec.output.weight", W["dec.token_embd.weight"])

    def rms(self, x, w):
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + self.eps) * w

    def rope(self, x, p):
        h = self.hd // 2
        a, b = x[..., :h], x[..., h:]
        c, s = self.cos[p], self.sin[p]
        return torch.cat([a * c - b * s, b * c + a * s], -1)

    def step(self, token, p):
        W = self.W
        x = W["dec.token_embd.weight"][token] * self.emb
        rep = self.nh // self.nkv
        for l in range(self.L):
            b = "dec.blocks.%d." % l
            h = self.rms(x, W[b + "norm_attn.weight"])
            q = self.rope(F.linear(h, W[b + "attn.q.weight"]).view(self.nh, self.hd), p)
            self.k[l][:, p] = self.rope(F.linear(h, W[b + "attn.k.weight"]).view(self.nkv, self.hd), p)
            self.v[l][:, p] = F.linear(h, W[b + "attn.v.weight"]).view(self.nkv, self.hd)
            k, v = self.k[l][:, :p + 1], self.v[l][:, :p + 1]
            s = torch.einsum("gqd,gkd->gqk", q.view(self.nkv, rep, self.hd), k) * self.attn
            a = torch.einsum("gqk,gkd->gqd", torch.softmax(s, -1), v).reshape(-1)
            x = x + self.r * F.linear(a, W[b + "attn.o.weight"])
            h2 = self.rms(x, W[b + "norm_ffn.weight"])
            x = x + self.r * F.linear(F.silu(F.linear(h2, W[b + "ffn.gate.weight"])) * F.linear(h2, W[b + "ffn.up.weight"]),
                                      W[b + "ffn.down.weight"])
        return int(torch.argmax(F.linear(self.rms(x, W["dec.output_norm.weight"]), self.head) / self.logits))


def main():
    a = pt.arguments(__doc__)
    kv, W = pt.load(a.model)
    frames = (a.seconds * 100 + 1) // 2
    x = torch.randn(frames, kv["stt.granite.encoder.input_dim"], generator=torch.Generator().manual_seed(1))
    print("encoder_ms %.3f" % pt.best_ms(lambda: ref.projector(ref.encoder(x, kv, W, {}), kv, W, {}), a.repeat),
          flush=True)
    dec = Decoder(kv, W)

    def steps():
        tok = 1000
        for i in range(STEPS):
            tok = dec.step(tok, START + i)

    print("step_ms %.3f" % (pt.best_ms(steps, a.repeat) / STEPS))


if __name__ == "__main__":
    main()
