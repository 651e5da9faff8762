#!/usr/bin/python3
"""Trains a small medasr model on synthetic speech of the desktop grammar and writes it, with
the list of held-out utterances the benchmark, the tests and the demo speak.

    train.py [--out-dir models/grammar] [--minutes 45 | --steps N] [--threads 4] [--seed 1]

Speech comes from espeak-ng over the training voices (held-out voice variants and sentences are
never used), with silence, level changes, noise and band and time masks drawn afresh each
epoch. The vocabulary is one piece per grammar word. Everything is seeded; the synthesised
speech is kept in ~/.cache/orvik/train_grammar (never in the repository) and reused.
"""
import argparse
import math
import multiprocessing
import os
import random
import sys
import time

# On a shared machine, spinning thread pools starve each other: torch's threads sleep when idle and
# the BLAS inside stays single-threaded (torch already splits the work).
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio.functional as AF

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(TOP, "transcribe", "testkit", "python"))
import grammar  # noqa: E402
import make_tiny_medasr  # noqa: E402
import speak  # noqa: E402
from model import MedAsr, log_mel  # noqa: E402

DIMS = dict(mels=80, n_fft=512, hop=320, hidden=128, heads=4, inter=512, sub_channels=128, sub_kernel=3,
            max_pos_emb=3750)
LAYERS, CONV_KERNEL = 5, 15
CLAMP = 1e-5
SPECIALS = ["<epsilon>", "<s>", "</s>", "<unk>"]
HELD_OUT_LIST = "heldout.tsv"


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "orvik", "train_grammar")


def pieces():
    return SPECIALS + ["\u2581" + w for w in grammar.vocabulary()]


def frontend():
    """The window and filter bank written into the file and used for training features."""
    n = torch.arange(DIMS["n_fft"], dtype=torch.float64)
    window = (0.5 - 0.5 * torch.cos(2 * math.pi * n / (DIMS["n_fft"] - 1))).float()
    bank = AF.melscale_fbanks(DIMS["n_fft"] // 2 + 1, 0.0, 8000.0, DIMS["mels"], 16000, norm="slaney",
                              mel_scale="slaney").float()
    return window, bank


def utterances(seed, count, held_out):
    """`count` seeded (text, voice) pairs from one side of the sentence and voice split."""
    rng = random.Random(seed * 7919 + (1 if held_out else 0))
    texts = grammar.sentences(seed, count, held_out)
    return [(t, speak.random_voice(rng, held_out)) for t in texts]


def synthesise(pairs, name, workers):
    path = os.path.join(cache_dir(), name + ".npz")
    if os.path.exists(path):
        got = np.load(path)
        audio = got["audio"]
        return [audio[a:b] for a, b in zip(got["starts"], got["ends"])]
    os.makedirs(cache_dir(), exist_ok=True)
    t0 = time.time()
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        clips = pool.map(speak.speak_job, [(i, t, v) for i, (t, v) in enumerate(pairs)], chunksize=16)
    ends = np.cumsum([len(c) for c in clips])
    np.savez(path + ".tmp.npz", audio=np.concatenate(clips), starts=ends - [len(c) for c in clips], ends=ends)
    os.replace(path + ".tmp.npz", path)
    print("synthesised %d utterances (%s) in %.0f s" % (len(clips), name, time.time() - t0), flush=True)
    return clips


def augment(clip, rng):
    """Float samples of one training clip: silence around it, a random level, light noise."""
    x = clip.astype(np.float32) / 32768.0
    x = np.concatenate([np.zeros(rng.integers(0, 6400), np.float32), x, np.zeros(rng.integers(1600, 8000), np.float32)])
    peak = max(1e-4, float(np.abs(x).max()))
    x *= 10 ** rng.uniform(-1.6, -0.05) / peak
    if rng.random() < 0.85:
        noise = rng.normal(0, 1, len(x)).astype(np.float32)
        if rng.random() < 0.5:  # a darker, rumbling noise
            noise = np.cumsum(noise)
            noise -= np.convolve(noise, np.ones(64) / 64, mode="same")
        speech_rms = math.sqrt(float(np.mean(x ** 2)) + 1e-12)
        snr_db = rng.uniform(18, 50)
        noise *= speech_rms / (math.sqrt(float(np.mean(noise ** 2))) + 1e-12) / 10 ** (snr_db / 20)
        x = x + noise
    return np.clip(x, -1.0, 1.0)


def features(clips, window, bank):
    """Padded log-mel frames and their counts for a list of float clips."""
    mels = [log_mel(torch.from_numpy(c)[None], window, bank, DIMS["n_fft"], DIMS["hop"], CLAMP)[0] for c in clips]
    lengths = torch.tensor([m.shape[0] for m in mels])
    return torch.nn.utils.rnn.pad_sequence(mels, batch_first=True, padding_value=math.log(CLAMP)), lengths


def mask_spectrum(mel, lengths, mean, rng):
    for b in range(mel.shape[0]):
        for _ in range(2):
            w = int(rng.integers(0, 9))
            f0 = int(rng.integers(0, DIMS["mels"] - w))
            mel[b, :, f0:f0 + w] = mean[f0:f0 + w]
        for _ in range(1):
            w = int(rng.integers(0, 6))  # shorter than the shortest word
            t0 = int(rng.integers(0, max(1, int(lengths[b]) - w)))
            mel[b, t0:t0 + w, :] = mean
    return mel


def greedy(logits, length):
    ids, prev = [], -1
    for c in logits[:length].argmax(-1).tolist():
        if c != prev and c >= len(SPECIALS):
            ids.append(c)
        prev = c
    return ids


def word_errors(ref, hyp):
    d = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hyp, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
    return d[len(hyp)]


def evaluate(model, clips, texts, window, bank, vocab):
    model.eval()
    errors = words = 0
    with torch.no_grad():
        for i in range(0, len(clips), 32):
            batch = [c.astype(np.float32) / 32768.0 for c in clips[i:i + 32]]
            batch = [np.concatenate([np.zeros(3200, np.float32), c, np.zeros(3200, np.float32)]) for c in batch]
            mel, lengths = features(batch, window, bank)
            logits, out_len = model(mel, lengths)
            for j, text in enumerate(texts[i:i + 32]):
                hyp = [vocab[k][1:] for k in greedy(logits[j], int(out_len[j]))]
                errors += word_errors(text.split(), hyp)
                words += len(text.split())
    model.train()
    return errors / max(1, words)


def write_model(model, path, vocab, f16=True):
    dims = dict(DIMS, vocab=len(vocab))
    window, bank = frontend()
    trained = model.file_tensors()
    trained["frontend.window"] = window.numpy()
    trained["frontend.mel_filterbank"] = bank.numpy()
    w = make_tiny_medasr.build(0, f16, LAYERS, CONV_KERNEL, dims, trained=trained, tokens=vocab)
    # The random writer's residual weights are a test pattern; the trained blocks use the usual ones.
    for key, val in [("conv_residual_w0", 1.0), ("conv_residual_w1", 1.0), ("ff_residual_w0", 1.0),
                     ("ff_residual_w1", 0.5)]:
        w.set("stt.medasr.encoder." + key, make_tiny_medasr.gg.f32(val))
    w.write(path + ".tmp")
    os.replace(path + ".tmp", path)


def load_weights(model, path):
    """The weights of a file this tool wrote; its first layer already holds the input normalisation,
    and its batch norms are plain affine maps."""
    _, tensors = make_tiny_medasr.gg.read_gguf(path)
    model.feat_mean.zero_()
    model.feat_std.fill_(1.0)
    with torch.no_grad():
        for key, param in model.p.items():
            param.copy_(torch.from_numpy(np.asarray(tensors[key.replace("/", ".")], np.float32)).reshape(param.shape))


def write_held_out(path, seed, count):
    with open(path, "w") as f:
        f.write("# sentence\tvoice\tspeed\tpitch\tgap: never trained on; speak with "
                "espeak-ng -v VOICE -s SPEED -p PITCH -g GAP\n")
        for text, voice in utterances(seed + 1000, count, True):
            f.write("\t".join([text] + voice.fields()) + "\n")


def batches(lengths, max_samples, rng):
    """Index lists of similar lengths, each holding at most max_samples of audio."""
    order = np.argsort(np.array(lengths) + rng.integers(0, 8000, len(lengths)))
    out, cur = [], []
    for i in order:
        if cur and (len(cur) + 1) * lengths[i] > max_samples:
            out.append(cur)
            cur = []
        cur.append(int(i))
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out-dir", default=os.path.join(TOP, "models", "grammar"))
    ap.add_argument("--minutes", type=float, default=45.0, help="training time (synthesis not counted)")
    ap.add_argument("--steps", type=int, help="train this many steps instead, whatever the time")
    ap.add_argument("--init", help="start from this model file's weights (written by this tool) instead of random ones")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--utterances", type=int, default=10000, help="training utterances per data seed")
    ap.add_argument("--data-seeds", default="1", help="comma-separated seeds of the training speech sets")
    ap.add_argument("--lr", type=float, default=1.2e-3)
    ap.add_argument("--batch-seconds", type=float, default=30.0)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    os.makedirs(a.out_dir, exist_ok=True)
    vocab = pieces()
    index = {p[1:]: i for i, p in enumerate(vocab) if i >= len(SPECIALS)}
    write_held_out(os.path.join(a.out_dir, HELD_OUT_LIST), a.seed, 150)

    train, train_clips = [], []
    for data_seed in (int(v) for v in a.data_seeds.split(",")):
        pairs = utterances(data_seed, a.utterances, False)
        train += pairs
        train_clips += synthesise(pairs, "train-%d-%d" % (data_seed, a.utterances), a.threads)
    dev = utterances(a.seed + 500, 200, True)
    dev_clips = synthesise(dev, "dev-%d" % a.seed, a.threads)
    targets = [torch.tensor([index[w] for w in t.split()]) for t, _ in train]
    window, bank = frontend()

    model = MedAsr(DIMS["mels"], DIMS["hidden"], DIMS["heads"], DIMS["inter"], LAYERS, CONV_KERNEL,
                   DIMS["sub_channels"], len(vocab))
    flat = torch.cat([features([augment(train_clips[i], rng)], window, bank)[0][0]
                      for i in range(0, len(train_clips), 40)])
    model.feat_mean.copy_(flat.mean(0))
    model.feat_std.copy_(flat.std(0).clamp(min=1e-2))
    if a.init:
        load_weights(model, a.init)
    print("model: %.2f M parameters, %d pieces" % (sum(p.numel() for p in model.parameters()) / 1e6, len(vocab)))

    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, betas=(0.9, 0.98), weight_decay=1e-2)
    budget = a.minutes * 60.0
    warmup = 50 if a.init else 400
    start = time.time()
    step = 0
    model_path = os.path.join(a.out_dir, "medasr-grammar.gguf")
    next_eval = start + 300
    lengths = [len(c) for c in train_clips]
    done = False
    epoch = 0
    while not done:
        epoch += 1
        for ids in batches(lengths, int(a.batch_seconds * 16000), rng):
            elapsed = time.time() - start
            frac = step / a.steps if a.steps else elapsed / budget
            if frac >= 1.0:
                done = True
                break
            lr = a.lr * min(1.0, (step + 1) / warmup) * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * frac)))
            for g in opt.param_groups:
                g["lr"] = lr
            mel, mel_len = features([augment(train_clips[i], rng) for i in ids], window, bank)
            mel = mask_spectrum(mel, mel_len, model.feat_mean, rng)
            logits, out_len = model(mel, mel_len)
            tgt = [targets[i] for i in ids]
            loss = F.ctc_loss(logits.log_softmax(-1).transpose(0, 1), torch.cat(tgt), out_len,
                              torch.tensor([len(t) for t in tgt]), blank=0, zero_infinity=True)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            step += 1
            if step % 10 == 0:
                print("step %d epoch %d %.0f s loss %.3f lr %.2e" % (step, epoch, elapsed, loss.item(), lr), flush=True)
            if time.time() > next_eval:
                wer = evaluate(model, dev_clips, [t for t, _ in dev], window, bank, vocab)
                print("step %d held-out word error rate %.2f %%" % (step, 100 * wer), flush=True)
                write_model(model, model_path, vocab)
                next_eval = time.time() + 300
    wer = evaluate(model, dev_clips, [t for t, _ in dev], window, bank, vocab)
    print("final: %d steps in %.0f s, held-out word error rate %.2f %%" % (step, time.time() - start, 100 * wer))
    write_model(model, model_path, vocab)
    print("wrote", model_path)


if __name__ == "__main__":
    main()
