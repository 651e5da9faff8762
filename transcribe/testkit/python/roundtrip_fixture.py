"""Writes the fixture the C++ test kit test reads back (the Python writer's own check)."""
import sys

import numpy as np

import gguf_file as g

w = g.GGUFWriter()
w.set("general.architecture", "testkit")
w.set("stt.testkit.n_layer", g.u32(3))
w.set("stt.testkit.scale", g.f32(0.5))
w.set("stt.testkit.flag", g.boolean(True))
w.set("tokenizer.ggml.tokens", ["a", "b", "ü"])
w.add_tensor("enc.w", np.arange(6, dtype=np.float32).reshape(2, 3))
w.add_tensor("enc.h", np.array([1.5, -2.0], dtype=np.float32), g.GGML_F16)
w.write(sys.argv[1])

kv, tensors = g.read_gguf(sys.argv[1])
assert kv["stt.testkit.n_layer"] == 3 and kv["tokenizer.ggml.tokens"][2] == "ü"
assert tensors["enc.w"].shape == (2, 3) and tensors["enc.h"].tolist() == [1.5, -2.0]
