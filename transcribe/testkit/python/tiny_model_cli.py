"""Command-line edits shared by the tiny-model writers: typed key changes, removed keys and
tensors, and several mutated copies of one model written in one call.

Edits are strings:
    set:KEY=TYPE:VALUE   TYPE one of u32 i32 f32 bool str arr_i32 arr_str (VALUE in JSON for arrays)
    remove:KEY           drop a key
    drop:TENSOR          drop a tensor
    retype:TENSOR=f16    store a tensor as F16 (or f32, bf16)
    reshape:TENSOR=A,B   give a tensor another numpy shape of the same size, or new zero data
"""
import json

import numpy as np

import gguf_file as gg

_TYPES = {
    "u32": lambda v: gg.u32(int(v)),
    "i32": lambda v: gg.i32(int(v)),
    "f32": lambda v: gg.f32(float(v)),
    "bool": lambda v: gg.boolean(v.lower() in ("1", "true", "yes")),
    "str": gg.string,
    "arr_i32": lambda v: gg.arr(gg.INT32, json.loads(v)),
    "arr_str": lambda v: gg.arr(gg.STRING, json.loads(v)),
}
_GGML = {"f32": gg.GGML_F32, "f16": gg.GGML_F16, "bf16": gg.GGML_BF16}


def apply_edits(writer, edits):
    """Applies edit strings to a GGUFWriter in place."""
    for e in edits:
        op, _, arg = e.partition(":")
        if op == "set":
            key, _, typed = arg.partition("=")
            kind, _, value = typed.partition(":")
            writer.set(key, _TYPES[kind](value))
        elif op == "remove":
            writer.remove(arg)
        elif op == "drop":
            writer.tensors = [t for t in writer.tensors if t[0] != arg]
        elif op == "retype":
            name, _, kind = arg.partition("=")
            for i, (n, _t, a) in enumerate(writer.tensors):
                if n == name:
                    writer.tensors.pop(i)
                    writer.add_tensor(n, a.astype(np.float32), _GGML[kind])
                    break
        elif op == "reshape":
            name, _, dims = arg.partition("=")
            shape = tuple(int(d) for d in dims.split(","))
            for i, (n, t, a) in enumerate(writer.tensors):
                if n == name:
                    data = a.reshape(shape) if a.size == int(np.prod(shape)) else np.zeros(shape, a.dtype)
                    writer.tensors[i] = (n, t, data)
                    break
        else:
            raise ValueError("unknown edit " + e)
    return writer


def write_all(build, out, edits, variants_path):
    """Writes build() with the edits to `out`, and each variant [path, [edits]] of the JSON list
    in `variants_path` to its own path (the common edits first)."""
    apply_edits(build(), edits).write(out)
    if variants_path:
        with open(variants_path) as f:
            for path, more in json.load(f):
                apply_edits(build(), list(edits) + list(more)).write(path)


def add_arguments(parser):
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--edit", action="append", default=[], help="an edit (see the module text)")
    parser.add_argument("--variants", help="JSON list of [path, [edits]]")
