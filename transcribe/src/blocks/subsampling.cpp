/*
 * Builds the ggml graph of a convolutional subsampling stack: a stride-2 3x3 convolution with
 * ReLU, then two stages of stride-2 depthwise convolution, pointwise convolution and ReLU, then a
 * linear projection of the flattened frequency-by-channel features. build_pre_encode transposes
 * mel, picks channels-last fused kernels when policy.fused is set and channels_last_fits accepts
 * the weights (planar ggml convolutions otherwise), and hands a Stack to run_stack. When masks is
 * given, each stage creates frame-mask graph inputs, stores them in masks for the caller to fill
 * and multiplies them in. With policy.pad2 the padding is 2 and the extra trailing row and column
 * are zeroed or viewed away.
 */
#include "blocks/subsampling.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "blocks/conformer_kernels.h"
#include "blocks/matmul.h"
#include "debug/log.h"

namespace transcribe::conformer {
namespace {

// Names a tensor "<prefix>.<stage>"; a null prefix or tensor passes through unnamed, and names
// longer than 63 characters are truncated.
struct StageNamer {
    const char* prefix;
    ggml_tensor* operator()(ggml_tensor* t, const char* stage) const {
        if (!prefix || !t) return t;
        char name[64];
        std::snprintf(name, sizeof(name), "%s.%s", prefix, stage);
        ggml_set_name(t, name);
        return t;
    }
};

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    // The bias [C] becomes [1, 1, C, 1] so that it broadcasts over the planar [F, T, C, B] images.
    return b ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : x;
}

ggml_tensor* frame_mask(ggml_context* ctx, int64_t t, int64_t b, const char* name) {
    ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, t, 1, b);
    // Its [1, T, 1, B] shape broadcasts over frequency and channels; the values are set by the
    // caller after the graph is built.
    ggml_set_input(m);
    ggml_set_name(m, name);
    return m;
}

// With padding 2 a stride-2 convolution can produce one more column/row than the model was
// trained with; that extra trailing column (frequency, dimension f_dim) or row (time, t_dim)
// must not leak into the next stage.
ggml_tensor* zero_extra_tail(ggml_context* ctx, ggml_tensor* x, int64_t want_f, int64_t want_t, int f_dim = 0,
                             int t_dim = 1) {
    const int64_t want[2] = {want_f, want_t};
    const int dims[2] = {f_dim, t_dim};
    for (int i = 0; i < 2; ++i) {
        const int dim = dims[i];
        const int64_t have = x->ne[dim];
        if (have <= want[i]) continue;
        int64_t ne[4] = {1, 1, 1, 1};
        ne[dim] = want[i];
        int pads[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // Builds ones of length want along dim, zero-padded at the end up to have, and multiplies
        // them into x; e.g. have 5, want 4 gives the mask [1, 1, 1, 1, 0].
        pads[2 * dim + 1] = static_cast<int>(have - want[i]);
        ggml_tensor* ones = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]), 1.0f);
        ggml_tensor* m =
            ggml_pad_ext(ctx, ones, pads[0], pads[1], pads[2], pads[3], pads[4], pads[5], pads[6], pads[7]);
        x = ggml_mul_inplace(ctx, x, m);
    }
    return x;
}

// Length kept per pad2 stage; e.g. 11 gives 6, while a padding-2 stride-2 convolution yields (11 +
// 4 - 3) / 2 + 1 = 7, so one trailing frame is removed.
int64_t halve(int64_t n) { return n / 2 + 1; }

// Per-stage tensors the stacks share.
struct Stage {
    ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
    const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
    // Where the stage's masks are stored: fields of masks, or the Stack's unused_valid and
    // unused_extent when masks is null.
    ggml_tensor** valid_slot;
    ggml_tensor** extent_slot;
};

struct Stack {
    ggml_context* ctx;
    const PreEncodeView& view;
    const ConvPolicy& policy;
    const StageNamer& stage;
    PreEncodeValidMasks* masks;
    int64_t batch;
    int pad;
    ggml_tensor* unused_valid = nullptr;
    ggml_tensor* unused_extent = nullptr;

    std::array<Stage, 2> stages() {
        return {Stage{view.conv2_w, view.conv2_b, view.conv3_w, view.conv3_b, "conv2", "conv3", "relu3",
                      "pre_encode.valid_mask.s2", "pre_encode.extent_mask.s2",
                      masks ? &masks->valid_s2 : &unused_valid, masks ? &masks->extent_s2 : &unused_extent},
                Stage{view.conv5_w, view.conv5_b, view.conv6_w, view.conv6_b, "conv5", "conv6", "relu6",
                      "pre_encode.valid_mask.s3", "pre_encode.extent_mask.s3",
                      masks ? &masks->valid_s3 : &unused_valid, masks ? &masks->extent_s3 : &unused_extent}};
    }
};

bool is_kernel(const ggml_tensor* w, int64_t k, int64_t in_c, int64_t out_c) {
    // Only contiguous F32 or F16 kernels of exactly [k, k, in_c, out_c] pass; a null weight fails.
    return w && (w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16) && ggml_is_contiguous(w) && w->ne[0] == k &&
           w->ne[1] == k && w->ne[2] == in_c && w->ne[3] == out_c;
}

// Whether the fused channels-last stack takes these weights.
bool channels_last_fits(const PreEncodeView& v, const ggml_tensor* mel) {
    // C comes from conv0_w; a null conv0_w gives 0 and is then rejected by is_kernel.
    const int64_t c = v.conv0_w ? v.conv0_w->ne[3] : 0;
    auto bias_ok = [c](const ggml_tensor* b) {
        return !b || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == c);
    };
    return mel->type == GGML_TYPE_F32 && is_kernel(v.conv0_w, 3, 1, c) && is_kernel(v.conv2_w, 3, 1, c) &&
           is_kernel(v.conv5_w, 3, 1, c) && is_kernel(v.conv3_w, 1, c, c) && is_kernel(v.conv6_w, 1, c, c) &&
           bias_ok(v.conv0_b) && bias_ok(v.conv2_b) && bias_ok(v.conv3_b) && bias_ok(v.conv5_b) && bias_ok(v.conv6_b);
}

// How the stack's images are laid out and convolved: planar [F, T, C, B] through ggml's
// convolutions, or channels last [C, F, T, B] through the fused nodes with the pointwise
// convolutions as products over the channels.
struct Layout {
    bool channels_last;
    int f_dim, t_dim;
};

ggml_tensor* first_conv(Stack& st, const Layout& l, ggml_tensor* x) {
    ggml_context* ctx = st.ctx;
    const int p = st.pad;
    if (l.channels_last) return st.stage(fused_conv0_relu(ctx, st.view.conv0_w, st.view.conv0_b, x, p), "relu0");
    x = st.policy.direct_conv0 ? ggml_conv_2d_direct(ctx, st.view.conv0_w, x, 2, 2, p, p, 1, 1)
                               : ggml_conv_2d(ctx, st.view.conv0_w, x, 2, 2, p, p, 1, 1);
    x = st.stage(add_channel_bias(ctx, x, st.view.conv0_b), "conv0");
    return st.stage(ggml_relu(ctx, x), "relu0");
}

// Depthwise convolution plus its bias.
ggml_tensor* depthwise(Stack& st, const Layout& l, const Stage& sg, ggml_tensor* x) {
    ggml_context* ctx = st.ctx;
    const int p = st.pad;
    if (l.channels_last) return fused_depthwise_s2(ctx, sg.dw_w, sg.dw_b, x, p);
    x = st.policy.direct_dw_pre ? conv_2d_dw_direct_f32(ctx, sg.dw_w, x, 2, 2, p, p, 1, 1)
                                : conv_2d_dw_f32(ctx, sg.dw_w, x, 2, 2, p, p, 1, 1);
    return add_channel_bias(ctx, x, sg.dw_b);
}

// Pointwise convolution plus its bias.
ggml_tensor* pointwise(Stack& st, const Layout& l, const Stage& sg, ggml_tensor* x) {
    ggml_context* ctx = st.ctx;
    if (!l.channels_last) {
        x = st.policy.f32_pw ? conv_2d_f32(ctx, sg.pw_w, x, 1, 1, 0, 0, 1, 1)
                             : ggml_conv_2d(ctx, sg.pw_w, x, 1, 1, 0, 0, 1, 1);
        return add_channel_bias(ctx, x, sg.pw_b);
    }
    // Channels last, the pointwise convolution is a [C, C] product over every position: [C, F, T,
    // B] is flattened to [C, F*T*B], multiplied and reshaped back.
    const int64_t c = x->ne[0];
    ggml_tensor* w = ggml_reshape_2d(ctx, sg.pw_w, c, c);
    if (st.policy.f32_pw && w->type != GGML_TYPE_F32) w = ggml_cast(ctx, w, GGML_TYPE_F32);
    ggml_tensor* y = mul_mat_acc(ctx, w, ggml_reshape_2d(ctx, x, c, ggml_nelements(x) / c));
    y = ggml_reshape_4d(ctx, y, c, x->ne[1], x->ne[2], x->ne[3]);
    // pw_b [C] adds along the first dimension, which is channels here, so it needs no reshape.
    return sg.pw_b ? ggml_add(ctx, y, sg.pw_b) : y;
}

// Frame mask m [1, T, 1, B] over the images.
ggml_tensor* by_frame(Stack& st, const Layout& l, ggml_tensor* x, ggml_tensor* m) {
    // Channels-last images are [C, F, T, B], so the mask is reshaped to [1, 1, T, B] to line up
    // with time.
    if (l.channels_last) m = ggml_reshape_4d(st.ctx, m, 1, 1, m->ne[1], m->ne[3]);
    return ggml_mul(st.ctx, x, m);
}

// The three stages -> [F', C, T', B] (a view).
ggml_tensor* run_stack(Stack& st, const Layout& l, ggml_tensor* x) {
    ggml_context* ctx = st.ctx;
    const ConvPolicy& policy = st.policy;
    // want_f and want_t track the size the model expects; halve_wanted applies halve to both after
    // each stride-2 stage.
    int64_t want_f = x->ne[0], want_t = x->ne[1];
    auto halve_wanted = [&] {
        want_f = halve(want_f);
        want_t = halve(want_t);
    };

    // Stage 1: full convolution; without masks or trims between them, the channels-last stack
    // runs it together with stage 2's depthwise convolution.
    const std::array<Stage, 2> stages = st.stages();
    ggml_tensor* first_dw = nullptr;
    // The combined first-conv-plus-depthwise node is used only when nothing sits between the two:
    // no masks and no pad2 trimming.
    if (l.channels_last && !st.masks && !policy.pad2)
        first_dw = fused_conv0_relu_depthwise_s2(ctx, st.view.conv0_w, st.view.conv0_b, x, stages[0].dw_w,
                                                 stages[0].dw_b, st.pad);
    if (!first_dw) x = first_conv(st, l, x);
    if (st.masks) {
        st.masks->valid_s1 = frame_mask(ctx, x->ne[l.t_dim], st.batch, "pre_encode.valid_mask.s1");
        x = by_frame(st, l, x, st.masks->valid_s1);
    }
    if (policy.pad2) {
        halve_wanted();
        x = zero_extra_tail(ctx, x, want_f, want_t, l.f_dim, l.t_dim);
    }

    // Stages 2 and 3: depthwise then pointwise.
    bool first = true;
    for (const Stage& sg : stages) {
        // With a combined node, the first stage takes first_dw as its depthwise output and x,
        // still the mel input, is not convolved again.
        x = st.stage(first && first_dw ? first_dw : depthwise(st, l, sg, x), sg.dw_name);
        ggml_tensor* valid = nullptr;
        if (st.masks) {
            valid = frame_mask(ctx, x->ne[l.t_dim], st.batch, sg.valid_name);
            *sg.valid_slot = valid;
            // With extent_masks the valid mask also goes in between depthwise and pointwise and a
            // separate extent mask follows the ReLU; otherwise only the valid mask follows the
            // ReLU.
            if (policy.extent_masks) x = by_frame(st, l, x, valid);
        }
        x = st.stage(pointwise(st, l, sg, x), sg.pw_name);
        x = st.stage(ggml_relu(ctx, x), sg.relu_name);
        if (st.masks) {
            if (policy.extent_masks) {
                *sg.extent_slot = frame_mask(ctx, x->ne[l.t_dim], st.batch, sg.extent_name);
                x = by_frame(st, l, x, *sg.extent_slot);
            } else {
                x = by_frame(st, l, x, valid);
            }
        }
        // Only the first loop stage is zeroed here; the last stage's excess is removed by the view
        // below.
        if (policy.pad2 && first) {
            halve_wanted();
            x = zero_extra_tail(ctx, x, want_f, want_t, l.f_dim, l.t_dim);
        }
        first = false;
    }
    if (policy.pad2) {
        halve_wanted();
        int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
        ne[l.f_dim] = std::min(ne[l.f_dim], want_f);
        ne[l.t_dim] = std::min(ne[l.t_dim], want_t);
        // The view keeps x's strides and offset 0, so it selects the leading want_f columns and
        // want_t rows without a copy.
        if (ne[l.f_dim] < x->ne[l.f_dim] || ne[l.t_dim] < x->ne[l.t_dim])
            x = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    }
    // Planar [F, T, C, B] swaps time and channels and channels-last [C, F, T, B] swaps channels
    // and frequency, both giving [F', C, T', B].
    return l.channels_last ? ggml_permute(ctx, x, 1, 0, 2, 3) : ggml_permute(ctx, x, 0, 2, 1, 3);
}

} // namespace

ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* mel, const ConvPolicy& policy,
                              const char* prefix, const char* label, PreEncodeValidMasks* masks) {
    const StageNamer stage{prefix};
    const int64_t batch = mel->ne[3];
    // mel [T, F, 1, B] is transposed and copied to [F, T, 1, B] for the convolutions.
    ggml_tensor* x = stage(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t"); // [F, T, 1, B]
    Stack st{ctx, view, policy, stage, masks, batch, policy.pad2 ? 2 : 1};
    const bool channels_last = policy.fused && channels_last_fits(view, mel);
    x = run_stack(st, channels_last ? Layout{true, 1, 2} : Layout{false, 0, 1}, x);

    // [F', C, T', B] -> [F'*C, T', B], feature index f + F'*c.
    const int64_t fp = x->ne[0], ch = x->ne[1], tp = x->ne[2];
    x = stage(x, "permuted");
    // The permuted view is not contiguous, so it is copied before F' and C are merged into one
    // feature axis.
    x = stage(ggml_cont(ctx, x), "flat_pre");
    x = stage(ggml_reshape_3d(ctx, x, fp * ch, tp, batch), "flat");
    // e.g. F'=10 and C=256 need out_w->ne[0] = 2560; any other width returns null.
    if (view.out_w->ne[0] != fp * ch) {
        log_msg(3, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", label ? label : "conformer",
                static_cast<long long>(fp * ch), static_cast<long long>(view.out_w->ne[0]));
        return nullptr;
    }
    x = stage(blocks::product(ctx, view.out_w, x), "linear");
    if (view.out_b) x = ggml_add(ctx, x, view.out_b);
    return stage(x, "out");
}

} // namespace transcribe::conformer
