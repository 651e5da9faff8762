#pragma once
// Tiny random-weight moonshine models written as GGUF files for the family's tests.
#include <cstdint>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "tiny_models.h"

namespace moonshine_test {

struct TinyConfig {
    int d = 16;
    int n_heads = 2;
    int enc_layers = 2;
    int dec_layers = 2;
    int enc_ffn = 24;
    int dec_ffn = 20;
    int vocab = 32;
    int max_positions = 12;
    int eos = 1;
    int start = 0;
    int pad_multiple = 0;
    float rotary = 0.9f;
    std::vector<int32_t> channels{16, 12, 16};
    std::vector<int32_t> kernels{7, 3, 3};
    std::vector<int32_t> strides{3, 2, 2};
    uint64_t seed = 7;
    float scale = 0.35f;
};

// The tokenizer: "<s>", "</s>", then one letter per id.
std::vector<std::string> tiny_pieces(int vocab);
// Keys and tensors of a loadable model.
void write_model(transcribe::testkit::GgufFixture& f, const TinyConfig& c);
// Writes the model to a fresh temporary file and returns its path.
std::string write_model_file(const TinyConfig& c, const std::string& stem);

} // namespace moonshine_test
