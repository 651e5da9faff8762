/*
 * Uploads a batch of prompts into a prefill graph, runs it and reads back one argmax token per
 * prompt. Each prompt owns a block of T rows in the flattened ids, audio, keep and cache-row
 * buffers. Prompts shorter than T are padded with zero ids after their last token. All prompts
 * share one position list and one causal mask. The caller must build `g` for exactly T tokens and
 * prompts.size() sequences before this runs.
 */
#include "blocks/audio_lm/batch_steps.h"

#include <algorithm>
#include <cmath>

#include "blocks/audio_lm/session_steps.h"

namespace transcribe::audio_lm {

transcribe_status prefill_batched(SessionCore& s, const causal_lm::PrefillBatchedGraph& g, int T, int n_embd,
                                  std::vector<BatchPrompt>& prompts) {
    const size_t n = prompts.size(), Tn = size_t(T), E = size_t(n_embd);
    // Every prompt's token count must not exceed T, and every audio position must lie below T, so
    // its rows stay inside its own block of T.
    std::vector<int32_t> ids(Tn * n, 0), last(n, 0), pos(Tn);
    std::vector<float> audio(E * Tn * n, 0.0f), keep(Tn * n, 1.0f);
    std::vector<int64_t> rows(Tn * n);
    for (size_t i = 0; i < n; ++i) {
        const BatchPrompt& p = prompts[i];
        // Token t of each prompt goes to cache row t, so every sequence starts at cache position
        // 0; this is filled even for prompts that are not ok.
        for (size_t t = 0; t < Tn; ++t) rows[i * Tn + t] = int64_t(t);
        // A prompt that is not ok keeps zero ids, no audio and a last index of 0.
        if (!p.ok) continue;
        std::copy(p.tokens.begin(), p.tokens.end(), ids.begin() + ptrdiff_t(i * Tn));
        for (size_t k = 0; k < p.audio_positions.size(); ++k) {
            const size_t row = i * Tn + size_t(p.audio_positions[k]);
            std::copy_n(p.audio.begin() + ptrdiff_t(k * E), E, audio.begin() + ptrdiff_t(row * E));
            // keep is 0 on rows that an audio vector fills and 1 on every other row.
            keep[row] = 0.0f;
        }
        // The argmax is taken at the prompt's own last token, not at T-1, so padding never picks
        // the answer.
        last[i] = int32_t(p.tokens.size()) - 1;
    }
    for (size_t t = 0; t < Tn; ++t) pos[t] = int32_t(t);
    std::vector<ggml_fp16_t> mask(Tn * Tn, ggml_fp32_to_fp16(-INFINITY));
    // Row r is 0 in columns 0..r and -inf after them. For T=3, row 0 sees only column 0 and row 2
    // sees all three. Padding therefore sits after each real token and cannot change that token's
    // output.
    for (size_t r = 0; r < Tn; ++r) std::fill_n(mask.begin() + ptrdiff_t(r * Tn), r + 1, ggml_fp32_to_fp16(0.0f));
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (compute(s, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    std::vector<int32_t> first(n);
    // One int32 per sequence, in prompt order.
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t i = 0; i < n; ++i) prompts[i].first = first[i];
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::audio_lm
