"""Times PyTorch granite_speech_nar (the test reference's encoder, BPE draft head and projector,
in float32) on a model file: stacked features of the given frame count through the encoder, the
draft and the projector; and the one bidirectional pass of the language model over the audio
tokens and the given number of slots, with the arg-max of every slot's logits.

    granite_nar_reference_time.py MODEL.gguf --threads N --frames T --slots M [--repeat 3]
Prints "# ..." configuration, then "encoder_ms <best>" and "refine_ms <best>"."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "granite_nar"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "granite"))
import peer_timing as pt  # noqa: E402
import peer_tuning  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
import reference_granite_nar as ref  # noqa: E402


class LanguageModel:
    """The Granite blocks over all positions at once, every position attending to every other."""

    def __init__(self, kv, W):
        d = "stt.granite_nar.text."
        self.W, self.L = W, kv[d + "n_layers"]
        self.nh, self.nkv, self.hd = kv[d + "n_heads"], kv[d + "n_kv_heads"], kv[d + "head_dim"]
        self.eps, self.r, self.emb = kv[d + "rms_norm_eps"], kv[d + "residual_multiplier"], kv[d + "embedding_multiplier"]
        self.attn, self.logits, self.theta = (kv[d + "attention_multiplier"], kv[d + "logits_scaling"],
                                              kv[d + "rope_theta"])

    def rms(self, x, w):
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + self.eps) * w

    def __call__(self, e, n_text):
        W, T, hd = self.W, e.shape[0], self.hd
        inv = self.theta ** (-torch.arange(0, hd // 2, dtype=torch.float32) * 2 / hd)
        ang = torch.arange(T, dtype=torch.float32)[:, None] * inv[None]
        cos, sin = ang.cos()[:, None], ang.sin()[:, None]

        def rope(t):
            a, b = t[..., :hd // 2], t[..., hd // 2:]
            return torch.cat([a * cos - b * sin, b * cos + a * sin], -1)

        g = self.nh // self.nkv
        x = e * self.emb
        for l in range(self.L):
            b = "dec.blocks.%d." % l
            h = self.rms(x, W[b + "norm_attn.weight"])
            q = rope(F.linear(h, W[b + "attn.q.weight"]).view(T, self.nh, hd))
            k = rope(F.linear(h, W[b + "attn.k.weight"]).view(T, self.nkv, hd))
            v = F.linear(h, W[b + "attn.v.weight"]).view(T, self.nkv, hd)
            # Each key/value head serves its g query heads without being copied.
            qg = q.view(T, self.nkv, g, hd).permute(1, 2, 0, 3).reshape(self.nkv, g * T, hd)
            s = torch.softmax((qg @ k.permute(1, 2, 0)) * self.attn, -1)
            a = (s @ v.transpose(0, 1)).view(self.nkv, g, T, hd).permute(2, 0, 1, 3).reshape(T, self.nh * hd)
            x = x + self.r * F.linear(a, W[b + "attn.o.weight"])
            h2 = self.rms(x, W[b + "norm_ffn.weight"])
            f = F.silu(F.linear(h2, W[b + "ffn.gate.weight"])) * F.linear(h2, W[b + "ffn.up.weight"])
            x = x + self.r * F.linear(f, W[b + "ffn.down.weight"])
        y = self.rms(x[T - n_text:], W["dec.output_norm.weight"])
        return torch.argmax(F.linear(y, W["dec.token_embd.weight"]) / self.logits, -1)


def main():
    def sizes(ap):
        ap.add_argument("--frames", type=int, default=1500)
        ap.add_argument("--slots", type=int, default=377)

    a = pt.arguments(__doc__, sizes)
    kv, W = pt.load(a.model)
    ref.W_.update(W)
    x = torch.randn(a.frames, kv["stt.granite_nar.encoder.input_dim"], generator=torch.Generator().manual_seed(1))

    def encode():
        enc, last, blank = ref.encoder(x, kv, W, {})
        ref.bpe_draft(last, blank, kv)
        return ref.projector(enc, kv, W, {})

    enc_ms, audio = peer_tuning.best_ms(encode, a.repeat)
    S = min(audio.shape[0], a.frames // kv["stt.granite_nar.projector.downsample_rate"])
    slots = torch.full((a.slots,), kv["tokenizer.ggml.eos_token_id"], dtype=torch.long)
    slots[1::2] = torch.randint(0, W["dec.token_embd.weight"].shape[0], (a.slots // 2,))
    lm = LanguageModel(kv, W)
    e = torch.cat([audio[:S] / kv["stt.granite_nar.text.embedding_multiplier"], W["dec.token_embd.weight"][slots]])
    refine_ms = pt.best_ms(lambda: lm(e, a.slots), a.repeat)
    print("encoder_ms %.3f" % enc_ms)
    print("refine_ms %.3f" % refine_ms)


if __name__ == "__main__":
    main()
