"""Writers of the two voice-activity model files (GGUF and the legacy .bin) from a dict of
weights keyed by their GGUF names, numpy shapes outermost first:

  frontend.stft_basis   (2 * freq_bins, n_fft)    real rows, then imaginary rows
  enc.<i>.conv.weight   (C_out, C_in, 3)
  enc.<i>.conv.bias     (C_out,)
  lstm.weight_ih        (4H, C_4)                 gates input, forget, cell, output
  lstm.weight_hh        (4H, H)
  lstm.bias_ih, lstm.bias_hh  (4H,)
  head.weight           (H,)
  head.bias             (1,)
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testkit", "python"))
import gguf_file as gf  # noqa: E402

TENSOR_NAMES = (["frontend.stft_basis"] +
                [f"enc.{i}.conv.{p}" for i in range(4) for p in ("weight", "bias")] +
                ["lstm.weight_ih", "lstm.weight_hh", "lstm.bias_ih", "lstm.bias_hh", "head.weight", "head.bias"])

# Legacy names in the order the legacy reader uploads them, with the numpy shape each record has.
LEGACY = [
    ("_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", (128, 129, 3)),
    ("_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", (128,)),
    ("_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", (64, 128, 3)),
    ("_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", (64,)),
    ("_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", (64, 64, 3)),
    ("_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", (64,)),
    ("_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", (128, 64, 3)),
    ("_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", (128,)),
    ("_model.decoder.rnn.weight_ih", "lstm.weight_ih", (512, 128)),
    ("_model.decoder.rnn.weight_hh", "lstm.weight_hh", (512, 128)),
    ("_model.decoder.rnn.bias_ih", "lstm.bias_ih", (512,)),
    ("_model.decoder.rnn.bias_hh", "lstm.bias_hh", (512,)),
    ("_model.decoder.decoder.2.weight", "head.weight", (128,)),
    ("_model.decoder.decoder.2.bias", "head.bias", ()),
    ("_model.stft.forward_basis_buffer", "frontend.stft_basis", (258, 1, 256)),
]
LEGACY_FIXED = [512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1]

STANDARD = dict(sample_rate=16000, n_fft=256, hop_length=128, frame_samples=512, context_samples=64,
                reflect_pad=64, lstm_hidden=128, encoder_channels=[129, 128, 64, 64, 128],
                encoder_strides=[1, 2, 2, 1])


def write_gguf(path, weights, variant, version, geometry=STANDARD):
    w = gf.GGUFWriter()
    w.set("general.architecture", "silero_vad")
    w.set("general.version", version)
    w.set("stt.variant", variant)
    w.set("stt.frontend.sample_rate", gf.u32(geometry["sample_rate"]))
    w.set("stt.frontend.n_fft", gf.u32(geometry["n_fft"]))
    w.set("stt.frontend.hop_length", gf.u32(geometry["hop_length"]))
    w.set("stt.vad.frame_samples", gf.u32(geometry["frame_samples"]))
    w.set("stt.silero_vad.context_samples", gf.u32(geometry["context_samples"]))
    w.set("stt.silero_vad.reflect_pad", gf.u32(geometry["reflect_pad"]))
    w.set("stt.silero_vad.lstm_hidden", gf.u32(geometry["lstm_hidden"]))
    w.set("stt.silero_vad.encoder_channels", gf.arr(gf.INT32, geometry["encoder_channels"]))
    w.set("stt.silero_vad.encoder_strides", gf.arr(gf.INT32, geometry["encoder_strides"]))
    for name in TENSOR_NAMES:
        w.add_tensor(name, np.asarray(weights[name], dtype=np.float32), gf.GGML_F32)
    w.write(path)


def write_bin(path, weights, version, half=False, order=None):
    """`version` "5.1.2" or "6.2.0"; `half` stores F16 values; `order` permutes the records."""
    out = bytearray(struct.pack("<II", 0x67676D6C, 10) + b"silero-16k")
    out += struct.pack("<III", *[int(v) for v in version.split(".")])
    out += struct.pack("<19I", *LEGACY_FIXED)
    rows = LEGACY if order is None else [LEGACY[i] for i in order]
    for legacy, name, shape in rows:
        a = np.asarray(weights[name], dtype=np.float32).reshape(shape)
        data = a.astype(np.float16 if half else np.float32).tobytes()
        dims = list(reversed(shape))
        name_b = legacy.encode()
        out += struct.pack("<III", len(dims), len(name_b), 1 if half else 0)
        out += b"".join(struct.pack("<I", d) for d in dims) + name_b + data
    with open(path, "wb") as f:
        f.write(out)
