"""A small byte-level BPE, independent of the library: trains merges on a generated corpus and
encodes test texts with the textbook merge loop (lowest-ranked pair first, all its occurrences).

usage: bpe_reference.py <out.json>
out.json gets {"tokens": [...], "merges": [...], "encodings": {"qwen2": [{"text", "ids"}], "gpt2": [...]}}.
"""
import collections
import json
import random
import sys

from pretokenize_reference import QWEN2, split, split_gpt2


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTE_CHARS = bytes_to_unicode()
WORDS = ["the", "then", "there", "hello", "world", "help", "low", "lower", "newest", "widest", "café", "naïve",
         "übermäßig", "日本語", "δοκιμή", "don't", "we're", "2024", "3.14", "e-mail", "a/b", "x++", "🙂"]


def mapped(word):
    return "".join(BYTE_CHARS[b] for b in word.encode("utf-8"))


def corpus(rng, n):
    lines = []
    for _ in range(n):
        k = rng.randint(3, 12)
        sep = lambda: rng.choice([" ", " ", " ", "  ", "\n", ", ", ". "])
        lines.append("".join(rng.choice(WORDS) + sep() for _ in range(k)))
    return lines


def train(lines, n_merges):
    counts = collections.Counter()
    for line in lines:
        for w in split(QWEN2, line):
            counts[tuple(mapped(w))] += 1
    words = dict(counts)
    merges = []
    for _ in range(n_merges):
        pairs = collections.Counter()
        for w, c in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        merged = {}
        for w, c in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + c
        words = merged
    return merges


def bpe(word, ranks):
    parts = list(word)
    while len(parts) > 1:
        pairs = [(ranks.get((a, b)), i) for i, (a, b) in enumerate(zip(parts, parts[1:]))]
        pairs = [p for p in pairs if p[0] is not None]
        if not pairs:
            break
        rank = min(pairs)[0]
        best = next((parts[i], parts[i + 1]) for r, i in pairs if r == rank)
        out, i = [], 0
        while i < len(parts):
            if i + 1 < len(parts) and (parts[i], parts[i + 1]) == best:
                out.append(parts[i] + parts[i + 1])
                i += 2
            else:
                out.append(parts[i])
                i += 1
        parts = out
    return parts


def main():
    rng = random.Random(7)
    merges = train(corpus(rng, 200), 120)
    tokens = [BYTE_CHARS[b] for b in range(256)]
    for a, b in merges:
        if a + b not in tokens:
            tokens.append(a + b)
    tokens.append("<|endoftext|>")
    ids = {t: i for i, t in reversed(list(enumerate(tokens)))}
    ranks = {m: r for r, m in reversed(list(enumerate(merges)))}

    texts = corpus(rng, 40) + ["", " ", "unseen words: zebra, Quokka!", "lowest newer", "the  the\n\nthe",
                               "Ünïcödé ñ 中文 ✓", "tab\tand\r\nline", "<|endoftext|>", "    indented"]
    encodings = {}
    for pre, splitter in (("qwen2", lambda t: split(QWEN2, t)), ("gpt2", split_gpt2)):
        encodings[pre] = [{"text": t, "ids": [ids[p] for w in splitter(t) for p in bpe(mapped(w), ranks)]}
                          for t in texts]
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        json.dump({"tokens": tokens, "merges": [f"{a} {b}" for a, b in merges], "encodings": encodings}, f,
                  ensure_ascii=False)


if __name__ == "__main__":
    main()
