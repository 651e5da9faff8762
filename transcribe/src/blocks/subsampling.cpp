#include "blocks/subsampling.h"

#include <cstdio>

#include "blocks/matmul.h"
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
// trained with; that extra trailing column (frequency) or row (time) must not leak into the
// next stage.
ggml_tensor* zero_extra_tail(ggml_context* ctx, ggml_tensor* x, int64_t want_f, int64_t want_t) {
    const int64_t f = x->ne[0], t = x->ne[1];
    if (f > want_f) {
        ggml_tensor* ones = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, want_f, 1, 1, 1), 1.0f);
        ggml_tensor* m = ggml_pad_ext(ctx, ones, 0, static_cast<int>(f - want_f), 0, 0, 0, 0, 0, 0);
        x = ggml_mul_inplace(ctx, x, m);
    }
    if (t > want_t) {
        ggml_tensor* ones = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, want_t, 1, 1), 1.0f);
        ggml_tensor* m = ggml_pad_ext(ctx, ones, 0, 0, 0, static_cast<int>(t - want_t), 0, 0, 0, 0);
        x = ggml_mul_inplace(ctx, x, m);
    }
    return x;
}

int64_t halve(int64_t n) { return n / 2 + 1; }

} // namespace

ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* mel, const ConvPolicy& policy,
                              const char* prefix, const char* label, PreEncodeValidMasks* masks) {
    const StageNamer stage{prefix};
    const int64_t batch = mel->ne[3];
    ggml_tensor* x = stage(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t"); // [F, T, 1, B]
    const int p = policy.pad2 ? 2 : 1;
    int64_t want_f = x->ne[0], want_t = x->ne[1];

    auto depthwise = [&](ggml_tensor* w, ggml_tensor* in) {
        return policy.direct_dw_pre ? conv_2d_dw_direct_f32(ctx, w, in, 2, 2, p, p, 1, 1)
                                    : conv_2d_dw_f32(ctx, w, in, 2, 2, p, p, 1, 1);
    };
    auto pointwise = [&](ggml_tensor* w, ggml_tensor* in) {
        return policy.f32_pw ? conv_2d_f32(ctx, w, in, 1, 1, 0, 0, 1, 1) : ggml_conv_2d(ctx, w, in, 1, 1, 0, 0, 1, 1);
    };

    // Stage 1: full convolution.
    x = policy.direct_conv0 ? ggml_conv_2d_direct(ctx, view.conv0_w, x, 2, 2, p, p, 1, 1)
                            : ggml_conv_2d(ctx, view.conv0_w, x, 2, 2, p, p, 1, 1);
    x = stage(add_channel_bias(ctx, x, view.conv0_b), "conv0");
    x = stage(ggml_relu(ctx, x), "relu0");
    if (masks) {
        masks->valid_s1 = frame_mask(ctx, x->ne[1], batch, "pre_encode.valid_mask.s1");
        x = ggml_mul(ctx, x, masks->valid_s1);
    }
    if (policy.pad2) {
        want_f = halve(want_f);
        want_t = halve(want_t);
        x = zero_extra_tail(ctx, x, want_f, want_t);
    }

    // Stages 2 and 3: depthwise then pointwise.
    struct Stage {
        ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
        const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
        ggml_tensor** valid_slot;
        ggml_tensor** extent_slot;
    };
    ggml_tensor* unused_valid = nullptr;
    ggml_tensor* unused_extent = nullptr;
    const Stage stages[2] = {
        {view.conv2_w, view.conv2_b, view.conv3_w, view.conv3_b, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2",
         "pre_encode.extent_mask.s2", masks ? &masks->valid_s2 : &unused_valid,
         masks ? &masks->extent_s2 : &unused_extent},
        {view.conv5_w, view.conv5_b, view.conv6_w, view.conv6_b, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3",
         "pre_encode.extent_mask.s3", masks ? &masks->valid_s3 : &unused_valid,
         masks ? &masks->extent_s3 : &unused_extent},
    };
    for (int s = 0; s < 2; ++s) {
        const Stage& st = stages[s];
        x = stage(add_channel_bias(ctx, depthwise(st.dw_w, x), st.dw_b), st.dw_name);
        ggml_tensor* valid = nullptr;
        if (masks) {
            valid = frame_mask(ctx, x->ne[1], batch, st.valid_name);
            *st.valid_slot = valid;
            if (policy.extent_masks) x = ggml_mul(ctx, x, valid);
        }
        x = stage(add_channel_bias(ctx, pointwise(st.pw_w, x), st.pw_b), st.pw_name);
        x = stage(ggml_relu(ctx, x), st.relu_name);
        if (masks) {
            if (policy.extent_masks) {
                *st.extent_slot = frame_mask(ctx, x->ne[1], batch, st.extent_name);
                x = ggml_mul(ctx, x, *st.extent_slot);
            } else {
                x = ggml_mul(ctx, x, valid);
            }
        }
        if (policy.pad2 && s == 0) {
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

    // [F', T', C, B] -> [F'*C, T', B], feature index f + F'*c.
    const int64_t fp = x->ne[0], tp = x->ne[1], ch = x->ne[2];
    x = stage(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");
    x = stage(ggml_cont(ctx, x), "flat_pre");
    x = stage(ggml_reshape_3d(ctx, x, fp * ch, tp, batch), "flat");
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
