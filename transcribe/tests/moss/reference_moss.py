#!/usr/bin/env python3
"""PyTorch reference of the moss encoder, adaptor and decoder, written from the model description.

    reference_moss.py jobs.json

Each job: {"model", "mel" (raw f32, mel rows x frames of one window), "n_frames", "keep" (encoder frames
kept), "prompt", "positions" (audio placeholder indices), "audio" (optional: the run's own audio
vectors, used for decoding), "max_new", "out"}. Writes <out>.enc.f32 (adaptor output) and <out>.json
(greedy tokens and margins) as the qwen3_asr reference does.
"""
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as Fn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qwen3_asr"))
import reference_qwen3_asr as base  # noqa: E402

t = base.t


class Moss(base.Model):
    def __init__(self, path):
        super().__init__(path, "stt.moss.")
        self.merge = self.kv["stt.moss.audio_merge_size"]
        self.enc_heads = self.kv["stt.moss.encoder.n_heads"]
        self.enc_layers = self.kv["stt.moss.encoder.n_layers"]

    def encode_window(self, mel, keep):
        w = self.w
        x = Fn.gelu(Fn.conv1d(mel[None], w["enc.conv.0.weight"], w["enc.conv.0.bias"], padding=1))
        x = Fn.gelu(Fn.conv1d(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], stride=2, padding=1))[0].T
        D = x.shape[1]
        x = x + w["enc.pos_emb.weight"][:x.shape[0]]
        for i in range(self.enc_layers):
            p = "enc.blocks.%d." % i
            a = Fn.layer_norm(x, (D,), w[p + "norm_attn.weight"], w[p + "norm_attn.bias"], 1e-5)
            hd = D // self.enc_heads
            q = Fn.linear(a, w[p + "attn.q.weight"], w[p + "attn.q.bias"])
            k = Fn.linear(a, w[p + "attn.k.weight"])
            v = Fn.linear(a, w[p + "attn.v.weight"], w[p + "attn.v.bias"])
            q, k, v = (z.reshape(-1, self.enc_heads, hd).transpose(0, 1) for z in (q, k, v))
            att = torch.softmax(q @ k.transpose(1, 2) / np.sqrt(hd), dim=-1) @ v
            x = x + Fn.linear(att.transpose(0, 1).reshape(-1, D), w[p + "attn.out.weight"], w[p + "attn.out.bias"])
            f = Fn.layer_norm(x, (D,), w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"], 1e-5)
            x = x + Fn.linear(Fn.gelu(Fn.linear(f, w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"])),
                              w[p + "ffn.fc2.weight"], w[p + "ffn.fc2.bias"])
        x = Fn.layer_norm(x, (D,), w["enc.final_norm.weight"], w["enc.final_norm.bias"], 1e-5)
        return x[:keep]

    def adapt(self, frames):
        w = self.w
        x = frames.reshape(-1, frames.shape[1] * self.merge)
        x = Fn.linear(Fn.silu(Fn.linear(x, w["adaptor.fc1.weight"], w["adaptor.fc1.bias"])),
                      w["adaptor.fc2.weight"], w["adaptor.fc2.bias"])
        return Fn.layer_norm(x, (x.shape[1],), w["adaptor.norm_out.weight"], w["adaptor.norm_out.bias"], self.eps)


def main():
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)
    with open(sys.argv[1]) as f:
        jobs = json.load(f)
    models = {}
    for job in jobs:
        if job["model"] not in models:
            models[job["model"]] = Moss(job["model"])
        m = models[job["model"]]
        mel = t(np.fromfile(job["mel"], dtype=np.float32).reshape(-1, job["n_frames"]))
        enc = m.adapt(m.encode_window(mel, job["keep"]))
        enc.numpy().astype(np.float32).tofile(job["out"] + ".enc.f32")
        audio = t(np.fromfile(job["audio"], dtype=np.float32).reshape(enc.shape)) if job.get("audio") else enc
        tokens, margins, first = m.greedy(job["prompt"], job["positions"], audio, job["max_new"])
        first.numpy().astype(np.float32).tofile(job["out"] + ".logits.f32")
        with open(job["out"] + ".json", "w") as f:
            json.dump({"tokens": tokens, "margins": margins}, f)


if __name__ == "__main__":
    main()
