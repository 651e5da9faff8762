/*
 * Chains SANM blocks into the encoder graph: the projection block, the main residual stack, a
 * layer norm, the tp residual stack and a final layer norm, in that order. Along the way, selected
 * intermediate tensors are named and stored in the caller's taps. residual_stack writes only the
 * taps it reaches, so the others keep the values they had.
 */
#include "blocks/sanm_encoder.h"

#include <cstdio>
#include <string>

#include "blocks/conv.h"

namespace transcribe::sanm {
namespace {

ggml_tensor* tap(ggml_tensor* t, const std::string& name) { return conformer::named(t, name.c_str()); }

// Runs `blocks` residual blocks; names block 0, the middle (count / 2) and the last block.
ggml_tensor* residual_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<SanmBlockView>& blocks,
                            const SanmBlockParams& params, const char* stem, ggml_tensor*& first, ggml_tensor*& mid,
                            ggml_tensor*& last) {
    const size_t n = blocks.size();
    for (size_t i = 0; i < n; ++i) {
        x = sanm_block_residual(ctx, x, blocks[i], params);
        // n = 5 taps blocks 0, 2 and 4, and n = 2 taps block 1 as the middle block. n = 1 taps
        // block 0 only, since the n > 1 test keeps it from being middle or last.
        const bool is_mid = n > 1 && i == n / 2;
        // The i != n / 2 test keeps one block from being recorded as both middle and last.
        const bool is_last = n > 1 && i == n - 1 && i != n / 2;
        if (i == 0 || is_mid || is_last) tap(x, std::string(stem) + std::to_string(i) + ".out");
        if (i == 0) first = x;
        if (is_mid) mid = x;
        if (is_last) last = x;
    }
    return x;
}


} // namespace

ggml_tensor* build_sanm_encoder(ggml_context* ctx, ggml_tensor* x, const SanmEncoderWeights& w,
                                const SanmBlockParams& params, SanmEncoderTaps& taps) {
    x = sanm_block_projection(ctx, x, w.first, params);
    taps.first_out = tap(x, "enc.encoders0.0.out");
    x = residual_stack(ctx, x, w.main, params, "enc.encoders.", taps.main0, taps.main_mid, taps.main_last);
    x = sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b);
    taps.after_norm = tap(x, "enc.after_norm.out");
    x = residual_stack(ctx, x, w.tp, params, "enc.tp_encoders.", taps.tp0, taps.tp_mid, taps.tp_last);
    x = sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b);
    taps.tp_norm = tap(x, "enc.tp_norm.out");
    return x;
}

} // namespace transcribe::sanm
