"""PyTorch reference of the granite_speech5_ctc encoder, written from the model description:
log-mel frames (reflect-padded, periodic window from the file, per-utterance log10 scaling),
deltas and stacking in numpy; the granite conformer with block-local Shaw attention, time
halving after the listed blocks and the self-conditioned intermediate CTC in PyTorch. Each
job line names a model, the dump folder of one library run and a tolerance.

    reference_granite5.py jobs.txt
"""
import os
import sys

import numpy as np
import torch

import dumps
import gguf_file as gg
import granite_reference as gr

torch.set_grad_enabled(False)


def features(audio, kv, t):
    hop, n_fft = kv["stt.frontend.hop_length"], kv["stt.frontend.n_fft"]
    F = (len(audio) // hop + 1) // 2 * 2
    if len(audio) <= hop * (F - 1):
        audio = np.concatenate([audio, np.zeros(hop * (F - 1) + 1 - len(audio))])
    mel = gr.log_mel_per_utterance(audio, kv, t, F)  # (F, M)
    M = mel.shape[1]
    cols = [mel]
    if kv.get("stt.frontend.deltas", True):
        nxt = np.concatenate([mel[1:], mel[-1:]])
        prv = np.concatenate([mel[:1], mel[:-1]])
        cols.append((nxt - prv) * 0.5)
    per = np.concatenate(cols, axis=1)  # (F, M or 2M)
    return per.reshape(F // 2, 2 * per.shape[1])


def encoder(x, kv, W):
    e = "stt.granite5_ctc.encoder."
    sub = set(kv.get(e + "subsample_layers", []))
    cfg = dict(heads=kv[e + "n_heads"], hd=kv[e + "head_dim"], C=kv[e + "context_size"], P=kv[e + "max_pos_emb"])
    stages = {}
    x = x @ W["enc.input_linear.weight"].T + W["enc.input_linear.bias"]
    stages["enc.input_linear.out"] = x
    taps_upto = max(sub) + 1 if sub else 0
    for b in range(kv[e + "n_layers"]):
        x = gr.block(x, W, "enc.blocks.%d." % b, gr.NAMES_G5, cfg, b in sub,
                     stages, "enc.block.%d." % b if b <= taps_upto else None)
        stages["enc.block.%d.out" % b] = x
        if b + 1 == kv[e + "self_cond_layer"]:
            logits = x @ W["enc.ctc_proj.weight"].T + W["enc.ctc_proj.bias"]
            inj = torch.softmax(logits, -1) @ W["enc.ctc_bypass.weight"].T + W["enc.ctc_bypass.bias"]
            stages["enc.ctc.mid_logits"], stages["enc.ctc.mid_injection"] = logits, inj
            x = x + inj
    stages["enc.out"] = x
    logits = x @ W["enc.ctc_proj.weight"].T + W["enc.ctc_proj.bias"]
    stages["enc.ctc_logits"] = logits
    return stages, logits.numpy()


def greedy(logits, blank):
    out, prev = [], -1
    for t, row in enumerate(logits):
        c = int(np.argmax(row))
        if c != prev and c != blank:
            p = np.exp(row - row[c])
            out.append((c, 1.0 / p.sum()))
        prev = c
    return out


def check(model, folder, tol):
    kv, t = gg.read_gguf(model)
    W = {k: torch.tensor(v, dtype=torch.float64) for k, v in t.items()}
    audio = dumps.read_f32(os.path.join(folder, "audio.f32")).astype(np.float64)
    ref_in = features(audio, kv, t)
    _, lib_in = dumps.read_dump(folder, "mel.in")
    lib_in = lib_in.reshape(ref_in.shape)
    ok = gr.compare(folder, "mel.in (log-mel, deltas, stacking)", lib_in, ref_in, 2e-3)
    stages, logits = encoder(torch.tensor(lib_in, dtype=torch.float64), kv, W)
    for name, ref in stages.items():
        ok &= gr.compare_dump(folder, name, ref.numpy(), tol)
    got = [line.split() for line in open(os.path.join(folder, "tokens.txt"))]
    want = greedy(logits, kv["stt.granite5_ctc.blank_id"])
    ok &= gr.compare_tokens(folder, got, want, logits, tol)
    return ok


if __name__ == "__main__":
    sys.exit(gr.run_jobs(sys.argv[1], check))
