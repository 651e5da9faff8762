"""Times the PyTorch MedASR encoder (the test reference, in float32) on a model file: from the
log-mel frames of the given length to the CTC logits.

    medasr_reference_time.py MODEL.gguf --threads N --seconds S [--repeat 3]
Prints "# ..." configuration, then "encoder_ms <best>"."""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "medasr"))
import peer_timing as pt  # noqa: E402
import torch  # noqa: E402
import reference_medasr as ref  # noqa: E402


def main():
    a = pt.arguments(__doc__)
    kv, W = pt.load(a.model)
    mel = np.random.default_rng(1).normal(0, 1, (a.seconds * 100 + 1, kv["stt.medasr.encoder.num_mel_bins"]))
    mel = mel.astype(np.float32)
    print("encoder_ms %.3f" % pt.best_ms(lambda: ref.encoder(mel, kv, W, torch.float32), a.repeat))


if __name__ == "__main__":
    main()
