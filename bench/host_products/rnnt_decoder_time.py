"""Times gigaam's RNN-T decoder as a PyTorch user writes it at its best, on the weights of a model
file and the encoder frames the benchmark wrote: the joint's encoder projection of every frame as
one product, then the greedy loop with the predictor's output kept between emissions (a blank
frame reuses it), every product a torch.addmv into a buffer of its own under inference mode, at
most MAX symbols a frame, the blank the last class, the LSTM gates in the order input, forget,
cell, output.

    rnnt_decoder_time.py MODEL.gguf FRAMES.f32 --threads N --tokens-out FILE [--max-symbols 10]
                         [--repeat 3]
FRAMES.f32 holds the frames' float32 values one frame after the other (the model's d_model each).
Prints its configuration as a "# " line, then "steps <predictor updates>", "decode_ms <best>" and
"step_us <best decode time per predictor update>"; writes the tokens to FILE as int32 values.
"""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import peer_timing  # noqa: E402
import peer_tuning  # noqa: E402


class Decoder:
    def __init__(self, kv, t):
        self.c = int(kv["stt.gigaam.joint.num_classes"])
        self.blank = self.c - 1
        self.embed = t["pred.embed.weight"]
        self.wx, self.wh, self.bias = t["pred.lstm.0.Wx"], t["pred.lstm.0.Wh"], t["pred.lstm.0.bias"]
        self.jew, self.jeb = t["joint.enc.weight"], t["joint.enc.bias"]
        self.jpw, self.jpb = t["joint.pred.weight"], t["joint.pred.bias"]
        self.jow, self.job = t["joint.out.weight"], t["joint.out.bias"]
        h, j = self.wx.shape[1], self.jpw.shape[0]
        self.h = h
        self.gates = torch.empty(4 * h)
        self.states = [(torch.zeros(h), torch.zeros(h)), (torch.zeros(h), torch.zeros(h))]
        self.tanh_c = torch.empty(h)
        self.zero = torch.zeros(h)
        self.q = torch.empty(j)
        self.hidden = torch.empty(j)
        self.logits = torch.empty(self.c)

    def predict(self, x, committed, candidate):
        """The candidate state from the committed one and input x, and the joint's projection of it."""
        (h, c), (h2, c2) = committed, candidate
        g, n = self.gates, self.h
        torch.addmv(self.bias, self.wx, x, out=g)
        g.addmv_(self.wh, h)
        g[:2 * n].sigmoid_()
        g[2 * n:3 * n].tanh_()
        g[3 * n:].sigmoid_()
        torch.mul(g[n:2 * n], c, out=c2)
        c2.addcmul_(g[:n], g[2 * n:3 * n])
        torch.tanh(c2, out=self.tanh_c)
        torch.mul(g[3 * n:], self.tanh_c, out=h2)
        torch.addmv(self.jpb, self.jpw, h2, out=self.q)

    def joint(self, proj_row):
        torch.add(proj_row, self.q, out=self.hidden)
        self.hidden.relu_()
        torch.addmv(self.job, self.jow, self.hidden, out=self.logits)
        return int(self.logits.argmax())

    def decode(self, enc, max_symbols):
        """(tokens, predictor updates)."""
        proj = torch.addmm(self.jeb, enc, self.jew.t())
        committed = 0
        for h, c in self.states:
            h.zero_()
            c.zero_()
        self.predict(self.zero, self.states[0], self.states[1])
        steps, tokens = 1, []
        for v in range(proj.shape[0]):
            row = proj[v]
            emitted = 0
            while emitted < max_symbols:
                k = self.joint(row)
                if k == self.blank:
                    break
                tokens.append(k)
                committed = 1 - committed
                emitted += 1
                self.predict(self.embed[k], self.states[committed], self.states[1 - committed])
                steps += 1
        return tokens, steps


def main():
    def more(ap):
        ap.add_argument("frames")
        ap.add_argument("--tokens-out", required=True)
        ap.add_argument("--max-symbols", type=int, default=10)

    a = peer_timing.arguments(__doc__, more)
    kv, t = peer_timing.load(a.model)
    d = int(kv["stt.gigaam.encoder.d_model"])
    enc = torch.from_numpy(np.fromfile(a.frames, dtype=np.float32).reshape(-1, d))
    dec = Decoder(kv, t)
    with torch.inference_mode():
        ms, (tokens, steps) = peer_tuning.best_ms(lambda: dec.decode(enc, a.max_symbols), a.repeat)
    np.asarray(tokens, dtype=np.int32).tofile(a.tokens_out)
    print("steps %d" % steps)
    print("decode_ms %.3f" % ms)
    print("step_us %.3f" % (ms * 1e3 / steps))


if __name__ == "__main__":
    main()
