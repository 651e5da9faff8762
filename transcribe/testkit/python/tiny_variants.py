"""Writes a tiny model file with a list of changes applied, as the writers' --variants ask."""
import numpy as np

import gguf_file as gg


def write_changed(path, keys, pieces, types, tensors, changes, tensor_type, parse_value):
    """keys: GGUF key -> value; pieces/types: the vocabulary; tensors: name -> numpy array.
    changes: "key=json" (null removes the key), "-tensor:name" (dropped), "~tensor:name" (one
    extra row), "piece:id=text" (a piece renamed); any other "word:..." item is the caller's and
    is passed over. tensor_type(name, array) gives each tensor's GGML type."""
    w = gg.GGUFWriter()
    for k, v in keys.items():
        w.set(k, v)
    pieces = list(pieces)
    dropped, grown = set(), set()
    for item in changes:
        head, colon, rest = item.partition(":")
        if item.startswith("piece:"):
            i, _, text = rest.partition("=")
            pieces[int(i)] = text
        elif item.startswith("-tensor:"):
            dropped.add(rest)
        elif item.startswith("~tensor:"):
            grown.add(rest)
        elif colon and "=" not in head:
            continue
        else:
            k, _, v = item.partition("=")
            v = parse_value(v)
            if v is None:
                w.remove(k)
            else:
                w.set(k, v)
    w.set("tokenizer.ggml.tokens", gg.arr(gg.STRING, pieces))
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, types))
    for name, a in tensors.items():
        if name in dropped:
            continue
        if name in grown:
            a = np.concatenate([a, a[:1]], axis=0)
        w.add_tensor(name, a, tensor_type(name, a))
    w.write(path)
