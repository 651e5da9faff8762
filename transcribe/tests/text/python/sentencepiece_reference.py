"""Trains a small sentencepiece BPE model in memory and encodes texts with it, for comparison
with the library's word-marker BPE encoder.

usage: sentencepiece_reference.py <out.json>
out.json gets {"tokens", "scores", "types", "unknown_id", "encodings": [{"text", "ids"}]}.
"""
import io
import json
import random
import sys

import sentencepiece as spm

WORDS = ["the", "then", "there", "hello", "world", "help", "low", "lower", "newest", "widest", "new", "wide",
         "other", "brother", "hell", "word", "sword", "swords", "lowest", "shell"]


def sentences(rng, n):
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 9))) for _ in range(n)]


def main():
    rng = random.Random(11)
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(sentences(rng, 400)), model_writer=model, model_type="bpe", vocab_size=90,
        character_coverage=1.0, normalization_rule_name="identity", add_dummy_prefix=True,
        remove_extra_whitespaces=True, minloglevel=2)
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    n = sp.get_piece_size()
    types = []
    for i in range(n):
        types.append(2 if sp.is_unknown(i) else 3 if sp.is_control(i) else 1)
    texts = sentences(rng, 40) + ["lowerswordshell", "  hello   world  ", "w", "the other brother's sword"]
    texts = [t for t in texts if all(sp.piece_to_id(c) != sp.unk_id() for c in t if c not in " '")]
    out = {
        "tokens": [sp.id_to_piece(i) for i in range(n)],
        "scores": [sp.get_score(i) for i in range(n)],
        "types": types,
        "unknown_id": sp.unk_id(),
        "encodings": [{"text": t, "ids": sp.encode(t)} for t in texts],
    }
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
