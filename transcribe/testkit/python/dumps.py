"""Reads the library's debug tensor dumps: <name>.f32 raw data beside <name>.json."""
import json
import os

import numpy as np


def read_dump(directory, name):
    with open(os.path.join(directory, name + ".json")) as f:
        meta = json.load(f)
    data = np.fromfile(os.path.join(directory, name + ".f32"), dtype="<f4")
    return meta, data


def read_f32(path):
    return np.fromfile(path, dtype="<f4")


def write_f32(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)
