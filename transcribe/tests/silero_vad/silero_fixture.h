#pragma once
// Small voice-activity models for tests: random weights in the standard geometry (or another
// one), written as GGUF or as the legacy .bin, plus scoring through the C interface.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "transcribe.h"

namespace silero_test {

struct Geometry {
    uint32_t sample_rate = 16000;
    uint32_t n_fft = 256;
    uint32_t hop_length = 128;
    uint32_t frame_samples = 512;
    uint32_t context_samples = 64;
    uint32_t reflect_pad = 64;
    uint32_t lstm_hidden = 128;
    std::vector<int32_t> encoder_channels{129, 128, 64, 64, 128};
    std::vector<int32_t> encoder_strides{1, 2, 2, 1};
};

struct Tensor {
    std::vector<int64_t> ne; // innermost first
    std::vector<float> data;
};
using Weights = std::map<std::string, Tensor>;

Weights random_weights(const Geometry& g, uint64_t seed);

// Keys and tensors of a GGUF model file; tests change them before writing.
void fill_gguf(transcribe::testkit::GgufFixture& f, const Geometry& g, const Weights& w);
std::string write_gguf(const std::string& stem, const Geometry& g, const Weights& w);

struct BinOptions {
    std::array<uint32_t, 3> version{5, 1, 2};
    bool half = false;
    std::vector<int> order; // indices into the legacy table; empty = table order
};
// The legacy table order: 8 convolution tensors, 4 LSTM, 2 head, then the basis.
std::vector<uint8_t> bin_bytes(const Weights& w, const BinOptions& opt);
std::string write_file(const std::string& stem, const std::vector<uint8_t>& bytes);

// Loads on the CPU; null with the status in `status` on failure.
transcribe_model* load(const std::string& path, transcribe_status* status = nullptr);

// Speech-like test audio: silence, tone bursts with a moving pitch, and noise.
std::vector<float> test_audio(size_t frames, uint64_t seed);

// Feeds the samples in pieces of the given sizes (cycled) and collects every probability.
std::vector<float> score(transcribe_model* model, const std::vector<float>& audio,
                         const std::vector<int>& piece_sizes = {1 << 30}, int n_threads = 1);

} // namespace silero_test
