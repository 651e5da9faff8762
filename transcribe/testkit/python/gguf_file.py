"""Small GGUF (version 3) writer and reader for test fixtures and reference checks.

Tensor shapes are given in numpy order (outermost first); in the file they are stored
innermost first, as ggml expects.
"""
import struct

import numpy as np

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
DEFAULT_ALIGNMENT = 32

# GGUF value types
UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)

# ggml tensor types we write
GGML_F32, GGML_F16 = 0, 1
GGML_I8, GGML_I16, GGML_I32 = 24, 25, 26
GGML_BF16 = 30

_SCALAR_FMT = {UINT8: "<B", INT8: "<b", UINT16: "<H", INT16: "<h", UINT32: "<I", INT32: "<i",
               FLOAT32: "<f", BOOL: "<?", UINT64: "<Q", INT64: "<q", FLOAT64: "<d"}

_NP_TO_GGML = {np.dtype(np.float32): GGML_F32, np.dtype(np.float16): GGML_F16,
               np.dtype(np.int8): GGML_I8, np.dtype(np.int16): GGML_I16, np.dtype(np.int32): GGML_I32}
_GGML_TO_NP = {v: k for k, v in _NP_TO_GGML.items()}


class Value:
    """A key's value with an explicit GGUF type (scalars), or an array of one type."""

    def __init__(self, vtype, value, elem_type=None):
        self.vtype, self.value, self.elem_type = vtype, value, elem_type


def u32(v): return Value(UINT32, int(v))
def i32(v): return Value(INT32, int(v))
def u64(v): return Value(UINT64, int(v))
def f32(v): return Value(FLOAT32, float(v))
def boolean(v): return Value(BOOL, bool(v))
def string(v): return Value(STRING, str(v))
def u8(v): return Value(UINT8, int(v))
def arr(elem_type, values): return Value(ARRAY, list(values), elem_type)


def _infer(value):
    if isinstance(value, Value):
        return value
    if isinstance(value, bool):
        return boolean(value)
    if isinstance(value, int):
        return u32(value) if value >= 0 else i32(value)
    if isinstance(value, float):
        return f32(value)
    if isinstance(value, str):
        return string(value)
    if isinstance(value, (list, tuple)):
        if all(isinstance(v, str) for v in value):
            return arr(STRING, value)
        if all(isinstance(v, int) and not isinstance(v, bool) for v in value):
            return arr(INT32, value)
        return arr(FLOAT32, value)
    raise TypeError(f"cannot infer a GGUF type for {value!r}")


def _pack_string(s):
    b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
    return struct.pack("<Q", len(b)) + b


def _pack_scalar(vtype, v):
    if vtype == STRING:
        return _pack_string(v)
    return struct.pack(_SCALAR_FMT[vtype], v)


def _pack_value(val):
    out = struct.pack("<I", val.vtype)
    if val.vtype == ARRAY:
        out += struct.pack("<IQ", val.elem_type, len(val.value))
        out += b"".join(_pack_scalar(val.elem_type, v) for v in val.value)
    else:
        out += _pack_scalar(val.vtype, val.value)
    return out


class GGUFWriter:
    def __init__(self, alignment=DEFAULT_ALIGNMENT):
        self.kv = {}
        self.tensors = []  # (name, ggml_type, array)
        self.alignment = alignment

    def set(self, key, value):
        self.kv[key] = _infer(value)
        return self

    def remove(self, key):
        self.kv.pop(key, None)
        return self

    def add_tensor(self, name, array, ggml_type=None):
        a = np.ascontiguousarray(array)
        if ggml_type is None:
            ggml_type = _NP_TO_GGML[a.dtype]
        elif ggml_type == GGML_F16:
            a = a.astype(np.float16)
        elif ggml_type == GGML_F32:
            a = a.astype(np.float32)
        elif ggml_type == GGML_BF16:
            bits = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)
            rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
            a = rounded
        self.tensors.append((name, ggml_type, a))
        return self

    def to_bytes(self):
        kv = dict(self.kv)
        if self.alignment != DEFAULT_ALIGNMENT:
            kv["general.alignment"] = u32(self.alignment)
        head = GGUF_MAGIC + struct.pack("<IQQ", GGUF_VERSION, len(self.tensors), len(kv))
        for k, v in kv.items():
            head += _pack_string(k) + _pack_value(v)
        offset = 0
        datas = []
        for name, gtype, a in self.tensors:
            dims = list(reversed(a.shape)) or [1]
            head += _pack_string(name) + struct.pack("<I", len(dims))
            head += b"".join(struct.pack("<Q", d) for d in dims)
            head += struct.pack("<IQ", gtype, offset)
            raw = a.tobytes()
            pad = (-len(raw)) % self.alignment
            datas.append(raw + b"\0" * pad)
            offset += len(raw) + pad
        head += b"\0" * ((-len(head)) % self.alignment)
        return head + b"".join(datas)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.to_bytes())


def read_gguf(path):
    """Returns (kv, tensors): kv maps keys to Python values, tensors maps names to numpy arrays
    (F16 and BF16 come back as float32)."""
    data = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return v[0] if len(v) == 1 else v

    def take_string():
        nonlocal pos
        n = take("<Q")
        s = data[pos:pos + n].decode("utf-8")
        pos += n
        return s

    def take_scalar(t):
        return take_string() if t == STRING else take(_SCALAR_FMT[t])

    if data[:4] != GGUF_MAGIC:
        raise ValueError("not a GGUF file")
    pos = 4
    version, n_tensors, n_kv = take("<IQQ")
    kv = {}
    for _ in range(n_kv):
        key = take_string()
        t = take("<I")
        if t == ARRAY:
            et, n = take("<IQ")
            kv[key] = [take_scalar(et) for _ in range(n)]
        else:
            kv[key] = take_scalar(t)
    alignment = kv.get("general.alignment", DEFAULT_ALIGNMENT)
    infos = []
    for _ in range(n_tensors):
        name = take_string()
        nd = take("<I")
        dims = [take("<Q") for _ in range(nd)]
        gtype, off = take("<IQ")
        infos.append((name, dims, gtype, off))
    base = pos + ((-pos) % alignment)
    tensors = {}
    for name, dims, gtype, off in infos:
        shape = tuple(reversed(dims))
        count = int(np.prod(shape)) if shape else 1
        if gtype == GGML_BF16:
            raw = np.frombuffer(data, np.uint16, count, base + off)
            arr_ = (raw.astype(np.uint32) << 16).view(np.float32)
        else:
            dt = _GGML_TO_NP[gtype]
            arr_ = np.frombuffer(data, dt, count, base + off)
            if dt == np.float16:
                arr_ = arr_.astype(np.float32)
        tensors[name] = arr_.reshape(shape).copy()
    return kv, tensors
