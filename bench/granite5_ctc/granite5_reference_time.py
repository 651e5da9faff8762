"""Times the PyTorch Granite 5 CTC encoder (the test reference, in float32) on a model file:
from the stacked features of the given length to the CTC logits.

    granite5_reference_time.py MODEL.gguf --threads N --seconds S [--repeat 3]
Prints "# ..." configuration, then "encoder_ms <best>"."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "granite5_ctc"))
import peer_timing as pt  # noqa: E402
import torch  # noqa: E402
import reference_granite5 as ref  # noqa: E402


def main():
    a = pt.arguments(__doc__)
    kv, W = pt.load(a.model)
    frames = (a.seconds * 100 + 1) // 2
    x = torch.randn(frames, kv["stt.granite5_ctc.encoder.input_dim"], generator=torch.Generator().manual_seed(1))
    print("encoder_ms %.3f" % pt.best_ms(lambda: ref.encoder(x, kv, W), a.repeat))


if __name__ == "__main__":
    main()
