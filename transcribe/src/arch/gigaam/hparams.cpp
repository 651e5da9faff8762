// The keys of a gigaam file and the checks that make them safe to size graphs and host loops by.

#include <cstdint>

#include "arch/gigaam/gigaam_model.h"
#include "arch/moonshine/key_reader.h"
#include "debug/log.h"
#include "weights/frontend_keys.h"
#include "weights/gguf_kv.h"

namespace transcribe::gigaam {
namespace {

// Every refusal in this file is reported as a load error.
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Sizes that feed divisions, paddings and host loops; each refused with a "gigaam: ..." line.
transcribe_status check_sizes(const GigaamHParams& hp) {
    // Odd kernels give the symmetric padding (k-1)/2 that the encoder uses; for example, a kernel
    // of 9 pads 4 on each side.
    if (hp.d_ff < 1 || hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0 || hp.subs_kernel_size < 1 ||
        hp.subs_kernel_size % 2 == 0)
        return transcribe_status(
            log_refusal(k_bad,
                        "gigaam: encoder sizes invalid (d_ff=%d conv_kernel=%d subs_kernel_size=%d; kernels must be "
                        "positive and odd)",
                        hp.d_ff, hp.conv_kernel, hp.subs_kernel_size));
    // The window must fit the n_fft buffer each frame is laid into. hop_length must be positive
    // because the frame count divides by it. n_fft is capped at k_max_fft.
    if (hp.fe.n_fft < 1 || hp.fe.n_fft > k_max_fft || hp.fe.win_length < 1 || hp.fe.win_length > hp.fe.n_fft || hp.fe.hop_length < 1 ||
        hp.fe.num_mels < 1)
        return transcribe_status(
            log_refusal(k_bad,
                        "gigaam: frontend sizes invalid (n_fft=%d win_length=%d hop_length=%d num_mels=%d; the window "
                        "may not exceed n_fft)",
                        hp.fe.n_fft, hp.fe.win_length, hp.fe.hop_length, hp.fe.num_mels));
    // Only 16000 Hz input is accepted.
    if (hp.fe.sample_rate != 16000)
        return transcribe_status(log_refusal(k_bad, "gigaam: frontend sample_rate %d is not 16000", hp.fe.sample_rate));
    // mel_in is sized by num_mels, while the first convolution expects feat_in channels, so the
    // two must be equal.
    if (hp.feat_in != hp.fe.num_mels)
        return transcribe_status(
            log_refusal(k_bad, "gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", hp.feat_in, hp.fe.num_mels));
    // n_classes reads the CTC or the joint class count according to the head kind.
    if (hp.n_classes() < 1) return transcribe_status(log_refusal(k_bad, "gigaam: the head has no classes"));
    // An RNN-T head needs a first predictor layer and positive widths, because the host decoder
    // steps layer 0 and sizes its loops by these.
    if (!hp.is_ctc && (hp.pred_layers < 1 || hp.pred_hidden < 1 || hp.joint_hidden < 1))
        return transcribe_status(
            log_refusal(k_bad,
                        "gigaam: rnnt predictor needs at least one layer and positive widths (layers=%d hidden=%d "
                        "joint_hidden=%d)",
                        hp.pred_layers, hp.pred_hidden, hp.joint_hidden));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Reads the head kind first, since it decides which head keys are required. It then reads the
// encoder, head and frontend keys, and finishes with check_sizes. Reader status is checked once
// per group of reads, not after each one.
transcribe_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    moonshine::KeyReader r(ctx, k_family);
    std::string head;
    r.req_str("stt.gigaam.head_kind", head);
    if (r.status() != TRANSCRIBE_STATUS_OK) return r.status();
    // Any head kind other than these two is refused.
    if (head != "ctc" && head != "rnnt")
        return transcribe_status(log_refusal(k_bad, "gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str()));
    hp.is_ctc = head == "ctc";
    r.req_u32("stt.gigaam.encoder.n_layers", hp.n_layers);
    r.req_u32("stt.gigaam.encoder.d_model", hp.d_model);
    r.req_u32("stt.gigaam.encoder.n_heads", hp.n_heads);
    r.req_u32("stt.gigaam.encoder.d_ff", hp.d_ff);
    r.req_u32("stt.gigaam.encoder.conv_kernel", hp.conv_kernel);
    r.req_u32("stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor);
    r.req_u32("stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size);
    r.req_u32("stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len);
    r.req_u32("stt.gigaam.encoder.feat_in", hp.feat_in);
    r.req_str("stt.gigaam.encoder.self_attention_model", hp.self_attention_model);
    r.req_str("stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type);
    if (r.status() != TRANSCRIBE_STATUS_OK) return r.status();
    // Per-block arrays are sized from the layer count, so it is held to the file's tensors first.
    if (transcribe_status st = check_layer_count(ctx, hp.n_layers, 1, "stt.gigaam.encoder.n_layers", k_family);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    // d_model is held to at least 1 before it is divided by n_heads below.
    if (transcribe_status st = check_count_in(hp.d_model, 1, INT32_MAX, "stt.gigaam.encoder.d_model", k_family);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    // n_heads is tested before the modulo so the division can never be by zero.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
        return transcribe_status(log_refusal(
            k_bad, "gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads));
    // Only rotary attention is accepted, matching the graph's rotary_attention.
    if (hp.self_attention_model != "rotary")
        return transcribe_status(log_refusal(k_bad, "gigaam: unsupported self_attention_model=%s (expected rotary)",
                                             hp.self_attention_model.c_str()));
    if (hp.conv_norm_type != "layer_norm")
        return transcribe_status(log_refusal(k_bad, "gigaam: unsupported conv_norm_type=%s (expected layer_norm)",
                                             hp.conv_norm_type.c_str()));
    if (hp.is_ctc) {
        r.req_u32("stt.gigaam.head.feat_in", hp.ctc_feat_in);
        r.req_u32("stt.gigaam.head.num_classes", hp.ctc_classes);
        if (r.status() != TRANSCRIBE_STATUS_OK) return r.status();
        // The CTC head reads encoder frames directly, so its input width must equal d_model.
        if (hp.ctc_feat_in != hp.d_model)
            return transcribe_status(log_refusal(k_bad, "gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)",
                                                 hp.ctc_feat_in, hp.d_model));
    } else {
        r.req_u32("stt.gigaam.predictor.hidden", hp.pred_hidden);
        r.req_u32("stt.gigaam.predictor.n_layers", hp.pred_layers);
        r.req_u32("stt.gigaam.predictor.vocab", hp.pred_vocab);
        r.req_u32("stt.gigaam.joint.hidden", hp.joint_hidden);
        r.req_u32("stt.gigaam.joint.num_classes", hp.joint_classes);
        r.req_str("stt.gigaam.joint.activation", hp.joint_activation);
        if (r.status() != TRANSCRIBE_STATUS_OK) return r.status();
        // A minimum of 0 here; check_sizes later requires at least one layer for an RNN-T head.
        if (transcribe_status st = check_layer_count(ctx, hp.pred_layers, 0, "stt.gigaam.predictor.n_layers", k_family);
            st != TRANSCRIBE_STATUS_OK)
            return st;
        // The predictor's embedding has one row per joint class, so the two counts must agree.
        if (hp.pred_vocab != hp.joint_classes)
            return transcribe_status(
                log_refusal(k_bad, "gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_classes));
    }
    // Frontend shape keys are read here and validated by check_sizes at the end.
    if (transcribe_status st = read_frontend_shape_keys(ctx, k_family, hp.fe); st != TRANSCRIBE_STATUS_OK) return st;
    // Kept for the record only: the filterbank and window come from tensors and the log clamp is
    // fixed, so these need no more than their type.
    r.req_f32("stt.frontend.dither", hp.fe.dither);
    r.req_f32("stt.frontend.pre_emphasis", hp.fe.pre_emphasis);
    r.req_f32("stt.frontend.f_min", hp.fe.f_min);
    r.req_f32("stt.frontend.f_max", hp.fe.f_max);
    // center is optional and defaults to false.
    r.opt_bool("stt.frontend.center", false, hp.fe.center);
    r.req_str("stt.frontend.mel_norm", hp.fe.mel_norm);
    r.req_f32("stt.frontend.log_clamp_min", hp.log_clamp_min);
    r.req_f32("stt.frontend.log_clamp_max", hp.log_clamp_max);
    if (r.status() != TRANSCRIBE_STATUS_OK) return r.status();
    // The size checks run after every key is read, so each refusal can quote all the values
    // involved.
    return check_sizes(hp);
}

} // namespace transcribe::gigaam
