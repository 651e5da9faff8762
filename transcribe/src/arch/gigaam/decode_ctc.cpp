// The CTC head decoded on the host: one matrix product for every frame, a log-softmax per frame
// and the greedy collapse, each token with the encoder frame it came from.
#include <algorithm>
#include <cmath>

#include "arch/gigaam/gigaam_model.h"
#include "blocks/ctc_greedy.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::gigaam {

// Fills tokens and frames from enc, n_frames rows of d_model floats each, and clears both vectors
// first, so any early return leaves them empty. It returns invalid argument on a non-positive
// size, a null enc or a head whose sizes do not match.
transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc,
                                    int n_frames, std::vector<int32_t>& tokens, std::vector<int32_t>& frames) {
    tokens.clear();
    frames.clear();
    const int c = hp.ctc_classes, d = hp.d_model;
    if (c <= 0 || n_frames <= 0 || enc == nullptr || d <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The log line reports the lengths of ctc_w and ctc_b against d·c and c.
    if (!ctc_head_fits(w, hp)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                w.ctc_w.size(), d * c, w.ctc_b.size(), c);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const blocks::HostMatrix& head = w.packed.ctc;
    // host_product writes c logits per frame from d inputs, so the packed head must have exactly
    // those outputs and inputs or the rows of logits would be misread.
    if (head.outputs() != c || head.inputs() != d) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam decoder (ctc): the head was not packed for %d classes of %d", c, d);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const size_t t = size_t(n_frames);
    // Frame-major: row f holds the c logits of frame f.
    std::vector<float> logits(t * size_t(c));
    const int threads = blocks::host_product(head, enc, size_t(d), n_frames, logits.data(), size_t(c));
    blocks::note_host_product("ctc.logits", logits.data(), n_frames, c, size_t(c), threads);
    // The bias is added here, after the product.
    for (size_t f = 0; f < t; ++f) {
        float* row = logits.data() + f * size_t(c);
        for (int k = 0; k < c; ++k) row[k] += w.ctc_b[size_t(k)];
    }
    const int64_t shape[2] = {int64_t(t), c};
    debug::dump_host_f32("ctc.logits.raw", logits.data(), int64_t(logits.size()), shape, 2, "decoder.ctc.logits_raw");
    // Log-softmax per row, shifted by the row's maximum so exp cannot overflow and summed in
    // double. Example: the row {2, 1} gives m = 2, s = 1 + e^-1 ≈ 1.368 and log s ≈ 0.313, so the
    // row becomes {-0.313, -1.313}.
    for (size_t f = 0; f < t; ++f) {
        float* row = logits.data() + f * size_t(c);
        const float m = *std::max_element(row, row + c);
        double s = 0.0;
        for (int k = 0; k < c; ++k) s += std::exp(double(row[k] - m));
        const float log_s = float(std::log(s));
        for (int k = 0; k < c; ++k) row[k] = row[k] - (m + log_s);
    }
    debug::dump_host_f32("ctc.log_probs", logits.data(), int64_t(logits.size()), shape, 2, "decoder.ctc.log_probs");
    // The last class, c - 1, is passed as the blank, and frames receives each token's encoder
    // frame.
    ctc::greedy_collapse(logits.data(), int64_t(t), c, c - 1, tokens, &frames);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::gigaam
