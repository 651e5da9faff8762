/*
 * Builds the ggml graph of one granite conformer block, the intermediate soft-max conditioning,
 * and the host tables its inputs need. build_block chains a feed-forward, Shaw block attention
 * added back to x, the convolution module, a second feed-forward and an output norm; when
 * subsampling, the convolution strides time by two and the residual becomes an average of frame
 * pairs. fuse_batch_norms must run at load before any block is built, because conv_module reads
 * the bn_scale and bn_shift tensors it fills. encoder_inputs declares the named inputs while the
 * graph is built, and set_encoder_inputs fills them from the precompute_* tables once the graph is
 * allocated.
 */
#include "blocks/granite_conformer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/host_memory.h"
#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "debug/log.h"

namespace transcribe::granite_conformer {
namespace {

using blocks::mul_mat_acc;
using blocks::perm_cont;

// w [in, out], or a pointwise kernel [1, in, out].
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    // A pointwise kernel [1, in, out] becomes [in, out]: ne[0] is 1, so ne[0] * ne[1] is in.
    if (ggml_n_dims(w) == 3) w = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
    ggml_tensor* y = mul_mat_acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// Rows 0, 2, 4, ... (offset 0) or 1, 3, 5, ... (offset 1) of [D, t, B], n of them.
ggml_tensor* every_other(ggml_context* ctx, ggml_tensor* x, int64_t n, int offset) {
    // A row stride of 2 * nb[1] skips every second frame, and the offset picks the parity. For t =
    // 5 and n = 2, offset 0 gives frames 0 and 2, offset 1 gives 1 and 3, and frame 4 is left out.
    return ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], 2 * x->nb[1], x->nb[2], size_t(offset) * x->nb[1]);
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const Stage& stage,
                         const BlockShape& shape) {
    // pw1 maps D to 2E channels. The first E are the values and the second E the gates, split by
    // the two views below.
    ggml_tensor* u = linear(ctx, w.pw1_w, w.pw1_b, conformer::layer_norm(ctx, x, w.norm_conv_w, w.norm_conv_b));
    const int64_t e = u->ne[0] / 2, t = u->ne[1], batch = u->ne[2];
    ggml_tensor* a = ggml_view_3d(ctx, u, e, t, batch, u->nb[1], u->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, u, e, t, batch, u->nb[1], u->nb[2], size_t(e) * u->nb[0]);
    ggml_tensor* y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
    // Zeroes padded frames, so the depthwise convolution reads zeros there instead of their
    // values.
    if (stage.frame_mask) y = ggml_mul(ctx, y, stage.frame_mask);
    // Time goes innermost and the channel goes to dimension 2, so each channel is a one-row image
    // for the per-channel 2-D convolution.
    y = ggml_reshape_4d(ctx, perm_cont(ctx, y, 1, 0, 2, 3), t, 1, e, batch); // time innermost
    const int k = static_cast<int>(w.dw_w->ne[0]);
    // One K-tap filter per channel, laid out [K, 1, 1, E] to match the image layout above.
    ggml_tensor* kernel = ggml_reshape_4d(ctx, w.dw_w, k, 1, 1, e);
    // The padding (k - 1) / 2 centres an odd kernel on each frame. The time stride is 2 only when
    // the block subsamples.
    y = conformer::conv_2d_dw_direct_f32(ctx, kernel, y, shape.subsample ? 2 : 1, 1, (k - 1) / 2, 0, 1, 1);
    y = ggml_reshape_3d(ctx, y, y->ne[0], e, batch);
    // Uses the folded scale and shift, so fuse_batch_norms must already have run.
    y = ggml_silu(ctx, conformer::fused_batch_norm(ctx, y, w.bn_scale, w.bn_shift));
    // Back to [E, t', B], so pw2 maps the channels to D.
    return linear(ctx, w.pw2_w, w.pw2_b, perm_cont(ctx, y, 1, 0, 2, 3));
}

} // namespace

ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const Stage& stage,
                         const BlockShape& shape, BlockTaps* taps) {
    x = conformer::macaron_ff_residual(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w,
                                       w.ff1_down_b);
    if (taps) taps->post_ff1 = x;
    ggml_tensor* a = shaw_block_attn(ctx, x, stage.zero_pad, stage.mask, w.attn, shape.n_heads, shape.head_dim,
                                     shape.context, stage.n_blocks, stage.t, 1e-5f, stage.pos_rows);
    // Passes the failure up: the whole block is null whenever its attention is.
    if (a == nullptr) return nullptr;
    x = ggml_add(ctx, x, a);
    if (taps) taps->post_attn = x;
    ggml_tensor* c = conv_module(ctx, x, w, stage, shape);
    if (shape.subsample) {
        // half is floor(t / 2). With t = 7 the pooled frames are (0+1)/2, (2+3)/2 and (4+5)/2, and
        // frame 6 is dropped.
        const int64_t half = x->ne[1] / 2;
        ggml_tensor* pooled = ggml_scale(ctx, ggml_add(ctx, every_other(ctx, x, half, 0), every_other(ctx, x, half, 1)), 0.5f);
        // The strided convolution can yield one more frame than half for odd t, for example 4 when
        // t = 7. The view keeps the first half frames so the shapes agree for the add.
        if (c->ne[1] > half) c = ggml_view_3d(ctx, c, c->ne[0], half, c->ne[2], c->nb[1], c->nb[2], 0);
        x = ggml_add(ctx, pooled, c);
    } else {
        x = ggml_add(ctx, x, c);
    }
    if (taps) taps->post_conv = x;
    x = conformer::macaron_ff_residual(ctx, x, w.norm_ff2_w, w.norm_ff2_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w,
                                       w.ff2_down_b);
    if (taps) taps->post_ff2 = x;
    return conformer::layer_norm(ctx, x, w.norm_out_w, w.norm_out_b);
}

SelfCondition self_condition(ggml_context* ctx, ggml_tensor* x, ggml_tensor* proj_w, ggml_tensor* proj_b,
                             ggml_tensor* bypass_w, ggml_tensor* bypass_b) {
    SelfCondition s;
    // ggml_soft_max normalises over ne[0], the classes. The bypass projection then maps the
    // probabilities back to the hidden width, and the result is added to x.
    s.logits = linear(ctx, proj_w, proj_b, x);
    s.probs = ggml_soft_max(ctx, s.logits);
    s.injection = linear(ctx, bypass_w, bypass_b, s.probs);
    s.out = ggml_add(ctx, x, s.injection);
    return s;
}

transcribe_status fuse_batch_norms(std::vector<BlockWeights*>& blocks, ggml_backend_t backend, const char* family,
                                   ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
    // With no blocks, ctx and buffer are left untouched.
    if (blocks.empty()) return TRANSCRIBE_STATUS_OK;
    // With no_alloc set, the context holds only the two tensor headers per block plus some slack.
    // Their data lives in the backend buffer allocated below.
    ggml_init_params ip{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ctx = checked_ggml_init(ip);
    if (ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.",
                family);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    for (BlockWeights* b : blocks) {
        b->bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, b->bn_w->ne[0]);
        b->bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, b->bn_w->ne[0]);
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // ctx has already been handed back through the reference, so on this failure the caller is
    // still left with it.
    if (buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.",
                family);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    for (BlockWeights* b : blocks) {
        // The channel count comes from bn_w alone. The other three statistics are read as F32 with
        // the same count.
        const size_t n = static_cast<size_t>(b->bn_w->ne[0]), bytes = n * sizeof(float);
        std::vector<float> g(n), beta(n), mean(n), var(n), scale(n), shift(n);
        ggml_backend_tensor_get(b->bn_w, g.data(), 0, bytes);
        ggml_backend_tensor_get(b->bn_b, beta.data(), 0, bytes);
        ggml_backend_tensor_get(b->bn_mean, mean.data(), 0, bytes);
        ggml_backend_tensor_get(b->bn_var, var.data(), 0, bytes);
        for (size_t c = 0; c < n; ++c) {
            // For example, g = 2, var + 1e-5 = 4, beta = 1 and mean = 0.5 give scale = 1 and shift
            // = 0.5. Then y · scale + shift equals (y − mean) · g / sqrt(var + 1e-5) + beta.
            scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = beta[c] - mean[c] * scale[c];
        }
        ggml_backend_tensor_set(b->bn_scale, scale.data(), 0, bytes);
        ggml_backend_tensor_set(b->bn_shift, shift.data(), 0, bytes);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status fuse_batch_norms(std::vector<BlockWeights>& blocks, ggml_backend_t backend, const char* family,
                                   ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
    std::vector<BlockWeights*> all;
    // The pointers point into blocks, so the vector must not be resized while the call runs.
    for (BlockWeights& b : blocks) all.push_back(&b);
    return fuse_batch_norms(all, backend, family, ctx, buffer);
}

std::vector<int32_t> precompute_pos_rows(int context, int max_pos) {
    std::vector<int32_t> rows;
    // Entry j holds distance C − 1 − j. With C = 3 and max_pos = 10, the distances 2, 1, 0, −1, −2
    // give rows 12, 11, 10, 9, 8.
    for (int j = 0; j <= 2 * context - 2; ++j) {
        const int dist = std::min(std::max(context - 1 - j, -context), context);
        rows.push_back(max_pos + dist);
    }
    return rows;
}

std::vector<float> precompute_last_block_mask(int context, int valid) {
    std::vector<float> m(size_t(context) * size_t(context), 0.0f);
    // valid equal to 0 or to C leaves the mask all zeros. With C = 4 and valid = 3, column 3 is
    // −inf in every row.
    if (valid > 0 && valid < context)
        for (int r = 0; r < context; ++r)
            for (int c = valid; c < context; ++c) m[size_t(r) * context + c] = -std::numeric_limits<float>::infinity();
    return m;
}

std::vector<float> precompute_block_masks(int context, int blocks, int last_valid) {
    std::vector<float> mask(size_t(context) * context * size_t(blocks), 0.0f);
    // Only the last block can be short. The blocks are stored one after another, so its mask is
    // copied into the tail.
    if (last_valid > 0 && last_valid < context) {
        const std::vector<float> last = precompute_last_block_mask(context, last_valid);
        std::copy(last.begin(), last.end(), mask.end() - std::ptrdiff_t(last.size()));
    }
    return mask;
}

std::vector<float> precompute_pad_mask(int context, int frames, const std::vector<int>& lengths) {
    const int n = (frames + context - 1) / context;
    // An empty lengths list means one utterance whose length is the full frame count.
    const size_t b_count = lengths.empty() ? 1 : lengths.size();
    std::vector<float> m(b_count * size_t(n) * size_t(context) * size_t(context), 0.0f);
    for (size_t b = 0; b < b_count; ++b) {
        const int len = lengths.empty() ? frames : std::min(frames, lengths[b]);
        for (int j = 0; j < n; ++j) {
            // This is the number of valid keys in block j. For len = 6 and C = 4, the blocks get
            // 4, 2 and 0.
            const int valid = std::min(std::max(len - context * j, 0), context);
            float* block = m.data() + (b * size_t(n) + size_t(j)) * size_t(context) * size_t(context);
            for (int r = 0; r < context; ++r)
                for (int c = valid; c < context; ++c) block[size_t(r) * context + c] = -1e30f;
        }
    }
    return m;
}

std::vector<float> precompute_frame_mask(int frames, const std::vector<int>& lengths) {
    const size_t b_count = lengths.empty() ? 1 : lengths.size();
    std::vector<float> m(b_count * size_t(frames), 0.0f);
    for (size_t b = 0; b < b_count; ++b) {
        const int len = lengths.empty() ? frames : std::min(frames, lengths[b]);
        // Frames from len on stay 0. A length above frames is capped to frames at the line above.
        for (int t = 0; t < len; ++t) m[b * size_t(frames) + size_t(t)] = 1.0f;
    }
    return m;
}

EncoderInputs encoder_inputs(ggml_context* ctx, int input_dim, int hidden, int context, int frames) {
    auto input = [](ggml_tensor* t, const char* name) {
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    };
    EncoderInputs in;
    const int C = context, T = frames;
    // For T = 10 and C = 4, this gives n_blocks = 3 and last_len = 2. last_len equals C when C
    // divides T.
    in.n_blocks = (T + C - 1) / C;
    in.last_len = T - C * (in.n_blocks - 1);
    in.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, input_dim, T), "enc.mel_in");
    in.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
    // Despite the name, this holds the masks of all n_blocks blocks. Only the last one is filled
    // with anything but zeros.
    in.mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, in.n_blocks), "enc.last_block_mask");
    // The padding fills the short last block out to C frames. T = 10 and C = 4 give 2 padding
    // columns of width hidden.
    if (T < in.n_blocks * C)
        in.zero_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, int64_t(in.n_blocks) * C - T), "enc.zero_pad");
    return in;
}

void set_encoder_inputs(const EncoderInputs& in, int context, int max_pos, const std::vector<float>& mel) {
    // The byte count comes from mel, which must hold input_dim · frames floats.
    ggml_backend_tensor_set(in.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const std::vector<int32_t> rows = precompute_pos_rows(context, max_pos);
    ggml_backend_tensor_set(in.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    const std::vector<float> masks = precompute_block_masks(context, in.n_blocks, in.last_len);
    ggml_backend_tensor_set(in.mask, masks.data(), 0, masks.size() * sizeof(float));
    if (in.zero_pad) {
        const std::vector<float> zeros(size_t(ggml_nelements(in.zero_pad)), 0.0f);
        ggml_backend_tensor_set(in.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
}

} // namespace transcribe::granite_conformer
