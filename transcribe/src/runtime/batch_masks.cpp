/*
 * Builds host-side padded inputs for a batch. Per-utterance channel-major features are packed into
 * one zero-filled buffer with a common row length, and masks are written as n rows of T values,
 * one value before a row's length and another after it. Both accept a lengths vector shorter than
 * the batch, treating a missing length as 0.
 */
#include <cstring>

#include "runtime/batch.h"

namespace transcribe {
namespace {

void fill_rows(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int n, float inside, float outside) {
    // A null tensor or empty shape writes nothing.
    if (tensor == nullptr || T <= 0 || n <= 0) return;
    std::vector<float> rows(size_t(n) * size_t(T));
    for (int i = 0; i < n; ++i) {
        const int len = size_t(i) < lengths.size() ? lengths[size_t(i)] : 0;
        // E.g. T = 4 and length 2 give inside, inside, outside, outside; a length at or above T
        // fills the row with inside.
        for (int t = 0; t < T; ++t) rows[size_t(i) * size_t(T) + size_t(t)] = t < len ? inside : outside;
    }
    // The whole n * T buffer goes in at offset 0, so the tensor must hold at least that many
    // floats.
    ggml_backend_tensor_set(tensor, rows.data(), 0, rows.size() * sizeof(float));
}

} // namespace

void pack_pad_channel_major(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                            const std::vector<int>& lengths, int channels, int max_len) {
    const size_t n = features.size();
    // Zero-filling the whole buffer leaves padded frames and skipped members at 0.
    out.assign(n * size_t(channels) * size_t(max_len), 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const int len = i < lengths.size() ? lengths[i] : 0;
        if (len <= 0) continue;
        // Frames past max_len are dropped, while the source rows keep their own stride of len.
        const size_t copy = size_t(len < max_len ? len : max_len);
        // A feature vector shorter than channels * len is skipped, leaving that member all zeros.
        if (features[i].size() < size_t(channels) * size_t(len)) continue;
        for (int c = 0; c < channels; ++c) {
            const float* src = features[i].data() + size_t(c) * size_t(len);
            float* dst = out.data() + (i * size_t(channels) + size_t(c)) * size_t(max_len);
            std::memcpy(dst, src, copy * sizeof(float));
        }
    }
}

void fill_keypad_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int n) {
    fill_rows(tensor, lengths, T, n, 0.0f, -1e30f);
}

void fill_valid_frame_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int n) {
    fill_rows(tensor, lengths, T, n, 1.0f, 0.0f);
}

} // namespace transcribe
