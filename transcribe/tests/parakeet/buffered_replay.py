"""Replays the windows of a buffered parakeet stream and checks what the library did with them.

Given the fed audio, the piece sizes and the (left, chunk, right) geometry, every window is cut
again from the audio as the model description states it (left context up to L, the centre, the
right context carried into the next centre; the last window decodes all that remains plus R
samples of zeros) and compared sample for sample with the window the library dumped. The
centre frames of each window's encoder output are then decoded with an RNN-T replay that
continues across windows, and the tokens are compared with the stream's.
"""
import numpy as np

from dumps import read_dump


def windows(n_audio, pieces, fs, left, chunk, right):
    """(first sample, W, skip, centre, final) of every window, in order."""
    L, C, R = left * fs, chunk * fs, right * fs
    out = []
    state = dict(end=0, cl=0, cc=0, cr=0, done=False)

    def emit(n, final, pad):
        cr = 0 if final else state["cr"] + n - C
        cc = (state["cr"] + n if final else C) + pad
        cl = min(state["cl"] + state["cc"], L + C + R - (state["cr"] + n))
        W = cl + cc + cr
        out.append((state["end"] + n + pad - W, W, cl // fs, cc, final))
        state.update(end=state["end"] + n, cl=cl, cc=cc, cr=cr, done=True)

    received = 0
    for p in pieces:
        received += p
        while True:
            need = C + (0 if state["done"] else R)
            if state["end"] + need > received:
                break
            emit(need, False, 0)
    if state["end"] < n_audio or state["cr"] > 0:
        emit(n_audio - state["end"], True, R)
    return out


def check_buffered(case, dump_dir, transducer, got):
    """`got`: the stream's tokens as (id, frame, duration, confidence)."""
    name = case["name"]
    audio = np.fromfile(case["audio"], dtype="<f4")
    fs = case["frame_samples"]
    ok = True
    rows = []
    wins = windows(len(audio), case["pieces"], fs, *case["lcr"])
    for k, (first, W, skip, centre, final) in enumerate(wins):
        want = np.array([audio[i] if 0 <= i < len(audio) else 0.0 for i in range(first, first + W)], np.float32)
        _, dumped = read_dump(dump_dir, f"stream.chunk.{k}.audio_in")
        if dumped.shape != want.shape or not np.array_equal(dumped, want):
            print(f"{name}: window {k} differs from the replayed audio [{first}, {first + W})")
            ok = False
        _, enc = read_dump(dump_dir, f"stream.chunk.{k}.enc.final")
        enc = enc.reshape(-1, case["d_model"])
        rem = len(enc) - skip
        count = rem if final else min(rem, centre // fs)
        if rem > 0 and count > 0:
            rows.append(enc[skip:skip + count])
    try:
        read_dump(dump_dir, f"stream.chunk.{len(wins)}.audio_in")
        print(f"{name}: the library ran more than the {len(wins)} replayed windows")
        ok = False
    except FileNotFoundError:
        pass
    want = transducer.rnnt(np.concatenate(rows).astype(np.float32))
    if len(want) != len(got) or any(a[:3] != b[:3] or abs(a[3] - b[3]) > 1e-4 for a, b in zip(want, got)):
        print(f"{name}: decoded tokens differ\n  want {want}\n  got  {got}")
        ok = False
    else:
        print(f"{name}: {len(wins)} windows and {len(got)} tokens match")
    return ok
