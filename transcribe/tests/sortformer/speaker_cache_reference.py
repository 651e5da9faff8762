"""Independent version of the diarizer's streaming memory: FIFO updates, pops into the speaker
cache, the silence profile, and compression with its scores, boosts and slot choice.

    speaker_cache_reference.py cases.txt
Every listed case has <case>.in.txt (geometry, then per chunk: T total lc rc, embeddings,
predictions) and <case>.out.txt (the library's final state); exits 1 on any difference.
"""
import math
import sys

import numpy as np

LN2 = np.float32(0.6931472)


class Params:
    def __init__(self, fifo_len, spkcache_len, update_period, silence_slots):
        self.fifo_len, self.spkcache_len, self.update_period, self.L = fifo_len, spkcache_len, update_period, silence_slots
        self.silence_threshold = np.float32(0.2)
        self.floor = np.float32(0.25)
        self.recent_bonus = np.float32(0.05)
        self.strong_share, self.weak_share, self.positive_share = np.float32(0.75), np.float32(1.5), np.float32(0.5)


def boost(scores, k, scale):
    """Per speaker (column), the k best frames gain scale * ln 2; ties go to earlier frames."""
    if k <= 0:
        return
    n = scores.shape[0]
    for s in range(scores.shape[1]):
        order = sorted(range(n), key=lambda t: (-scores[t, s], t))[:min(n, k)]
        for t in order:
            scores[t, s] = np.float32(scores[t, s] + np.float32(scale) * LN2)


def compress(st, p, S, D):
    n, K, L = st["cache_frames"], p.spkcache_len, p.L
    preds = st["cache_preds"].reshape(n, S)
    q = np.float32(K // S - L)
    strong, weak = math.floor(p.strong_share * q), math.floor(p.weak_share * q)
    positive_quota = math.floor(p.positive_share * q)
    lp = np.log(np.maximum(p.floor, preds)).astype(np.float32)
    lq = np.log(np.maximum(p.floor, np.float32(1) - preds)).astype(np.float32)
    z = np.zeros(n, np.float32)
    for s in range(S):
        z = z + lq[:, s]
    scores = (lp - lq + z[:, None] + LN2).astype(np.float32)
    scores[~(preds > 0.5)] = -np.inf
    for s in range(S):
        if np.sum(scores[:, s] > 0) >= positive_quota:
            scores[(preds[:, s] > 0.5) & ~(scores[:, s] > 0), s] = -np.inf
    if n > K:
        scores[K:] += p.recent_bonus
    boost(scores, strong, 2)
    boost(scores, weak, 1)
    rows = n + L
    ext = np.full((rows, S), np.inf, np.float32)
    ext[:n] = scores
    cands = [(float(ext[c % rows, c // rows]), c) for c in range(rows * S)]
    cands.sort(key=lambda sc: (-sc[0], sc[1]))
    chosen = cands[:min(rows * S, K)]
    EMPTY = 99999
    slots = [EMPTY if sc == -math.inf else c for sc, c in chosen] + [EMPTY] * (K - len(chosen))
    slots.sort()
    cache = np.zeros((K, D), np.float32)
    new_preds = np.zeros((K, S), np.float32)
    old = st["cache"].reshape(n, D)
    for i, c in enumerate(slots):
        t = c % rows
        if c == EMPTY or t >= n:
            cache[i] = st["silence_mean"]
        else:
            cache[i] = old[t]
            new_preds[i] = preds[t]
    st["cache"], st["cache_preds"], st["cache_frames"] = cache.ravel(), new_preds.ravel(), K
    st["compress_count"] += 1


def update(st, p, S, D, emb, T, preds, lc, rc):
    c, f = st["cache_frames"], st["fifo_frames"]
    m = max(0, T - lc - rc)
    preds = preds.reshape(-1, S)
    st["fifo_preds"] = preds[c:c + f].ravel()
    emitted = preds[c + f + lc:c + f + lc + m]
    st["fifo"] = np.concatenate([st["fifo"], emb.reshape(T, D)[lc:lc + m].ravel()])
    st["fifo_preds"] = np.concatenate([st["fifo_preds"], emitted.ravel()])
    st["fifo_frames"] = f + m
    if st["fifo_frames"] > p.fifo_len:
        pop = min(max(p.update_period, st["fifo_frames"] - p.fifo_len), st["fifo_frames"])
        fifo = st["fifo"].reshape(-1, D)
        fp = st["fifo_preds"].reshape(-1, S)
        sums = np.array([np.float32(sum(np.float32(x) for x in fp[t])) for t in range(pop)], np.float32)
        silent = [t for t in range(pop) if sums[t] < p.silence_threshold]
        if silent:
            n0 = st["silence_count"]
            n1 = n0 + len(silent)
            tot = fifo[silent].astype(np.float64).sum(0)
            st["silence_mean"] = ((st["silence_mean"].astype(np.float64) * n0 + tot) / max(n1, 1)).astype(np.float32)
            st["silence_count"] = n1
        popped_preds = fp[:pop].ravel()
        st["cache"] = np.concatenate([st["cache"], fifo[:pop].ravel()])
        st["fifo"], st["fifo_preds"] = fifo[pop:].ravel(), fp[pop:].ravel()
        st["fifo_frames"] -= pop
        st["cache_frames"] += pop
        if st["valid"]:
            st["cache_preds"] = np.concatenate([st["cache_preds"], popped_preds])
        if st["cache_frames"] > p.spkcache_len:
            if not st["valid"]:
                st["cache_preds"] = np.concatenate([preds[:c].ravel(), popped_preds])
                st["valid"] = True
            compress(st, p, S, D)
    st["out"] = np.concatenate([st["out"], emitted.ravel()])
    st["out_frames"] += m


def run_case(base):
    with open(base + ".in.txt") as f:
        lines = f.read().split("\n")
    S, D, chunks, fifo_len, cache_len, period, L = map(int, lines[0].split())
    p = Params(fifo_len, cache_len, period, L)
    e = np.zeros(0, np.float32)
    st = dict(cache=e, cache_preds=e, cache_frames=0, valid=False, fifo=e, fifo_preds=e, fifo_frames=0,
              silence_mean=np.zeros(D, np.float32), silence_count=0, out=e, out_frames=0, compress_count=0)
    i = 1
    for _ in range(chunks):
        T, total, lc, rc = map(int, lines[i].split())
        emb = np.array(lines[i + 1].split(), np.float32)
        preds = np.array(lines[i + 2].split(), np.float32)
        i += 3
        update(st, p, S, D, emb, T, preds, lc, rc)
    got = {}
    with open(base + ".out.txt") as f:
        for line in f:
            a = line.split()
            got[a[0]] = a[1:]
    ok = True
    want_counts = [st["cache_frames"], st["fifo_frames"], st["out_frames"], st["compress_count"], st["silence_count"]]
    if list(map(int, got["counts"])) != want_counts:
        print(f"{base}: counts {got['counts']} != {want_counts}")
        ok = False
    for name, key in (("spkcache", "cache"), ("spkcache_preds", "cache_preds"), ("fifo", "fifo"),
                      ("fifo_preds", "fifo_preds"), ("silence_mean", "silence_mean"), ("out_preds", "out")):
        g = np.array(got[name][1:], np.float32)
        w = np.asarray(st[key], np.float32)
        if g.shape != w.shape or not np.allclose(g, w, atol=1e-6):
            print(f"{base}: {name} differs\n  want {w}\n  got  {g}")
            ok = False
    print(f"{base}: {'match' if ok else 'DIFFERENT'} ({st['compress_count']} compressions)")
    return ok


def main():
    with open(sys.argv[1]) as f:
        cases = [l.strip() for l in f if l.strip()]
    sys.exit(0 if all([run_case(c) for c in cases]) else 1)


if __name__ == "__main__":
    main()
