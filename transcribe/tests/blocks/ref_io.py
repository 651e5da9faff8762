"""Reads the tensors a block test wrote (raw float32 + manifest of ggml shapes) and writes
the reference output. numpy shapes are outermost-first, the reverse of ggml's."""
import os
import sys

import numpy as np
import torch


def load(folder):
    tensors = {}
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            name, ne = parts[0], [int(n) for n in parts[1:]]
            while len(ne) > 1 and ne[-1] == 1:
                ne.pop()
            data = np.fromfile(os.path.join(folder, name + ".f32"), dtype=np.float32)
            tensors[name] = torch.from_numpy(data.reshape(list(reversed(ne))).copy()).double()
    return tensors


def cases():
    """The command line holds one or more cases separated by "--": a folder, then key=value
    options. One process serves them all, so torch is imported once per test."""
    group = []
    for a in sys.argv[1:] + ["--"]:
        if a != "--":
            group.append(a)
            continue
        if group:
            opts = {}
            for kv in group[1:]:
                k, v = kv.split("=", 1)
                opts[k] = v
            yield group[0], opts
        group = []


def save(folder, t):
    t.detach().to(torch.float32).contiguous().numpy().tofile(os.path.join(folder, "out.f32"))
