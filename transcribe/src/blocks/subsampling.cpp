#include "blocks/subsampling.h"

#include <array>
#include <cstdio>

#include "blocks/conformer_kernels.h"
#include "debug/log.h"

namespace transcribe::conformer {
namespace {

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
    return b ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : x;
}

ggml_tensor* frame_mask(ggml_context* ctx, int64_t t, int64_t b, const char* name) {
    ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, t, 1, b);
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
        pads[2 * dim + 1] = static_cast<int>(have - want[i]);
        ggml_tensor* ones = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]), 1.0f);
        ggml_tensor* m =
            ggml_pad_ext(ctx, ones, pads[0], pads[1], pads[2], pads[3], pads[4], pads[5], pads[6], pads[7]);
        x = ggml_mul_inplace(ctx, x, m);
    }
    return x;
}

int64_t halve(int64_t n) { return n / 2 + 1; }

// Per-stage tensors the stacks share.
struct Stage {
    ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
    const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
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

// The stack on [F, T, C, B] images through ggml's convolutions -> [F', C, T', B] (a view).
ggml_tensor* planar_stack(Stack& st, ggml_tensor* x) {
    ggml_context* ctx = st.ctx;
    const ConvPolicy& policy = st.policy;
    const StageNamer& stage = st.stage;
    const int p = st.pad;
    int64_t want_f = x->ne[0], want_t = x->ne[1];

    auto depthwise = [&](ggml_tensor* w, ggml_tensor* in) {
        return policy.direct_dw_pre ? conv_2d_dw_direct_f32(ctx, w, in, 2, 2, p, p, 1, 1)
                                    : conv_2d_dw_f32(ctx, w, in, 2, 2, p, p, 1, 1);
    };
    auto pointwise = [&](ggml_tensor* w, ggml_tensor* in) {
        return policy.f32_pw ? conv_2d_f32(ctx, w, in, 1, 1, 0, 0, 1, 1) : ggml_conv_2d(ctx, w, in, 1, 1, 0, 0, 1, 1);
    };

    // Stage 1: full convolution.
    x = policy.direct_conv0 ? ggml_conv_2d_direct(ctx, st.view.conv0_w, x, 2, 2, p, p, 1, 1)
                            : ggml_conv_2d(ctx, st.view.conv0_w, x, 2, 2, p, p, 1, 1);
    x = stage(add_channel_bias(ctx, x, st.view.conv0_b), "conv0");
    x = stage(ggml_relu(ctx, x), "relu0");
    if (st.masks) {
        st.masks->valid_s1 = frame_mask(ctx, x->ne[1], st.batch, "pre_encode.valid_mask.s1");
        x = ggml_mul(ctx, x, st.masks->valid_s1);
    }
    if (policy.pad2) {
        want_f = halve(want_f);
        want_t = halve(want_t);
        x = zero_extra_tail(ctx, x, want_f, want_t);
    }

    // Stages 2 and 3: depthwise then pointwise.
    int s = 0;
    for (const Stage& sg : st.stages()) {
        x = stage(add_channel_bias(ctx, depthwise(sg.dw_w, x), sg.dw_b), sg.dw_name);
        ggml_tensor* valid = nullptr;
        if (st.masks) {
            valid = frame_mask(ctx, x->ne[1], st.batch, sg.valid_name);
            *sg.valid_slot = valid;
            if (policy.extent_masks) x = ggml_mul(ctx, x, valid);
        }
        x = stage(add_channel_bias(ctx, pointwise(sg.pw_w, x), sg.pw_b), sg.pw_name);
        x = stage(ggml_relu(ctx, x), sg.relu_name);
        if (st.masks) {
            if (policy.extent_masks) {
                *sg.extent_slot = frame_mask(ctx, x->ne[1], st.batch, sg.extent_name);
                x = ggml_mul(ctx, x, *sg.extent_slot);
            } else {
                x = ggml_mul(ctx, x, valid);
            }
        }
        if (policy.pad2 && s++ == 0) {
            want_f = halve(want_f);
            want_t = halve(want_t);
            x = zero_extra_tail(ctx, x, want_f, want_t);
        }
    }
    if (policy.pad2) {
        want_f = halve(want_f);
        want_t = halve(want_t);
        if (x->ne[0] > want_f || x->ne[1] > want_t) {
            const int64_t f = x->ne[0] < want_f ? x->ne[0] : want_f;
            const int64_t t = x->ne[1] < want_t ? x->ne[1] : want_t;
            x = ggml_view_4d(ctx, x, f, t, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
        }
    }
    return ggml_permute(ctx, x, 0, 2, 1, 3);
}

bool is_kernel(const ggml_tensor* w, int64_t k, int64_t in_c, int64_t out_c) {
    return w && (w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16) && ggml_is_contiguous(w) && w->ne[0] == k &&
           w->ne[1] == k && w->ne[2] == in_c && w->ne[3] == out_c;
}

// Whether the fused channels-last stack takes these weights.
bool channels_last_fits(const PreEncodeView& v, const ggml_tensor* mel) {
    const int64_t c = v.conv0_w ? v.conv0_w->ne[3] : 0;
    auto bias_ok = [c](const ggml_tensor* b) {
        return !b || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == c);
    };
    return mel->type == GGML_TYPE_F32 && is_kernel(v.conv0_w, 3, 1, c) && is_kernel(v.conv2_w, 3, 1, c) &&
           is_kernel(v.conv5_w, 3, 1, c) && is_kernel(v.conv3_w, 1, c, c) && is_kernel(v.conv6_w, 1, c, c) &&
           bias_ok(v.conv0_b) && bias_ok(v.conv2_b) && bias_ok(v.conv3_b) && bias_ok(v.conv5_b) && bias_ok(v.conv6_b);
}

// The same stack on channels-last images [C, F, T, B]: fused convolutions, pointwise
// convolutions as products over the channels -> [F', C, T', B] (a view).
ggml_tensor* channels_last_stack(Stack& st, ggml_tensor* x) {
    ggml_context* ctx = st.ctx;
    const ConvPolicy& policy = st.policy;
    const StageNamer& stage = st.stage;
    int64_t want_f = x->ne[0], want_t = x->ne[1];
    // A frame mask [1, T, 1, B] over channels-last images.
    auto by_frame = [&](ggml_tensor* y, ggml_tensor* m) {
        return ggml_mul(ctx, y, ggml_reshape_4d(ctx, m, 1, 1, m->ne[1], m->ne[3]));
    };

    x = stage(fused_conv0_relu(ctx, st.view.conv0_w, st.view.conv0_b, x, st.pad), "relu0");
    if (st.masks) {
        st.masks->valid_s1 = frame_mask(ctx, x->ne[2], st.batch, "pre_encode.valid_mask.s1");
        x = by_frame(x, st.masks->valid_s1);
    }
    if (policy.pad2) {
        want_f = halve(want_f);
        want_t = halve(want_t);
        x = zero_extra_tail(ctx, x, want_f, want_t, 1, 2);
    }
    int s = 0;
    for (const Stage& sg : st.stages()) {
        x = stage(fused_depthwise_s2(ctx, sg.dw_w, sg.dw_b, x, st.pad), sg.dw_name);
        ggml_tensor* valid = nullptr;
        if (st.masks) {
            valid = frame_mask(ctx, x->ne[2], st.batch, sg.valid_name);
            *sg.valid_slot = valid;
            if (policy.extent_masks) x = by_frame(x, valid);
        }
        const int64_t c = x->ne[0];
        ggml_tensor* w = ggml_reshape_2d(ctx, sg.pw_w, c, c);
        if (policy.f32_pw && w->type != GGML_TYPE_F32) w = ggml_cast(ctx, w, GGML_TYPE_F32);
        ggml_tensor* y = mul_mat_acc(ctx, w, ggml_reshape_2d(ctx, x, c, ggml_nelements(x) / c));
        y = ggml_reshape_4d(ctx, y, c, x->ne[1], x->ne[2], x->ne[3]);
        x = stage(sg.pw_b ? ggml_add(ctx, y, sg.pw_b) : y, sg.pw_name);
        x = stage(ggml_relu(ctx, x), sg.relu_name);
        if (st.masks) {
            if (policy.extent_masks) {
                *sg.extent_slot = frame_mask(ctx, x->ne[2], st.batch, sg.extent_name);
                x = by_frame(x, *sg.extent_slot);
            } else {
                x = by_frame(x, valid);
            }
        }
        if (policy.pad2 && s++ == 0) {
            want_f = halve(want_f);
            want_t = halve(want_t);
            x = zero_extra_tail(ctx, x, want_f, want_t, 1, 2);
        }
    }
    if (policy.pad2) {
        want_f = halve(want_f);
        want_t = halve(want_t);
        if (x->ne[1] > want_f || x->ne[2] > want_t) {
            const int64_t f = x->ne[1] < want_f ? x->ne[1] : want_f;
            const int64_t t = x->ne[2] < want_t ? x->ne[2] : want_t;
            x = ggml_view_4d(ctx, x, x->ne[0], f, t, x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
        }
    }
    return ggml_permute(ctx, x, 1, 0, 2, 3);
}

} // namespace

ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* mel, const ConvPolicy& policy,
                              const char* prefix, const char* label, PreEncodeValidMasks* masks) {
    const StageNamer stage{prefix};
    const int64_t batch = mel->ne[3];
    ggml_tensor* x = stage(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t"); // [F, T, 1, B]
    Stack st{ctx, view, policy, stage, masks, batch, policy.pad2 ? 2 : 1};
    x = policy.fused && channels_last_fits(view, mel) ? channels_last_stack(st, x) : planar_stack(st, x);

    // [F', C, T', B] -> [F'*C, T', B], feature index f + F'*c.
    const int64_t fp = x->ne[0], ch = x->ne[1], tp = x->ne[2];
    x = stage(x, "permuted");
    x = stage(ggml_cont(ctx, x), "flat_pre");
    x = stage(ggml_reshape_3d(ctx, x, fp * ch, tp, batch), "flat");
    if (view.out_w->ne[0] != fp * ch) {
        log_msg(3, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", label ? label : "conformer",
                static_cast<long long>(fp * ch), static_cast<long long>(view.out_w->ne[0]));
        return nullptr;
    }
    x = stage(ggml_mul_mat(ctx, view.out_w, x), "linear");
    if (view.out_b) x = ggml_add(ctx, x, view.out_b);
    return stage(x, "out");
}

} // namespace transcribe::conformer
