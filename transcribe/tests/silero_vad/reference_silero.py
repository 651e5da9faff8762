"""PyTorch reference of the voice-activity network, from its description: for each
512-sample frame a window of the carried context plus the frame, reflect-padded on the right,
an STFT by the file's basis (no window function), magnitudes, four ReLU convolutions
(kernel 3, padding 1), one LSTM step whose state runs on, and a sigmoid head over ReLU(h).

  reference_silero.py MODEL.gguf AUDIO.f32 PROBS.f32
"""
import sys

import numpy as np
import torch
import torch.nn.functional as F

from gguf_file import read_gguf


def main(model_path, audio_path, out_path):
    torch.set_num_threads(1)
    kv, t = read_gguf(model_path)
    n_fft, hop = kv["stt.frontend.n_fft"], kv["stt.frontend.hop_length"]
    frame, ctx_n = kv["stt.vad.frame_samples"], kv["stt.silero_vad.context_samples"]
    pad, hidden = kv["stt.silero_vad.reflect_pad"], kv["stt.silero_vad.lstm_hidden"]
    strides = kv["stt.silero_vad.encoder_strides"]
    bins = n_fft // 2 + 1
    T = {k: torch.from_numpy(np.ascontiguousarray(v, dtype=np.float32)) for k, v in t.items()}
    basis = T["frontend.stft_basis"].reshape(2 * bins, 1, n_fft)
    audio = torch.from_numpy(np.fromfile(audio_path, dtype="<f4"))
    n_frames = audio.numel() // frame

    context = torch.zeros(ctx_n)
    h = torch.zeros(1, hidden)
    c = torch.zeros(1, hidden)
    probs = []
    with torch.no_grad():
        for f in range(n_frames):
            window = torch.cat([context, audio[f * frame:(f + 1) * frame]])
            context = window[window.numel() - ctx_n:].clone() if ctx_n else context
            x = F.pad(window.reshape(1, 1, -1), (0, pad), mode="reflect") if pad else window.reshape(1, 1, -1)
            spectrum = F.conv1d(x, basis, stride=hop)
            mag = torch.sqrt(spectrum[:, :bins] ** 2 + spectrum[:, bins:] ** 2)
            y = mag
            for i in range(4):
                y = F.relu(F.conv1d(y, T[f"enc.{i}.conv.weight"], T[f"enc.{i}.conv.bias"],
                                    stride=strides[i], padding=1))
            x_t = y[:, :, 0]
            gates = (x_t @ T["lstm.weight_ih"].T + T["lstm.bias_ih"] + h @ T["lstm.weight_hh"].T +
                     T["lstm.bias_hh"])
            i_g, f_g, g_g, o_g = gates.chunk(4, dim=1)
            c = torch.sigmoid(f_g) * c + torch.sigmoid(i_g) * torch.tanh(g_g)
            h = torch.sigmoid(o_g) * torch.tanh(c)
            logit = (F.relu(h) * T["head.weight"]).sum() + T["head.bias"][0]
            probs.append(torch.sigmoid(logit).item())
    np.asarray(probs, dtype="<f4").tofile(out_path)


if __name__ == "__main__":
    main(*sys.argv[1:4])
