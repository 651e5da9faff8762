#!/usr/bin/env python3
"""Converts the 16 kHz branch of a published silero voice-activity ONNX file into our GGUF
file and, on request, the legacy .bin form.

  /usr/bin/python3 transcribe/tools/silero/convert_silero.py --onnx silero_vad_v5.onnx --out vad.gguf \
      [--bin vad.bin] [--version 5.1.2|6.2.0]

The version defaults from the file name (v5 -> 5.1.2, v6 -> 6.2.0). Needs numpy and onnx.
"""
import argparse
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import silero_files  # noqa: E402

# Constant names of the 16 kHz branch, by the tail they end with.
_SOURCES = {
    "stft.forward_basis_buffer": "frontend.stft_basis",
    "decoder.rnn.weight_ih": "lstm.weight_ih",
    "decoder.rnn.weight_hh": "lstm.weight_hh",
    "decoder.rnn.bias_ih": "lstm.bias_ih",
    "decoder.rnn.bias_hh": "lstm.bias_hh",
    "decoder.decoder.2.weight": "head.weight",
    "decoder.decoder.2.bias": "head.bias",
}
for _i in range(4):
    _SOURCES[f"encoder.{_i}.reparam_conv.weight"] = f"enc.{_i}.conv.weight"
    _SOURCES[f"encoder.{_i}.reparam_conv.bias"] = f"enc.{_i}.conv.bias"


def _branch_16k(model):
    """The subgraph run when sr == 16000: the then-branch of the top-level If on that test."""
    for node in model.graph.node:
        if node.op_type == "If":
            for attr in node.attribute:
                if attr.name == "then_branch":
                    return attr.g
    raise SystemExit("no sample-rate branch found in the ONNX graph")


def _constants(graph):
    from onnx import numpy_helper
    found = {}
    for node in graph.node:
        if node.op_type != "Constant" or not node.output:
            continue
        for tail, name in _SOURCES.items():
            if node.output[0].endswith("__" + tail) or node.output[0] == tail:
                found[name] = numpy_helper.to_array(node.attribute[0].t)
    for init in graph.initializer:
        for tail, name in _SOURCES.items():
            if init.name.endswith(tail):
                found.setdefault(name, numpy_helper.to_array(init))
    return found


def extract(onnx_path):
    import onnx
    raw = _constants(_branch_16k(onnx.load(onnx_path)))
    missing = sorted(set(_SOURCES.values()) - set(raw))
    if missing:
        raise SystemExit(f"missing weights in {onnx_path}: {', '.join(missing)}")
    w = {k: np.asarray(v, dtype=np.float32) for k, v in raw.items()}
    w["frontend.stft_basis"] = w["frontend.stft_basis"].reshape(258, 256)
    w["head.weight"] = w["head.weight"].reshape(128)
    w["head.bias"] = w["head.bias"].reshape(1)
    expect = {"frontend.stft_basis": (258, 256), "lstm.weight_ih": (512, 128), "lstm.weight_hh": (512, 128),
              "enc.0.conv.weight": (128, 129, 3), "enc.3.conv.weight": (128, 64, 3)}
    for name, shape in expect.items():
        if w[name].shape != shape:
            raise SystemExit(f"{name}: shape {w[name].shape}, expected {shape}")
    return w


def default_version(onnx_path):
    m = re.search(r"v(\d)", os.path.basename(onnx_path))
    return {"5": "5.1.2", "6": "6.2.0"}.get(m.group(1) if m else "", None)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--onnx", required=True)
    ap.add_argument("--out", required=True, help="GGUF file to write")
    ap.add_argument("--bin", help="legacy .bin file to write as well")
    ap.add_argument("--version", choices=["5.1.2", "6.2.0"])
    args = ap.parse_args()
    version = args.version or default_version(args.onnx)
    if version is None:
        raise SystemExit("cannot tell the model version from the file name; pass --version")
    weights = extract(args.onnx)
    silero_files.write_gguf(args.out, weights, "silero-vad-v" + version, version)
    if args.bin:
        silero_files.write_bin(args.bin, weights, version)


if __name__ == "__main__":
    main()
