#!/usr/bin/env python3
"""PyTorch reference of the qwen3_asr encoder and decoder, written from the model description.

    reference_qwen3_asr.py jobs.json

Each job: {"model", "mel" (raw f32, mel rows x frames), "n_frames", "prompt" (token ids), "prefix_len",
"max_new", "out"}. Writes <out>.enc.f32 (audio tokens x output dim), <out>.sub.f32 (the convolution
front's output, chunks x tokens per chunk x width) and <out>.json with the greedy
answer tokens, the top-two logit margin of each, and the first answer step's logits (<out>.logits.f32).
Greedy decoding stops at the end token, at max_new tokens, or after the first step whose margin is
too small for two implementations to agree on.
"""
import json
import sys

import numpy as np
import torch
import torch.nn.functional as Fn

from gguf_file import read_gguf

torch.set_grad_enabled(False)
torch.set_num_threads(1)
MARGIN = 1e-3


def aftercnn(n):
    return (((n + 1) // 2 + 1) // 2 + 1) // 2


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32))


class Model:
    """The decoder is the same Qwen3-style stack in every audio-language family; `prefix` names the keys."""

    def __init__(self, path, prefix="stt.qwen3_asr."):
        kv, tensors = read_gguf(path)
        self.kv = kv
        self.w = {k: t(v) for k, v in tensors.items()}
        g = lambda k: kv[prefix + k]
        self.n_window = kv.get(prefix + "encoder.n_window", 0)
        self.enc_layers, self.enc_heads = g("encoder.n_layers"), g("encoder.n_heads")
        self.dec_layers, self.heads, self.kv_heads = g("decoder.n_layers"), g("decoder.n_heads"), g("decoder.n_kv_heads")
        self.hd, self.eps, self.theta = g("decoder.head_dim"), g("decoder.rms_norm_eps"), g("decoder.rope_theta")
        self.eos = kv["tokenizer.ggml.eos_token_id"]

    def encode(self, mel):
        w = self.w
        rows, n = mel.shape
        c = 2 * self.n_window
        n_chunks = (n + c - 1) // c
        last = n - (n_chunks - 1) * c
        x = torch.zeros(n_chunks, 1, rows, c)
        for i in range(n_chunks):
            ln = last if i == n_chunks - 1 else c
            x[i, 0, :, :ln] = mel[:, i * c:i * c + ln]
        for k in range(3):
            x = Fn.gelu(Fn.conv2d(x, w["enc.conv.%d.weight" % k], w["enc.conv.%d.bias" % k], stride=2, padding=1))
        nc, C, F3, W = x.shape
        x = x.permute(0, 3, 1, 2).reshape(nc, W, C * F3) @ w["enc.conv_out.weight"].T
        self.subsample = x
        D = x.shape[-1]
        h = D // 2
        inc = -np.log(10000.0) / (h - 1)
        pos = np.arange(W)[:, None] * np.exp(np.arange(h) * inc)[None, :]
        pe = t(np.concatenate([np.sin(pos), np.cos(pos)], axis=1))
        x = (x + pe).reshape(nc * W, D)
        n_audio = aftercnn(last) + (n_chunks - 1) * aftercnn(c)
        x = x[:n_audio]
        for i in range(self.enc_layers):
            p = "enc.blocks.%d." % i
            a = Fn.layer_norm(x, (D,), w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], 1e-5)
            hdim = D // self.enc_heads
            q, k, v = (Fn.linear(a, w[p + "attn.%s.weight" % s], w[p + "attn.%s.bias" % s])
                       .reshape(-1, self.enc_heads, hdim).transpose(0, 1) for s in "qkv")
            att = torch.softmax(q @ k.transpose(1, 2) / np.sqrt(hdim), dim=-1) @ v
            x = x + Fn.linear(att.transpose(0, 1).reshape(-1, D), w[p + "attn.out.weight"], w[p + "attn.out.bias"])
            f = Fn.layer_norm(x, (D,), w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], 1e-5)
            f = Fn.linear(Fn.gelu(Fn.linear(f, w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"])),
                          w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"])
            x = x + f
        x = Fn.layer_norm(x, (D,), w["enc.ln_post.weight"], w["enc.ln_post.bias"], 1e-5)
        x = Fn.gelu(Fn.linear(x, w["enc.proj1.weight"], w["enc.proj1.bias"]))
        return Fn.linear(x, w["enc.proj2.weight"], w["enc.proj2.bias"])

    def rms(self, x, weight):
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + self.eps) * weight

    def rope(self, x, pos):  # x [T, heads, hd]; NEOX halves
        half = self.hd // 2
        freq = self.theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / self.hd)
        ang = pos[:, None].double() * freq[None, :]
        cos, sin = ang.cos().float()[:, None, :], ang.sin().float()[:, None, :]
        a, b = x[..., :half], x[..., half:]
        return torch.cat([a * cos - b * sin, b * cos + a * sin], dim=-1)

    def forward(self, x, start, cache):
        """x [T, H] rows at positions start.. -> logits of the last row; cache holds each layer's K, V."""
        w = self.w
        T = x.shape[0]
        pos = torch.arange(start, start + T)
        r = self.heads // self.kv_heads
        for i in range(self.dec_layers):
            p = "dec.blocks.%d." % i
            a = self.rms(x, w[p + "norm_attn.weight"])
            q = (a @ w[p + "attn.q.weight"].T).reshape(T, self.heads, self.hd)
            k = (a @ w[p + "attn.k.weight"].T).reshape(T, self.kv_heads, self.hd)
            v = (a @ w[p + "attn.v.weight"].T).reshape(T, self.kv_heads, self.hd)
            q = self.rope(self.rms(q, w[p + "attn.q_norm.weight"]), pos)
            k = self.rope(self.rms(k, w[p + "attn.k_norm.weight"]), pos)
            if i < len(cache):
                k, v = torch.cat([cache[i][0], k]), torch.cat([cache[i][1], v])
                cache[i] = (k, v)
            else:
                cache.append((k, v))
            kk, vv = k.repeat_interleave(r, dim=1), v.repeat_interleave(r, dim=1)
            s = torch.einsum("qhd,khd->hqk", q, kk) / np.sqrt(self.hd)
            if T > 1:
                s = s + torch.full((T, kk.shape[0]), float("-inf")).triu(start + 1)
            o = torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), vv).reshape(T, -1)
            x = x + o @ w[p + "attn.o.weight"].T
            f = self.rms(x, w[p + "norm_ffn.weight"])
            g = Fn.silu(f @ w[p + "ffn.gate.weight"].T) * (f @ w[p + "ffn.up.weight"].T)
            x = x + g @ w[p + "ffn.down.weight"].T
        h = self.rms(x[-1], w["dec.output_norm.weight"])
        return w["dec.token_embd.weight"] @ h

    def greedy(self, prompt, positions, audio, max_new):
        emb = self.w["dec.token_embd.weight"]
        x = emb[torch.tensor(prompt)].clone()
        x[torch.tensor(positions, dtype=torch.long)] = audio
        cache = []
        lg = self.forward(x, 0, cache)
        first, n = lg, x.shape[0]
        tokens, margins = [], []
        while True:
            top = torch.topk(lg, 2)
            tok = int(top.indices[0])
            margins.append(float(top.values[0] - top.values[1]))
            tokens.append(tok)
            if tok == self.eos or margins[-1] < MARGIN or len(tokens) >= max_new:
                break
            lg = self.forward(emb[tok][None], n, cache)
            n += 1
        return tokens, margins, first


def main():
    with open(sys.argv[1]) as f:
        jobs = json.load(f)
    models = {}
    for job in jobs:
        m = models.setdefault(job["model"], None) or Model(job["model"])
        models[job["model"]] = m
        mel = np.fromfile(job["mel"], dtype=np.float32).reshape(-1, job["n_frames"])
        enc = m.encode(t(mel))
        enc.numpy().astype(np.float32).tofile(job["out"] + ".enc.f32")
        m.subsample.numpy().astype(np.float32).tofile(job["out"] + ".sub.f32")
        audio = t(np.fromfile(job["audio"], dtype=np.float32).reshape(enc.shape)) if job.get("audio") else enc
        positions = job.get("positions") or list(range(job["prefix_len"], job["prefix_len"] + audio.shape[0]))
        tokens, margins, first = m.greedy(job["prompt"], positions, audio, job["max_new"])
        first.numpy().astype(np.float32).tofile(job["out"] + ".logits.f32")
        with open(job["out"] + ".json", "w") as f:
            json.dump({"tokens": tokens, "margins": margins}, f)


if __name__ == "__main__":
    main()
