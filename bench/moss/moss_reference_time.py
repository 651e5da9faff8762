"""Times a PyTorch moss on a model file: the encoder over one 30 s window of log-mel frames and
the adaptor (the test reference's, in float32), the prefill of a prompt of the given length with
the audio vectors in place of its placeholders, and greedy steps with a K/V cache (the shared peer
decoder with per-head query/key norms and the head tied to the token embedding).

    moss_reference_time.py MODEL.gguf --threads N --prompt-len T --steps S [--repeat 2]
Prints its configuration as a "# " line, then "encoder_ms <best>", "prefill_ms <best>" and
"step_ms <best per token>", one per line.
"""
import argparse
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "testkit", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "qwen3_asr"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "transcribe", "tests", "moss"))
sys.path.insert(0, os.path.join(HERE, ".."))
from peer_decoder import CausalLM, time_stages  # noqa: E402
import peer_tuning  # noqa: E402
from reference_moss import Moss  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--prompt-len", type=int, default=450)
    ap.add_argument("--steps", type=int, default=32)
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    peer_tuning.setup(a.threads)
    m = Moss(a.model)
    g = lambda k: m.kv["stt.moss." + k]  # noqa: E731
    lm = CausalLM(m.w, g("decoder.n_layers"), g("decoder.n_heads"), g("decoder.n_kv_heads"), g("decoder.head_dim"),
                  g("decoder.rms_norm_eps"), g("decoder.rope_theta"), "dec.token_embd.weight", qk_norm=True)
    gen = torch.Generator().manual_seed(1)
    frames = 2 * g("encoder.max_source_positions")
    mel = torch.randn(g("encoder.num_mel_bins"), frames, generator=gen)
    emb = m.w["dec.token_embd.weight"]
    ids = torch.randint(0, emb.shape[0], (a.prompt_len,), generator=gen)

    def prompt_rows(audio):
        x = emb[ids].clone()
        x[6:6 + audio.shape[0]] = audio[:a.prompt_len - 6]
        return x

    time_stages(lambda: m.adapt(m.encode_window(mel, frames // 2)), prompt_rows, lm, emb, a.steps, a.repeat)


if __name__ == "__main__":
    main()
