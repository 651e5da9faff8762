"""What the tiny-model writers share: key overrides, tensor overrides and file variants.

--set KEY=JSON            set a key (null removes it; non-negative ints are u32)
--tensor NAME=SHAPE       replace a tensor by random values of SHAPE (numpy order, a JSON list),
                          or drop it with null; "NAME@f16=..." stores the replacement as F16
--variants FILE           JSON [[path, ["KEY=JSON" or "tensor:NAME=SHAPE", ...]], ...]: further
                          files, each the model with its own changes
"""
import json

import numpy as np

import gguf_file as gg


def parse_value(text):
    if text == "null":
        return None
    v = json.loads(text)
    if isinstance(v, list):
        if all(isinstance(x, int) and not isinstance(x, bool) for x in v):
            return gg.arr(gg.INT32, v)
        if all(isinstance(x, str) for x in v):
            return gg.arr(gg.STRING, v)
        return gg.arr(gg.FLOAT32, v)
    if isinstance(v, int) and not isinstance(v, bool):
        return gg.u32(v) if v >= 0 else gg.i32(v)
    if isinstance(v, float):
        return gg.f32(v)
    return v


def add_arguments(ap):
    ap.add_argument("--set", action="append", default=[], help="KEY=JSON (null removes the key)")
    ap.add_argument("--tensor", action="append", default=[], help="NAME=SHAPE or NAME=null")
    ap.add_argument("--variants", help="JSON file of further files with their own changes")


def _split(items):
    keys, tensors = [], []
    for item in items:
        if item.startswith("tensor:"):
            name, _, shape = item[len("tensor:"):].partition("=")
            tensors.append((name, None if shape == "null" else json.loads(shape)))
        else:
            k, _, v = item.partition("=")
            keys.append((k, parse_value(v)))
    return keys, tensors


def write(path, keys, tensors, key_changes, tensor_changes, seed=12345):
    """keys: dict of gg values; tensors: list of (name, array, ggml type)."""
    w = gg.GGUFWriter()
    for k, v in keys.items():
        w.set(k, v)
    for k, v in key_changes:
        if v is None:
            w.remove(k)
        else:
            w.set(k, v)
    changed = dict(tensor_changes)
    rng = np.random.default_rng(seed)
    for name, a, gtype in tensors:
        plain = name.split("@")[0]
        hit = [n for n in changed if n.split("@")[0] == plain]
        if hit:
            shape = changed[hit[0]]
            if shape is None:
                continue
            a = (0.1 * rng.standard_normal(shape)).astype(np.float32)
            gtype = gg.GGML_F16 if hit[0].endswith("@f16") else gtype
        w.add_tensor(plain, a, gtype)
    w.write(path)


def write_all(args, keys, tensors):
    base_keys, base_tensors = _split(["%s" % s for s in args.set] + ["tensor:%s" % t for t in args.tensor])
    write(args.out, keys, tensors, base_keys, base_tensors)
    if args.variants:
        for path, items in json.load(open(args.variants)):
            k, t = _split(items)
            write(path, keys, tensors, base_keys + k, base_tensors + t)
