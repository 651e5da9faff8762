// Checking the encoder's shape where a family has read it, before anything is sized from it.
#include <cstdint>
#include <string>

#include "blocks/fastconformer.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::fastconformer {
namespace {

// Frame counts (contexts, chunks, caches) are multiplied by the subsampling and the hop in
// 32-bit sample counts; 2^20 encoder frames is a day of audio and keeps those products small.
constexpr int64_t k_max_frames = int64_t(1) << 20;

struct Check {
    const gguf_context* ctx;
    const char* family;
    std::string keys;
    transcribe_status status = TRANSCRIBE_STATUS_OK;

    void count(const char* key, int64_t v, int64_t lo, int64_t hi) {
        if (status == TRANSCRIBE_STATUS_OK) status = check_count_in(v, lo, hi, (keys + key).c_str(), family);
    }
    void layers(const char* key, int64_t v) {
        if (status == TRANSCRIBE_STATUS_OK) status = check_layer_count(ctx, v, 1, (keys + key).c_str(), family);
    }
    void list(const char* key, const std::vector<int32_t>& v, int64_t lo) {
        for (int32_t x : v) count(key, x, lo, k_max_frames);
    }
    void fail(const char* fmt, auto... args) {
        if (status != TRANSCRIBE_STATUS_OK) return;
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, args...);
        status = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
};

} // namespace

transcribe_status check_encoder_hparams(const gguf_context* ctx, const EncoderHParams& hp, const char* keys,
                                        const char* family) {
    Check c{ctx, family, keys ? keys : ""};
    c.layers("n_layers", hp.n_layers);
    c.count("d_model", hp.d_model, 1, INT32_MAX);
    c.count("n_heads", hp.n_heads, 1, hp.d_model);
    if (c.status == TRANSCRIBE_STATUS_OK && hp.d_model % hp.n_heads != 0)
        c.fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, hp.d_model, hp.n_heads);
    c.count("d_ff", hp.d_ff, 1, INT32_MAX);
    c.count("conv_kernel", hp.conv_kernel, 1, k_max_frames);
    c.count("subsampling_channels", hp.subsampling_channels, 1, INT32_MAX);
    // The graph has three stride-2 stages; frame counts and timestamps divide by the factor.
    c.count("subsampling_factor", hp.subsampling_factor, 8, 8);
    // The longest encoder output the model accepts; 0 sets no limit (positions are made for
    // the frames at hand, never sized from this).
    c.count("pos_emb_max_len", hp.pos_emb_max_len, 0, k_max_frames);
    c.count("att_context_left", hp.att_context_left, -1, k_max_frames);
    c.count("att_context_right", hp.att_context_right, -1, k_max_frames);
    for (const auto& [left, right] : hp.att_context_size_choices) {
        c.count("att_context_size_choices", left, -1, k_max_frames);
        c.count("att_context_size_choices", right, -1, k_max_frames);
    }
    c.list("att_chunk_left_choices", hp.att_chunk_left_choices, 0);
    c.list("att_chunk_chunk_choices", hp.att_chunk_chunk_choices, 1);
    c.list("att_chunk_right_choices", hp.att_chunk_right_choices, 0);
    c.count("conv_context_left", hp.conv_context_left, -1, hp.conv_kernel - 1);
    c.count("conv_context_right", hp.conv_context_right, -1, hp.conv_kernel - 1);
    // The depthwise convolution keeps the sequence length only when its padding spans the
    // kernel; without explicit contexts it pads (k - 1) / 2 on each side.
    const bool explicit_pad = hp.conv_context_left >= 0 && hp.conv_context_right >= 0;
    const int64_t pad = explicit_pad ? int64_t(hp.conv_context_left) + hp.conv_context_right
                                     : int64_t(hp.conv_kernel - 1) / 2 * 2;
    if (c.status == TRANSCRIBE_STATUS_OK && pad != int64_t(hp.conv_kernel) - 1)
        c.fail("%s: encoder conv_kernel (%d) does not fit its padding (%lld): the convolution would change the "
               "sequence length",
               family, hp.conv_kernel, static_cast<long long>(pad));
    c.count("streaming.pre_encode_cache_size", hp.streaming.pre_encode_cache_size, 0, k_max_frames);
    c.count("streaming.drop_extra_pre_encoded", hp.streaming.drop_extra_pre_encoded, 0, k_max_frames);
    c.count("streaming.sampling_frames_first", hp.streaming.sampling_frames_first, 0, k_max_frames);
    return c.status;
}

} // namespace transcribe::fastconformer
