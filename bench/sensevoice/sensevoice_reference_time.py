"""Times the PyTorch reference of the sensevoice encoder with its CTC head (float32) on random
stacked features of the given length (10 ms frames stacked every 6, as the small model's front end
does).

    sensevoice_reference_time.py MODEL.gguf --threads N --seconds S [--repeat 3]
Prints "# ..." configuration, then "encoder_ms <best>"."""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "sensevoice"))
import peer_timing as pt  # noqa: E402
import torch  # noqa: E402
import reference_sensevoice as ref  # noqa: E402


def main():
    a = pt.arguments(__doc__)
    ref.DT = torch.float32
    kv, t = pt.load(a.model)
    p = "stt.sensevoice.encoder."
    d_in, d = kv[p + "d_input"], kv[p + "d_model"]
    rows = (a.seconds * 100 - 7) // 6 + 1
    enc = ref.Sanm(kv, t, p)
    feats = torch.randn(rows + 4, d_in)
    pe = ref.sinusoid(rows + 4, d_in).float()

    def encoder():
        x, _ = enc(feats * math.sqrt(d) + pe)
        return torch.log_softmax(x @ t["ctc.head.weight"].T + t["ctc.head.bias"], -1)

    print("encoder_ms %.3f" % pt.best_ms(encoder, a.repeat))


if __name__ == "__main__":
    main()
