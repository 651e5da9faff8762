// Greedy CTC decoding: one matrix product for all frames, then the collapse of repeats.

#include <algorithm>
#include <cmath>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/parakeet_model.h"
#include "blocks/host_matrix.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::parakeet {

// The product is shared out over the calling thread's session pool, with the bits of one thread
// (blocks/host_matrix.h); the session's count reaches it through the pool, so `n_threads` is not
// used here.
int decode_ctc_greedy(const HostDecoderWeights& w, const float* enc, int T_enc, int d_enc, int /*n_threads*/,
                      std::vector<TdtToken>& out) {
    // Tokens are appended to `out` without clearing it. The return is 0 on success, or a
    // transcribe status on bad input.
    if (d_enc < 1 || T_enc < 1 || !enc) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (d_enc != w.ctc_dim) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)",
                d_enc, w.ctc_dim);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    const int K = w.ctc_classes;
    std::vector<float> logits(static_cast<size_t>(T_enc) * static_cast<size_t>(K));
    if (w.ctc_packed.outputs() != K || w.ctc_packed.inputs() != d_enc) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet decoder (ctc): the head was not packed for %d classes of %d", K,
                d_enc);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Computes all T_enc rows of logits at once, with K classes each. The per-frame work below
    // then only adds the bias and normalises.
    const int threads = blocks::host_product(w.ctc_packed, enc, size_t(d_enc), T_enc, logits.data(), size_t(K));
    blocks::note_host_product("ctc.logits", logits.data(), T_enc, K, size_t(K), threads);
    for (int t = 0; t < T_enc; ++t) {
        float* row = logits.data() + static_cast<size_t>(t) * static_cast<size_t>(K);
        for (int k = 0; k < K; ++k) row[k] += w.ctc_bias[static_cast<size_t>(k)];
        // A log-softmax per row. Subtracting the row maximum before exp keeps the sum from
        // overflowing, and the sum is taken in double.
        const float m = *std::max_element(row, row + K);
        double sum = 0.0;
        for (int k = 0; k < K; ++k) sum += std::exp(static_cast<double>(row[k] - m));
        const float lse = m + static_cast<float>(std::log(sum));
        for (int k = 0; k < K; ++k) row[k] -= lse;
    }
    const double proj_ms = (ggml_time_us() - t0) / 1000.0;
    if (debug::enabled()) {
        const int64_t k64 = K;
        debug::dump_host_f32("dec.ctc.logprobs.0", logits.data(), K, &k64, 1, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {T_enc, K};
        debug::dump_host_f32("dec.ctc.logprobs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                             "decoder.ctc.logprobs");
    }
    // Greedy collapse: emit a class when it differs from the previous frame's class and is not
    // blank. Example: frame classes 5, 5, blank, 5, 7 emit 5 at t0, 5 at t3 and 7 at t4.
    int prev = -1, emitted = 0;
    for (int t = 0; t < T_enc; ++t) {
        const float* row = logits.data() + static_cast<size_t>(t) * static_cast<size_t>(K);
        const int c = K < 2 ? 0 : static_cast<int>(std::max_element(row, row + K) - row);
        if (c != prev && c != w.ctc_blank) {
            // The confidence is exp of the log-probability, that is, the class's softmax
            // probability. Each emitted token covers one frame.
            out.push_back({c, std::exp(row[c]), t, 1});
            ++emitted;
        }
        prev = c;
    }
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T_enc, proj_ms, emitted);
    return 0;
}

} // namespace transcribe::parakeet
