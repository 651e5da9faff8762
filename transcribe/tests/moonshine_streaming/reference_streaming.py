"""PyTorch reference of the moonshine_streaming recogniser, written from the model description.

usage: reference_streaming.py MODEL.gguf AUDIO.f32 OUT_DIR [MODEL AUDIO OUT_DIR ...]
The audio is right-padded with zeros to whole frames. Writes OUT_DIR/encoder.f32 (T x E),
OUT_DIR/adapted.f32 (T x D) and OUT_DIR/tokens.f32 (greedy ids as floats, then 1.0 when the
end token stopped the decode, else 0.0).
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from gguf_file import read_gguf

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "moonshine"))
from moonshine_reference import attention, decoder_logits, ln, main, rotary_dims, t, write_outputs  # noqa: E402


def window_mask(T, left, right):
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    ok = (i - left < j) & (j < i + right)
    return torch.where(ok, torch.tensor(0.0), torch.tensor(float("-inf")))


class Model:
    def __init__(self, path):
        kv, ts = read_gguf(path)
        self.w = {k: t(v) for k, v in ts.items()}
        p = "stt.moonshine_streaming."
        g = lambda k, d=None: kv.get(p + k, d)
        self.frame_len = g("encoder.frame_len")
        self.enc_layers = g("encoder.n_layers")
        self.enc_heads = g("encoder.n_heads")
        self.enc_hd = g("encoder.head_dim")
        self.windows = g("encoder.sliding_windows")
        self.dec_layers = g("decoder.n_layers")
        self.dec_heads = g("decoder.n_heads")
        self.dec_hd = g("decoder.head_dim")
        self.ffn = g("decoder.ffn_dim")
        self.cap = g("decoder.max_position_embeddings")
        self.eos = g("eos_token_id")
        self.start = g("decoder_start_token_id")
        self.eps = g("cmvn_eps", 1e-6)
        self.base = g("rope_theta", 10000.0)
        self.proj = g("adapter_has_proj", False)
        self.rot = rotary_dims(self.dec_hd, g("partial_rotary_factor", 0.8))

    def encode(self, audio):
        w = self.w
        x = audio.view(-1, self.frame_len)
        mean = x.mean(dim=1, keepdim=True)
        var = ((x - mean) ** 2).mean(dim=1, keepdim=True)
        x = (x - mean) / torch.sqrt(var + self.eps)
        x = torch.asinh(x * torch.exp(w["enc.embedder.comp.log_k"][0]))
        x = F.silu(x @ w["enc.embedder.linear.weight"].T)  # (F, E)
        x = x.T[None]
        x = F.silu(F.conv1d(F.pad(x, (4, 0)), w["enc.embedder.conv1.weight"], w["enc.embedder.conv1.bias"], stride=2))
        x = F.conv1d(F.pad(x, (4, 0)), w["enc.embedder.conv2.weight"], w["enc.embedder.conv2.bias"], stride=2)
        x = x[0].T  # (T, E)
        T = x.shape[0]
        for l in range(self.enc_layers):
            b = f"enc.blocks.{l}."
            mask = window_mask(T, self.windows[2 * l], self.windows[2 * l + 1])
            h = ln(x, w[b + "norm_attn.weight"])
            q, k, v = (h @ w[b + f"attn.{n}.weight"].T for n in "qkv")
            a = attention(q, k, v, self.enc_heads, self.enc_hd, mask)
            x = x + a @ w[b + "attn.out.weight"].T
            h = ln(x, w[b + "norm_ffn.weight"])
            h = F.gelu(h @ w[b + "ffn.fc1.weight"].T + w[b + "ffn.fc1.bias"])
            x = x + h @ w[b + "ffn.fc2.weight"].T + w[b + "ffn.fc2.bias"]
        return ln(x, w["enc.final_norm.weight"])

    def adapt(self, enc, offset=0):
        x = enc + self.w["adapter.pos_emb.weight"][offset: offset + enc.shape[0]]
        if self.proj:
            x = x @ self.w["adapter.proj.weight"].T
        return x

    def logits(self, mem, tokens):
        return decoder_logits(self.w, tokens, mem, self.dec_layers, self.dec_heads, self.dec_hd, self.ffn, self.rot,
                              self.base, "dec.lm_head.weight")

    def budget(self, T):
        g = 4 * self.frame_len * T * 13 // 32000 + 24
        return min(g, self.cap)

    def greedy(self, mem):
        G = self.budget(mem.shape[0])
        seq, out = [self.start], []
        while True:
            nxt = int(torch.argmax(self.logits(mem, seq)[-1]))
            if nxt == self.eos:
                return out, True
            out.append(nxt)
            seq.append(nxt)
            if len(seq) - 1 >= G:
                return out, False


def one(model_path, audio_path, out_dir):
    m = Model(model_path)
    audio = np.fromfile(audio_path, dtype=np.float32)
    pad = (-len(audio)) % m.frame_len
    audio = t(np.concatenate([audio, np.zeros(pad, np.float32)]))
    enc = m.encode(audio)
    mem = m.adapt(enc)
    tokens, ended = m.greedy(mem)
    write_outputs(out_dir, {"encoder": enc, "adapted": mem}, tokens, ended)


if __name__ == "__main__":
    main(one)
