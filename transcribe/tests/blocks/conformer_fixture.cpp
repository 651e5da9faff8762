/*
 * Builds a conformer::BlockView in which every weight is a named random tensor made through the
 * harness, so a block test can give the same weights to the graph and to a reference. One seed
 * counter, advanced once per tensor, gives each tensor its own stream. The order of the
 * assignments therefore fixes which values each field receives, and reordering them changes every
 * later tensor. Norm scales are drawn near one and biases small. Only the matrices and convolution
 * kernels take the weight type wt.
 */
#include "conformer_fixture.h"

#include "random_weights.h"

namespace transcribe::blocks_test {

conformer::BlockView random_conformer_view(Harness& h, ggml_type wt, uint64_t seed, int d, int heads, int kernel,
                                          int d_ff) {
    // Integer division, so the position biases cover every channel only when d is a multiple of
    // heads (d = 8, heads = 2 gives [4, 2]).
    const int hd = d / heads;
    conformer::BlockView v;
    // Each lambda below captures s by reference and uses it once before incrementing, so no two
    // tensors share a seed.
    uint64_t s = seed;
    auto norm = [&](const char* name) { return h.tensor(name, {d}, testkit::random_uniform(d, s++, 0.7f, 1.3f)); };
    auto bias = [&](const char* name, int64_t n) { return h.random(name, {n}, s++, 0.1f); };
    // The matrix scale of 0.25 is set apart from the bias scale of 0.1, and matrices are the only
    // helper that passes wt.
    auto mat = [&](const char* name, std::vector<int64_t> ne) { return h.random(name, ne, s++, 0.25f, wt); };
    v.norm_ff1_w = norm("norm_ff1_w");
    v.norm_ff1_b = bias("norm_ff1_b", d);
    v.ff1_linear1_w = mat("ff1_linear1_w", {d, d_ff});
    v.ff1_linear1_b = bias("ff1_linear1_b", d_ff);
    v.ff1_linear2_w = mat("ff1_linear2_w", {d_ff, d});
    v.ff1_linear2_b = bias("ff1_linear2_b", d);
    v.norm_attn_w = norm("norm_attn_w");
    v.norm_attn_b = bias("norm_attn_b", d);
    v.linear_q_w = mat("linear_q_w", {d, d});
    v.linear_q_b = bias("linear_q_b", d);
    v.linear_k_w = mat("linear_k_w", {d, d});
    v.linear_k_b = bias("linear_k_b", d);
    v.linear_v_w = mat("linear_v_w", {d, d});
    v.linear_v_b = bias("linear_v_b", d);
    v.linear_out_w = mat("linear_out_w", {d, d});
    v.linear_out_b = bias("linear_out_b", d);
    v.linear_pos_w = mat("linear_pos_w", {d, d});
    // The per-head position biases are laid out [hd, heads] and drawn in full precision, not in
    // wt.
    v.pos_bias_u = h.random("pos_bias_u", {hd, heads}, s++, 0.2f);
    v.pos_bias_v = h.random("pos_bias_v", {hd, heads}, s++, 0.2f);
    v.norm_conv_w = norm("norm_conv_w");
    v.norm_conv_b = bias("norm_conv_b", d);
    // A width-1 convolution from d channels to 2 * d outputs: the two halves the gated step later
    // splits.
    v.pointwise1_w = mat("pointwise1_w", {1, d, 2 * d});
    v.pointwise1_b = bias("pointwise1_b", 2 * d);
    // One filter of `kernel` taps per channel, laid out [kernel, 1, d].
    v.depthwise_w = mat("depthwise_w", {kernel, 1, d});
    v.depthwise_b = bias("depthwise_b", d);
    v.pointwise2_w = mat("pointwise2_w", {1, d, d});
    v.pointwise2_b = bias("pointwise2_b", d);
    // Drawn in [0.5, 1.5] so no channel's scale is near zero or negative.
    v.bn_scale = h.tensor("bn_scale", {d}, testkit::random_uniform(d, s++, 0.5f, 1.5f));
    v.bn_shift = bias("bn_shift", d);
    v.conv_ln_w = norm("conv_ln_w");
    v.conv_ln_b = bias("conv_ln_b", d);
    v.norm_ff2_w = norm("norm_ff2_w");
    v.norm_ff2_b = bias("norm_ff2_b", d);
    v.ff2_linear1_w = mat("ff2_linear1_w", {d, d_ff});
    v.ff2_linear1_b = bias("ff2_linear1_b", d_ff);
    v.ff2_linear2_w = mat("ff2_linear2_w", {d_ff, d});
    v.ff2_linear2_b = bias("ff2_linear2_b", d);
    v.norm_out_w = norm("norm_out_w");
    v.norm_out_b = bias("norm_out_b", d);
    return v;
}

} // namespace transcribe::blocks_test
