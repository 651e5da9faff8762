"""References of the gigaam front end, encoder and host decoders, checked against runs' dumps.

    reference_gigaam.py JOBS.json

JOBS is a list of {"model", "dumps", "audio", "tokens", "tol"}:
- the front end is recomputed from the audio with numpy's rfft in float64;
- the encoder is recomputed in float64 with PyTorch from the dumped features, stage by stage;
- CTC: the log-probabilities and the greedy tokens; RNN-T: an independent replay of the greedy
  host loop over the dumped encoder output gives the tokens and their frames.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from dumps import read_dump
from gguf_file import read_gguf

torch.set_grad_enabled(False)
DT = torch.float64


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def log_mel(audio, window, fb, n_fft, hop):
    win = len(window)
    frames = (len(audio) - win) // hop + 1
    out = np.zeros((fb.shape[0], frames))
    for f in range(frames):
        buf = np.zeros(n_fft)
        buf[:win] = audio[f * hop:f * hop + win].astype(np.float64) * window
        spectrum = np.fft.rfft(buf)
        out[:, f] = fb @ (spectrum.real ** 2 + spectrum.imag ** 2)
    return np.log(np.clip(out, 1e-9, 1e9))


def rope(u, heads, base=5000.0):
    t, dm = u.shape
    d = dm // heads
    x = u.view(t, heads, d)
    inv = base ** (-torch.arange(0, d // 2, dtype=DT) * 2.0 / d)
    ang = torch.arange(t, dtype=DT)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :d // 2], x[..., d // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], -1).reshape(t, dm)


def encoder(kv, t, mel):
    heads = kv["stt.gigaam.encoder.n_heads"]
    k = kv["stt.gigaam.encoder.subs_kernel_size"]
    ck = kv["stt.gigaam.encoder.conv_kernel"]
    x = mel[None]
    for i in (0, 2):
        x = torch.relu(F.conv1d(x, t["enc.pre_encode.conv.%d.weight" % i], t["enc.pre_encode.conv.%d.bias" % i],
                                stride=2, padding=(k - 1) // 2))
    x = x[0].T
    taps = {"enc.subsample.out": x}
    for l in range(kv["stt.gigaam.encoder.n_layers"]):
        p = "enc.blocks.%d." % l
        w = lambda n: t[p + n]  # noqa: E731

        def ff(x, name):
            h = ln(x, w("norm_%s.weight" % name), w("norm_%s.bias" % name))
            h = F.silu(h @ w(name + ".linear1.weight").T + w(name + ".linear1.bias"))
            return x + 0.5 * (h @ w(name + ".linear2.weight").T + w(name + ".linear2.bias"))

        x1 = ff(x, "ff1")
        u = ln(x1, w("norm_attn.weight"), w("norm_attn.bias"))
        r = rope(u, heads)
        n, dm = u.shape
        d = dm // heads
        q = (r @ w("attn.linear_q.weight").T + w("attn.linear_q.bias")).view(n, heads, d).transpose(0, 1)
        kk = (r @ w("attn.linear_k.weight").T + w("attn.linear_k.bias")).view(n, heads, d).transpose(0, 1)
        v = (u @ w("attn.linear_v.weight").T + w("attn.linear_v.bias")).view(n, heads, d).transpose(0, 1)
        a = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(d), -1) @ v
        a = a.transpose(0, 1).reshape(n, dm)
        x2 = x1 + a @ w("attn.linear_out.weight").T + w("attn.linear_out.bias")
        c = ln(x2, w("norm_conv.weight"), w("norm_conv.bias"))
        c = c @ w("conv.pointwise1.weight")[:, :, 0].T + w("conv.pointwise1.bias")
        c = c[:, :dm] * torch.sigmoid(c[:, dm:])
        c = F.conv1d(c.T[None], w("conv.depthwise.weight"), w("conv.depthwise.bias"), padding=(ck - 1) // 2,
                     groups=dm)[0].T
        c = F.silu(ln(c, w("conv.ln.weight"), w("conv.ln.bias")))
        x3 = x2 + c @ w("conv.pointwise2.weight")[:, :, 0].T + w("conv.pointwise2.bias")
        x4 = ff(x3, "ff2")
        x = ln(x4, w("norm_out.weight"), w("norm_out.bias"))
        if l == 0:
            taps.update({"enc.block.0.after_attn": x2, "enc.block.0.after_conv": x3, "enc.block.0.out": x})
    taps["enc.out"] = x.T
    return x, taps


def rnnt_replay(t, kv, enc, max_symbols=10):
    """Greedy RNN-T: one LSTM cell, joint = out(relu(enc_proj + pred_proj)); blank is the last class."""
    c = kv["stt.gigaam.joint.num_classes"]
    blank = c - 1
    wx, wh, bias = t["pred.lstm.0.Wx"], t["pred.lstm.0.Wh"], t["pred.lstm.0.bias"]
    hdim = wx.shape[1]
    proj = enc @ t["joint.enc.weight"].T + t["joint.enc.bias"]

    def lstm(x, h, cell):
        g = bias + wx @ x + wh @ h
        i, f, gg, o = g[:hdim], g[hdim:2 * hdim], g[2 * hdim:3 * hdim], g[3 * hdim:]
        cell = torch.sigmoid(f) * cell + torch.sigmoid(i) * torch.tanh(gg)
        return torch.sigmoid(o) * torch.tanh(cell), cell

    def joint(frame, hp):
        q = t["joint.pred.weight"] @ hp + t["joint.pred.bias"]
        z = t["joint.out.weight"] @ torch.relu(proj[frame] + q) + t["joint.out.bias"]
        top = torch.topk(z, 2).values
        return int(torch.argmax(z)), float(top[0] - top[1])

    h, cell = torch.zeros(hdim, dtype=DT), torch.zeros(hdim, dtype=DT)
    tokens, frames, margins = [], [], []
    last = None
    for v in range(enc.shape[0]):
        emitted = 0
        while emitted < max_symbols:
            x = torch.zeros(hdim, dtype=DT) if last is None else t["pred.embed.weight"][last]
            h2, c2 = lstm(x, h, cell)
            k, margin = joint(v, h2)
            margins.append(margin)
            if k == blank:
                break
            tokens.append(k)
            frames.append(v)
            last = k
            h, cell = h2, c2
            emitted += 1
    return tokens, frames, min(margins) if margins else 1.0


def check(name, got, want, tol, failures):
    got = np.asarray(got, dtype=np.float64).reshape(-1)
    want = np.asarray(want, dtype=np.float64).reshape(-1)
    if got.shape != want.shape:
        failures.append("%s: %d values, expected %d" % (name, got.size, want.size))
        return
    err = float(np.max(np.abs(got - want)))
    scale = max(1.0, float(np.max(np.abs(want))))
    print("  %-24s max|diff| %.3g (scale %.3g)" % (name, err, scale))
    if not err <= tol * scale:
        failures.append("%s: max|diff| %.3g > %.3g" % (name, err, tol * scale))


def run_job(job):
    kv, raw = read_gguf(job["model"])
    t = {k: torch.from_numpy(np.asarray(v, dtype=np.float64)) for k, v in raw.items()}
    d = job["dumps"]
    failures = []
    print("%s:" % os.path.basename(d))
    audio = np.fromfile(job["audio"], dtype="<f4")
    mels = kv["stt.frontend.num_mels"]
    want_mel = log_mel(audio, raw["frontend.window"].astype(np.float64), raw["frontend.mel_filterbank"].astype(np.float64),
                       kv["stt.frontend.n_fft"], kv["stt.frontend.hop_length"])
    _, got_mel = read_dump(d, "frontend.mel.out")
    check("frontend.mel.out", got_mel, want_mel, 1e-4, failures)

    mel = torch.from_numpy(got_mel.astype(np.float64)).view(mels, -1)
    enc, taps = encoder(kv, t, mel)
    for name, value in taps.items():
        if os.path.exists(os.path.join(d, name + ".f32")):
            check(name, read_dump(d, name)[1], value.numpy(), job["tol"], failures)
        else:
            failures.append("%s was not dumped" % name)

    _, enc_out = read_dump(d, "dec.enc_out")
    enc_host = torch.from_numpy(enc_out.astype(np.float64)).view(enc.shape[0], -1)
    got = [int(x) for x in open(job["tokens"]).read().split()]
    got_tokens, got_frames = got[0::2], got[1::2]
    if kv["stt.gigaam.head_kind"] == "ctc":
        logits = enc_host @ t["head.ctc.weight"][:, :, 0].T + t["head.ctc.bias"]
        lp = torch.log_softmax(logits, -1)
        check("ctc.log_probs", read_dump(d, "ctc.log_probs")[1], lp.numpy(), 1e-4, failures)
        blank, prev, tokens, frames = lp.shape[1] - 1, -1, [], []
        for f, k in enumerate(torch.argmax(lp, -1).tolist()):
            if k != prev and k != blank:
                tokens.append(k)
                frames.append(f)
            prev = k
    else:
        tokens, frames, margin = rnnt_replay(t, kv, enc_host)
        print("  rnnt replay: %d tokens, smallest top-two margin %.3g" % (len(tokens), margin))
        if margin < 1e-3:
            failures.append("replay margin too small to decide (%.3g)" % margin)
    print("  tokens: %s" % tokens[:20])
    if tokens != got_tokens or frames != got_frames:
        failures.append("tokens differ: run %s @ %s, reference %s @ %s" % (got_tokens, got_frames, tokens, frames))
    if not tokens:
        failures.append("the reference decoded nothing; the check would prove little")
    return failures


def main():
    failures = []
    for job in json.load(open(sys.argv[1])):
        failures += ["%s: %s" % (os.path.basename(job["dumps"]), f) for f in run_job(job)]
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
