"""PyTorch reference of the moonshine recogniser, written from the model description.

usage: reference_moonshine.py MODEL.gguf AUDIO.f32 OUT_DIR [MODEL AUDIO OUT_DIR ...]
Writes OUT_DIR/encoder.f32 (T x D, frame-major) and OUT_DIR/tokens.f32 (greedy ids, as floats,
followed by 1.0 when the end token stopped the decode and 0.0 when the position cap did).
"""

import numpy as np
import torch
import torch.nn.functional as F

from gguf_file import read_gguf
from moonshine_reference import attention, decoder_logits, ln, main, rope, rotary_dims, t, write_outputs


class Moonshine:
    def __init__(self, path):
        kv, ts = read_gguf(path)
        self.w = {k: t(v) for k, v in ts.items()}
        p = "stt.moonshine."
        self.d = kv[p + "encoder.d_model"]
        self.h_enc = kv[p + "encoder.n_heads"]
        self.h_dec = kv[p + "decoder.n_heads"]
        self.n_enc = kv[p + "encoder.n_layers"]
        self.n_dec = kv[p + "decoder.n_layers"]
        self.ffn = kv[p + "decoder.ffn_dim"]
        self.cap = kv[p + "decoder.max_position_embeddings"]
        self.eos = kv[p + "eos_token_id"]
        self.start = kv[p + "decoder_start_token_id"]
        self.strides = kv[p + "conv_stem.strides"]
        self.gn_eps = kv.get(p + "conv_stem.groupnorm_eps", 1e-5)
        self.base = kv.get(p + "rope_theta", 10000.0)
        factor = kv.get(p + "partial_rotary_factor", 0.9)
        self.rot = rotary_dims(self.d // self.h_dec, factor)

    def encode(self, audio):
        w = self.w
        x = audio[None, None, :]
        x = torch.tanh(F.conv1d(x, w["enc.conv.0.weight"], stride=self.strides[0]))
        x = F.group_norm(x, 1, eps=self.gn_eps)
        x = x * w["enc.conv.norm.weight"][None, :, None] + w["enc.conv.norm.bias"][None, :, None]
        x = F.gelu(F.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=self.strides[1]))
        x = F.gelu(F.conv1d(x, w["enc.conv.2.weight"], w["enc.conv.2.bias"], stride=self.strides[2]))
        x = x[0].T  # (T, D)
        T = x.shape[0]
        pos = torch.arange(T)
        for l in range(self.n_enc):
            b = f"enc.blocks.{l}."
            h = ln(x, w[b + "norm_attn.weight"])
            q = h @ w[b + "attn.q.weight"].T
            k = h @ w[b + "attn.k.weight"].T
            v = h @ w[b + "attn.v.weight"].T
            hd = self.d // self.h_enc
            q = rope(q.view(T, self.h_enc, hd), pos, self.rot, self.base).reshape(T, self.d)
            k = rope(k.view(T, self.h_enc, hd), pos, self.rot, self.base).reshape(T, self.d)
            x = x + attention(q, k, v, self.h_enc, hd) @ w[b + "attn.out.weight"].T
            h = ln(x, w[b + "norm_ffn.weight"])
            h = F.gelu(h @ w[b + "ffn.fc1.weight"].T + w[b + "ffn.fc1.bias"])
            x = x + h @ w[b + "ffn.fc2.weight"].T + w[b + "ffn.fc2.bias"]
        return ln(x, w["enc.final_norm.weight"])

    def logits(self, enc, tokens):
        return decoder_logits(self.w, tokens, enc, self.n_dec, self.h_dec, self.d // self.h_dec, self.ffn, self.rot,
                              self.base, "dec.token_embd.weight")

    def greedy(self, enc):
        seq = [self.start]
        out = []
        ended = False
        while len(seq) <= self.cap:
            nxt = int(torch.argmax(self.logits(enc, seq)[-1]))
            if nxt == self.eos:
                ended = True
                break
            out.append(nxt)
            seq.append(nxt)
            if len(seq) - 1 >= self.cap:
                break
        return out, ended


def one(model_path, audio_path, out_dir):
    audio = t(np.fromfile(audio_path, dtype=np.float32))
    m = Moonshine(model_path)
    enc = m.encode(audio)
    tokens, ended = m.greedy(enc)
    write_outputs(out_dir, {"encoder": enc}, tokens, ended)


if __name__ == "__main__":
    main(one)
