#pragma once
// Geometry and front-end settings of the language identifier, read from the model file and
// checked before any size derived from them is used.
#include <array>
#include <cstdint>
#include <string>

#include "transcribe.h"

struct gguf_context;

namespace transcribe::ecapa_tdnn {

constexpr const char* k_family = "ecapa_tdnn";
// Stage 0 is the first convolution, 1 to 3 the SE-Res2 blocks, 4 the aggregation layer.
constexpr int k_stages = 5;
constexpr int k_blocks = 3;
// Chunks of a Res2 block; chunk 0 passes through, the other seven have a convolution each.
constexpr int k_res2_scale = 8;
constexpr int k_res2_convs = k_res2_scale - 1;

struct HParams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::array<int32_t, k_stages> channels{};
    std::array<int32_t, k_stages> kernel_sizes{};
    std::array<int32_t, k_stages> dilations{};
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;
};

// C, M = 3C and the Res2 chunk width C / 8.
inline int64_t block_channels(const HParams& hp) { return hp.channels[0]; }
inline int64_t mfa_channels(const HParams& hp) { return hp.channels[4]; }
inline int64_t chunk_width(const HParams& hp) { return hp.channels[0] / k_res2_scale; }
// Reflect half-padding of stage s, in 64 bits: kernel and dilation come from the file.
inline int64_t reflect_pad(const HParams& hp, int s) {
    return (int64_t(hp.kernel_sizes[size_t(s)]) - 1) * hp.dilations[size_t(s)] / 2;
}
// Row width of the first convolution's unfolded input: num_mels·k0 rounded up to 32.
inline int64_t im2col_width(const HParams& hp) {
    return (int64_t(hp.num_mels) * hp.kernel_sizes[0] + 31) / 32 * 32;
}

// Graph nodes one run needs; every tap of a Res2 convolution adds a few.
constexpr int64_t k_graph_nodes = 2048;
inline int64_t graph_nodes_needed(const HParams& hp) {
    int64_t n = 256;
    for (int b = 1; b <= k_blocks; ++b) n += k_res2_convs * (4 * int64_t(hp.kernel_sizes[size_t(b)]) + 16);
    return n;
}

// An int32 array of exactly n entries; 0, or 4 with a log line.
transcribe_status read_required_i32_array_kv(const gguf_context* ctx, const char* key, const char* family, size_t n,
                                             int32_t* out);

// Every key but n_labels, then the checks; 0, 1 without a context, or 4 with a log line.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);

} // namespace transcribe::ecapa_tdnn
