#!/usr/bin/python3
"""Trains a small medasr model on synthetic speech of the desktop grammar and writes it, with
the list of held-out utterances the benchmark, the tests and the demo speak.

    train.py [--out-dir models/grammar] [--minutes 45 | --steps N] [--threads 4] [--seed 1]

Speech comes from espeak-ng over the training voices (held-out voice variants and sentences are
never used), with playback speed, silence, level changes, noise and band and time masks drawn
afresh each epoch. Part of the training text is scrambled runs of grammar words, so that every
word is heard in many places and the model listens rather than completes sentences it knows. The
held-out check speaks its utterances as the benchmark does. The vocabulary is one piece per
grammar word. Everything is seeded; the synthesised speech is kept in
~/.cache/orvik/train_grammar (never in the repository) and reused.
"""
import argparse
import math
import multiprocessing
import os
import random
import socket
import sys
import time

# On a shared machine, spinning thread pools starve each other: torch's threads sleep when idle and
# the BLAS inside stays single-threaded (torch already splits the work).
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import torch
import torch.distributed as dist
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


def voiced(texts, seed, held_out):
    """(text, voice) pairs: a seeded voice from one side of the voice split for each text."""
    rng = random.Random(seed * 7919 + (1 if held_out else 0))
    return [(t, speak.random_voice(rng, held_out)) for t in texts]


def held_out_utterances(seed, count):
    """`count` seeded held-out (text, voice) pairs: sentences and voices never trained on."""
    return voiced(grammar.sentences(seed, count, True), seed, True)


def synthesise(pairs, name, workers):
    # The tag keeps speech resampled by an earlier converter out of use.
    path = os.path.join(cache_dir(), name + "-src.npz")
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


def augment(clip, rng, speed):
    """Float samples of one training clip: played a little faster or slower (tempo, pitch and formants
    move together, as between voices), silence around it, a random level, light noise."""
    x = clip.astype(np.float32) / 32768.0
    if speed > 0:
        x = speak.resample(x, 1.0 / rng.uniform(1.0 - speed, 1.0 + speed), speak.SINC_FASTEST)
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
            # Half a second of silence on either side, as the benchmark speaks them.
            batch = [np.concatenate([np.zeros(8000, np.float32), c, np.zeros(8000, np.float32)]) for c in batch]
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
        for text, voice in held_out_utterances(seed + 1000, count):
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


class Batches(torch.utils.data.Dataset):
    """One epoch's batches as masked log-mel frames, made in loader processes while the model trains.
    Each batch draws its augmentation from its own seed, so the run does not depend on which
    process made it."""

    def __init__(self, clips, groups, seed, speed, mean):
        self.clips, self.groups, self.seed, self.speed, self.mean = clips, groups, seed, speed, mean
        self.window, self.bank = frontend()

    def __len__(self):
        return len(self.groups)

    def __getitem__(self, k):
        rng = np.random.default_rng(self.seed + [k])
        ids = self.groups[k]
        mel, lengths = features([augment(self.clips[i], rng, self.speed) for i in ids], self.window, self.bank)
        return ids, mask_spectrum(mel, lengths, self.mean, rng), lengths


def one_thread(_worker):
    torch.set_num_threads(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out-dir", default=os.path.join(TOP, "models", "grammar"))
    ap.add_argument("--minutes", type=float, default=45.0, help="training time (synthesis not counted)")
    ap.add_argument("--steps", type=int, help="train this many steps instead, whatever the time")
    ap.add_argument("--init", help="start from this model file's weights (written by this tool) instead of random ones")
    ap.add_argument("--threads", type=int, default=4, help="workers that synthesise speech")
    ap.add_argument("--ranks", type=int, default=2, help="training processes, each with its own batches")
    ap.add_argument("--threads-per-rank", type=int, default=1)
    ap.add_argument("--loaders", type=int, default=1, help="processes that make each rank's batches")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--utterances", type=int, default=10000, help="training utterances per data seed")
    ap.add_argument("--data-seeds", default="1", help="comma-separated seeds of the training speech sets")
    ap.add_argument("--lr", type=float, default=1.6e-3)
    ap.add_argument("--batch-seconds", type=float, default=60.0, help="audio per batch on each rank")
    ap.add_argument("--eval-minutes", type=float, default=5.0, help="time between held-out checks")
    ap.add_argument("--scrambled", type=float, default=0.4, help="share of training utterances that are "
                    "scrambled runs of grammar words")
    ap.add_argument("--speed", type=float, default=0.12, help="largest relative change of playback speed")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    os.makedirs(a.out_dir, exist_ok=True)
    vocab = pieces()
    index = {p[1:]: i for i, p in enumerate(vocab) if i >= len(SPECIALS)}
    write_held_out(os.path.join(a.out_dir, HELD_OUT_LIST), a.seed, 150)

    train, train_clips, plain = [], [], []
    for data_seed in (int(v) for v in a.data_seeds.split(",")):
        kinds = grammar.training_sentences(data_seed, a.utterances, a.scrambled)
        plain += [len(train) + i for i, (_, mixed) in enumerate(kinds) if not mixed]
        pairs = voiced([t for t, _ in kinds], data_seed, False)
        train += pairs
        name = "train-%d-%d-s%02d" % (data_seed, a.utterances, round(100 * a.scrambled))
        train_clips += synthesise(pairs, name, a.threads)
    dev = held_out_utterances(a.seed + 500, 200)
    dev_clips = synthesise(dev, "dev-%d" % a.seed, a.threads)
    targets = [torch.tensor([index[w] for w in t.split()]) for t, _ in train]
    window, bank = frontend()

    model = MedAsr(DIMS["mels"], DIMS["hidden"], DIMS["heads"], DIMS["inter"], LAYERS, CONV_KERNEL,
                   DIMS["sub_channels"], len(vocab))
    flat = torch.cat([features([augment(train_clips[i], rng, 0.0)], window, bank)[0][0]
                      for i in range(0, len(train_clips), 40)])
    model.feat_mean.copy_(flat.mean(0))
    model.feat_std.copy_(flat.std(0).clamp(min=1e-2))
    if a.init:
        load_weights(model, a.init)
    print("model: %.2f M parameters, %d pieces" % (sum(p.numel() for p in model.parameters()) / 1e6, len(vocab)))

    with socket.socket() as free:  # a free port for the ranks to meet on
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    job = (port, a, model, train_clips, plain, targets, dev, dev_clips, vocab, rng)
    if a.ranks == 1:
        fit(0, *job)
    else:
        torch.multiprocessing.start_processes(fit, args=job, nprocs=a.ranks, start_method="fork")


def fit(rank, port, a, model, train_clips, plain, targets, dev, dev_clips, vocab, rng):
    """One rank of the training: each takes its share of every epoch's batches, and the ranks
    average their gradients (this small model gains little from more threads, much from more ranks).
    Rank 0 keeps the clock, checks the held-out set and writes the file."""
    torch.set_num_threads(a.threads_per_rank)
    distributed = a.ranks > 1
    net = model
    if distributed:
        dist.init_process_group("gloo", init_method="tcp://127.0.0.1:%d" % port, rank=rank, world_size=a.ranks)
        net = torch.nn.parallel.DistributedDataParallel(model)
    window, bank = frontend()
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, betas=(0.9, 0.98), weight_decay=1e-2)
    budget = a.minutes * 60.0
    warmup = 50 if a.init else 400
    start = time.time()
    step = 0
    model_path = os.path.join(a.out_dir, "medasr-grammar.gguf")
    next_eval = start + 60 * a.eval_minutes
    lengths = [len(c) for c in train_clips]
    done = False
    epoch = 0
    while not done:
        epoch += 1
        # The same batches on every rank. The first epoch is the grammar's sentences alone: from
        # random weights, scrambled runs keep the model from finding its first words for minutes.
        pool = plain if epoch == 1 else range(len(lengths))
        sizes = [lengths[i] for i in pool]
        groups = [[pool[i] for i in g] for g in batches(sizes, int(a.batch_seconds * 16000), rng)]
        share = len(groups) // a.ranks
        made = Batches(train_clips, groups[rank * share:(rank + 1) * share], [a.seed, epoch, rank], a.speed,
                       model.feat_mean.clone())
        for ids, mel, mel_len in torch.utils.data.DataLoader(
                made, batch_size=None, num_workers=a.loaders, worker_init_fn=one_thread,
                prefetch_factor=4 if a.loaders else 2, multiprocessing_context="fork"):
            elapsed = time.time() - start
            frac = torch.tensor([step / a.steps if a.steps else elapsed / budget])
            if distributed:
                dist.broadcast(frac, 0)  # every rank stops at the same step
            frac = float(frac[0])
            if frac >= 1.0:
                done = True
                break
            lr = a.lr * min(1.0, (step + 1) / warmup) * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * frac)))
            for g in opt.param_groups:
                g["lr"] = lr
            logits, out_len = net(mel, mel_len)
            tgt = [targets[i] for i in ids]
            loss = F.ctc_loss(logits.log_softmax(-1).transpose(0, 1), torch.cat(tgt), out_len,
                              torch.tensor([len(t) for t in tgt]), blank=0, zero_infinity=True)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            step += 1
            if rank == 0 and step % 10 == 0:
                print("step %d epoch %d %.0f s loss %.3f lr %.2e" % (step, epoch, elapsed, loss.item(), lr), flush=True)
            if rank == 0 and time.time() > next_eval:
                wer = evaluate(model, dev_clips, [t for t, _ in dev], window, bank, vocab)
                print("step %d held-out word error rate %.2f %%" % (step, 100 * wer), flush=True)
                write_model(model, model_path, vocab)
                next_eval = time.time() + 60 * a.eval_minutes
    if rank == 0:
        wer = evaluate(model, dev_clips, [t for t, _ in dev], window, bank, vocab)
        print("final: %d steps in %.0f s, held-out word error rate %.2f %%" % (step, time.time() - start, 100 * wer))
        write_model(model, model_path, vocab)
        print("wrote", model_path, flush=True)
    if distributed:
        dist.barrier()
        dist.destroy_process_group()


if __name__ == "__main__":
    main()
