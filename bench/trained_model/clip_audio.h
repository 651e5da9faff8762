#pragma once
// Audio of the bench's clips: 16 kHz mono floats, made from a synthesiser's output.
#include <string>
#include <vector>

namespace trained_model_bench {

// `samples` at `rate` Hz converted to 16 kHz (empty on failure).
std::vector<float> to_16k(const std::vector<float>& samples, int rate);

// The samples without the near-silence a synthesiser leaves before and after the speech.
std::vector<float> trimmed(const std::vector<float>& samples);

// `lead_s` seconds of silence, the samples, `tail_s` seconds of silence.
std::vector<float> padded(const std::vector<float>& samples, double lead_s, double tail_s);

// A WAV file read and converted to 16 kHz mono (empty when it cannot be read).
std::vector<float> read_wav_16k(const std::string& path);

} // namespace trained_model_bench
