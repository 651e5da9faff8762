// Parakeet's encoder and voice-activity graphs around the shared FastConformer.
#include <cmath>

#include "arch/parakeet/graphs.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::parakeet {
namespace {

using blocks::linear;

// A [1, T] F32 per-frame mask, marked as an input so the caller fills it after allocation. Its T
// must equal `x->ne[1]` so that `ggml_mul` broadcasts it over the channels.
ggml_tensor* frame_mask(ggml_context* ctx, const char* name, int64_t T) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// x + W3 . ReLU(W0 . (x * mask) + b0) + b3; without a mask the kernel sees `x` or zeros.
ggml_tensor* kernel_term(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, bool zeros_without_mask, ggml_tensor* w0,
                         ggml_tensor* b0, ggml_tensor* w3, ggml_tensor* b3) {
    // Three input cases: with a mask, each frame is scaled by its mask value. Without a mask,
    // `zeros_without_mask` multiplies by 0 so the kernel sees only its biases; otherwise the
    // kernel sees `x` unchanged. The residual always adds the unmasked `x`.
    ggml_tensor* in = mask ? ggml_mul(ctx, x, mask) : (zeros_without_mask ? ggml_scale(ctx, x, 0.0f) : x);
    ggml_tensor* h = ggml_relu(ctx, linear(ctx, w0, b0, in));
    return ggml_add(ctx, x, linear(ctx, w3, b3, h));
}

} // namespace

// Only kernels tagged layer 0 act here, at the subsampling output. Each adds its speaker term,
// then a background term when the model enables it and the kernel has one.
ggml_tensor* apply_spk_kernel_injection(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                        ggml_tensor* x, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
    for (const ParakeetSpkKernel& k : w.spk_kernels) {
        if (k.layer != 0) continue;
        x = kernel_term(ctx, x, spk_mask, false, k.w0, k.b0, k.w3, k.b3);
        // The background term runs when a background mask exists, or when there is no speaker mask
        // at all. In that case it sees zeros. A speaker mask without a background mask skips it.
        if (hp.add_bg_spk_kernel && k.background && (bg_mask || !spk_mask))
            x = kernel_term(ctx, x, bg_mask, true, k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3);
    }
    return x;
}

bool finish_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, ggml_tensor* x,
                          const char* label, EncoderBuild& b) {
    if (hp.has_prompt) {
        // Marked as an output so the unprompted encoder frames stay readable after the prompt head
        // replaces `x`.
        ggml_set_output(b.enc_final);
        const int64_t T = x->ne[1], B = x->ne[2];
        // The one-hot shares T and B with `x`, so concatenating on dim 0 gives [d_model +
        // num_prompts, T, B]. The caller fills it once the graph is allocated.
        b.prompt_one_hot = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.prompt.num_prompts, T, B, 1);
        if (!b.prompt_one_hot) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to allocate prompt.one_hot.in tensor", label);
            return false;
        }
        ggml_set_name(b.prompt_one_hot, "prompt.one_hot.in");
        ggml_set_input(b.prompt_one_hot);
        ggml_tensor* y = ggml_concat(ctx, b.enc_final, b.prompt_one_hot, 0);
        // A two-layer head, ReLU between, maps the concatenated features back to the encoder
        // output.
        y = ggml_relu(ctx, linear(ctx, w.prompt_w0, w.prompt_b0, y));
        y = linear(ctx, w.prompt_w2, w.prompt_b2, y);
        ggml_set_name(y, "enc.prompted");
        debug::mark_tensor_for_dump(y);
        b.prompted = y;
        x = y;
    }
    b.out = x;
    ggml_set_output(x);
    // Room for 8192 nodes, with no gradients. Allocation failure returns false with `b.graph`
    // still null.
    b.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!b.graph) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_new_graph_custom failed", label);
        return false;
    }
    ggml_build_forward_expand(b.graph, x);
    if (b.prompted) ggml_build_forward_expand(b.graph, b.enc_final);
    return true;
}

// The overload without a buffered-stream override forwards a null override.
EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int n_mel_frames, ggml_type att_type, const char* backend_name, int batch,
                                 bool length_masks, bool multitalker, int n_keep) {
    return build_encoder_graph(ctx, w, hp, n_mel_frames, att_type, backend_name, nullptr, batch, length_masks,
                               multitalker, n_keep);
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int n_mel_frames, ggml_type att_type, const char* backend_name,
                                 const BufferedStreamMaskOverride* override, int batch, bool length_masks,
                                 bool multitalker, int n_keep) {
    EncoderBuild b;
    // Every early return below hands back `b` with no graph, which callers can test.
    if (!ctx || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return b;
    }
    // Only the 8× subsampling stack is implemented, so any other factor is refused here.
    if (hp.encoder.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.encoder.subsampling_factor);
        return b;
    }
    // The mel count must be a positive multiple of 8. For example, 80 or 128 pass and 100 fails.
    if (hp.fe.num_mels < 1 || hp.fe.num_mels % 8 != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                hp.fe.num_mels, 8);
        return b;
    }
    fastconformer::EncoderOptions opt;
    opt.n_mels = hp.fe.num_mels;
    // Any batch below 2, including 0 or a negative value, builds a single-item graph.
    opt.batch = batch < 2 ? 1 : batch;
    opt.att_type = att_type;
    opt.backend_name = backend_name;
    opt.length_masks = length_masks;
    opt.family = "parakeet";
    // Of the override, only `valid_frames` is read here. A null override leaves `rc_override`
    // false.
    opt.rc_override = override != nullptr;
    if (override) opt.override_valid_frames = override->valid_frames;
    ggml_tensor* x = fastconformer::build_subsampling(ctx, w.enc, hp.encoder, n_mel_frames, opt, b);
    if (!x) return b;

    const bool single = opt.batch == 1;
    // Multitalker decoding of one item keeps only the frames listed in `mt_keep`, an I32 input the
    // caller fills. Reshaping to 2-D drops the batch of 1 so `get_rows` picks whole frames. The
    // result is [d, n_keep, 1], and every later T is n_keep.
    if (single && multitalker && n_keep >= 1) {
        b.mt_keep = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_keep);
        ggml_set_name(b.mt_keep, "mt_keep.in");
        ggml_set_input(b.mt_keep);
        x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), b.mt_keep);
        x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
        ggml_set_name(x, "enc.pre_encode.mt_gathered");
    }
    if (hp.has_spk_kernel) {
        // Masks exist only for a single multitalker item. Otherwise both stay null, so the speaker
        // kernel sees unmasked frames and the background kernel sees zeros.
        if (single && multitalker) {
            b.spk_mask = frame_mask(ctx, "spk_mask.in", x->ne[1]);
            b.bg_mask = frame_mask(ctx, "bg_mask.in", x->ne[1]);
        }
        x = apply_spk_kernel_injection(ctx, w, hp, x, b.spk_mask, b.bg_mask);
        ggml_set_name(x, "enc.pre_encode.spk_injected");
    }
    x = fastconformer::build_blocks(ctx, w.enc, hp.encoder, x, opt, b);
    if (!x) return b;

    // The result of `finish_encoder_graph` is not checked here. On its failure `b.graph` is left
    // null.
    finish_encoder_graph(ctx, w, hp, x, "parakeet encoder", b);
    return b;
}

// The voice-activity graph reuses only the encoder's pre-encode subsampling, not the conformer
// blocks. It then applies a SiLU projection, a SiLU temporal convolution and a sigmoid per frame.
VadBuild build_vad_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, int n_mel_frames,
                         const char* backend_name) {
    VadBuild b;
    if (!ctx || n_mel_frames <= 0 || !hp.has_vad || !w.vad_proj_w) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return b;
    }
    // Time is the fastest dimension of the mel input: [n_mel_frames, num_mels, 1, 1].
    b.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.fe.num_mels, 1, 1);
    ggml_set_name(b.mel_in, "vad.mel.in");
    ggml_set_input(b.mel_in);
    const conformer::ConvPolicy policy = fastconformer::conv_policy(hp.encoder, backend_name, true);
    const bool masks = hp.length_masking_enabled;
    // Pre-encode length masks are created only when the model enables length masking.
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.enc.pre_encode, b.mel_in, policy, "vad.pre_encode",
                                                 "parakeet vad", masks ? &b.pre_encode_masks : nullptr);
    if (!x) return b;
    b.pre_encode_out = x;
    debug::mark_tensor_for_dump(x);
    const int64_t d = hp.encoder.d_model, h = hp.vad.hidden, T = x->ne[1];
    x = ggml_reshape_2d(ctx, x, d, T);
    // The projection weight is viewed as [d, h], giving [h, T] after the linear layer.
    ggml_tensor* proj = ggml_silu(ctx, linear(ctx, ggml_reshape_2d(ctx, w.vad_proj_w, d, h), w.vad_proj_b, x));
    b.vad_proj = conformer::named(proj, "vad.proj");
    debug::mark_tensor_for_dump(proj);
    // Transposed so that time is the innermost axis, which the 1-D convolution runs along.
    ggml_tensor* pt = ggml_cont(ctx, ggml_transpose(ctx, proj)); // [T, h]
    // Stride 1, padding `context_kernel/2`, dilation 1. For an odd kernel such as 5 the padding is
    // 2, so the output keeps all T frames.
    ggml_tensor* c = conformer::conv_1d_f32(ctx, w.vad_ctx_w, pt, 1, hp.vad.context_kernel / 2, 1);
    c = ggml_reshape_2d(ctx, c, c->ne[0], c->ne[1]);
    // The bias is viewed as [1, h] so it broadcasts over every time step.
    c = ggml_silu(ctx, ggml_add(ctx, c, ggml_reshape_2d(ctx, w.vad_ctx_b, 1, h)));
    ggml_tensor* cx = ggml_cont(ctx, ggml_transpose(ctx, c)); // [h, T]
    b.vad_ctx = conformer::named(cx, "vad.ctx");
    debug::mark_tensor_for_dump(cx);
    // Maps h channels to one logit per frame. The sigmoid turns it into a [1, T] speech
    // probability.
    ggml_tensor* prob = ggml_sigmoid(ctx, linear(ctx, ggml_reshape_2d(ctx, w.vad_out_w, h, 1), w.vad_out_b, cx));
    b.vad_prob = conformer::named(prob, "vad.prob");
    ggml_set_output(prob);
    // This short graph needs far fewer nodes than the encoder's 8192.
    b.graph = ggml_new_graph_custom(ctx, 1024, false);
    if (!b.graph) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return b;
    }
    ggml_build_forward_expand(b.graph, prob);
    return b;
}

} // namespace transcribe::parakeet
