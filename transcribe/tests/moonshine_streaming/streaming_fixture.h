#pragma once
// Tiny random-weight moonshine_streaming models written as GGUF files for the family's tests.
#include <cstdint>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "tiny_models.h"

namespace streaming_test {

struct TinyConfig {
    int frame_len = 8; // 32 samples per encoder frame
    int enc_d = 16;
    int enc_heads = 2;
    int enc_head_dim = 6; // attention narrower than the model
    int enc_layers = 2;
    int enc_ffn = 24;
    std::vector<int32_t> windows{3, 1, 2, 2}; // left context 3, right context 1
    int dec_d = 16;
    int dec_heads = 2;
    int dec_layers = 2;
    int dec_ffn = 20;
    int vocab = 32;
    int max_positions = 16;
    int eos = 1;
    int start = 0;
    bool adapter_proj = true;
    uint64_t seed = 5;
    float scale = 0.35f;
    // A looping decoder: near-silent decoder blocks and a head equal to the token embedding make
    // every token predict itself.
    bool self_predicting = false;
};

std::vector<std::string> tiny_pieces(int vocab);
void write_model(transcribe::testkit::GgufFixture& f, const TinyConfig& c);
std::string write_model_file(const TinyConfig& c, const std::string& stem);
using moonshine_test::tiny_audio;

} // namespace streaming_test
