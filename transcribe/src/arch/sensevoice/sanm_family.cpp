/*
 * Reads the SANM encoder keys and the Kaldi low-frame-rate front-end keys from GGUF metadata,
 * checks that their sizes agree, then finds the encoder's tensors by name, type and shape, and
 * builds the encoder graph. The checks are meant to come first, because the tensor shapes expected
 * by load_sanm_encoder come from the dimensions those checks accept. The first block takes the
 * stacked front-end rows and every later block the model width. build_encoder_with_taps marks the
 * intermediate outputs so that dump_sanm_encoder_taps can read them after the graph has been
 * computed.
 */
#include "arch/sensevoice/sanm_family.h"

#include <cstdio>

#include <string>

#include "arch/moonshine/key_reader.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"
#include "weights/weights.h"

namespace transcribe::sanm_family {
namespace {

constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Taps the encoder did not produce stay null and are skipped.
void dump(const ggml_tensor* t, const char* stage) {
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}
constexpr const std::initializer_list<ggml_type>& k_matrix_types = weights::k_matrix;

} // namespace

transcribe_status read_sanm_encoder_keys(const gguf_context* ctx, const char* prefix, const char* family,
                                         SanmEncoderKeys& out) {
    // All reads are issued in turn, and the result is taken from the reader once, by r.status(),
    // at the end.
    moonshine::KeyReader r(ctx, family);
    // Every key is the prefix followed by its own name, so a prefix "enc." gives "enc.n_blocks".
    const std::string p = prefix;
    r.req_u32(p + "n_blocks", out.dims.n_blocks);
    r.req_u32(p + "tp_blocks", out.dims.tp_blocks);
    r.req_u32(p + "d_model", out.dims.d_model);
    r.req_u32(p + "d_input", out.dims.d_input);
    r.req_u32(p + "n_heads", out.dims.n_heads);
    r.req_u32(p + "d_ff", out.dims.d_ff);
    r.req_u32(p + "kernel_size", out.dims.kernel_size);
    r.req_u32(p + "sanm_shift", out.sanm_shift);
    r.req_str(p + "attention_type", out.attention_type);
    // When the key is absent, normalize_before stays true.
    r.opt_bool(p + "normalize_before", true, out.normalize_before);
    transcribe_status st = r.status();
    // Block arrays are sized from these: no more blocks than the file has tensors.
    if (st == TRANSCRIBE_STATUS_OK) st = check_layer_count(ctx, out.dims.n_blocks, 0, (p + "n_blocks").c_str(), family);
    if (st == TRANSCRIBE_STATUS_OK) st = check_layer_count(ctx, out.dims.tp_blocks, 0, (p + "tp_blocks").c_str(), family);
    return st;
}

transcribe_status read_kaldi_lfr_keys(const gguf_context* ctx, const char* family, KaldiLfrKeys& out) {
    // When the shape keys fail, none of the Kaldi-specific keys are read.
    if (transcribe_status st = read_frontend_shape_keys(ctx, family, out); st != TRANSCRIBE_STATUS_OK) return st;
    moonshine::KeyReader r(ctx, family);
    r.req_str("stt.frontend.fbank_style", out.fbank_style);
    r.req_f32("stt.frontend.dither", out.dither);
    // Both flags default to true when the file does not set them.
    r.opt_bool("stt.frontend.upscale_samples", true, out.upscale_samples);
    r.opt_bool("stt.frontend.snip_edges", true, out.snip_edges);
    r.req_u32("stt.frontend.lfr_m", out.lfr_m);
    r.req_u32("stt.frontend.lfr_n", out.lfr_n);
    return r.status();
}

transcribe_status check_sanm_geometry(const SanmEncoderKeys& enc, const KaldiLfrKeys& fe, const char* family) {
    const sanm::SanmEncoderDims& d = enc.dims;
    // At least two blocks are needed, one stored as the separate first block and the rest as main
    // blocks, while tp_blocks may be zero.
    if (d.n_blocks < 2 || d.tp_blocks < 0 || d.d_model <= 0 || d.d_input <= 0 || d.n_heads <= 0 || d.d_ff <= 0 ||
        d.kernel_size <= 0 || d.kernel_size % 2 == 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "%s: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
                "kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                family, d.n_blocks, d.tp_blocks, d.d_model, d.d_input, d.n_heads, d.d_ff, d.kernel_size);
        return k_bad;
    }
    // Each head gets d_model / n_heads values, for example 512 / 4 = 128.
    if (d.d_model % d.n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: encoder d_model (%d) not divisible by n_heads (%d)", family, d.d_model,
                d.n_heads);
        return k_bad;
    }
    if (fe.num_mels <= 0 || fe.sample_rate <= 0 || fe.n_fft <= 0 || fe.win_length <= 0 || fe.hop_length <= 0 ||
        fe.lfr_m <= 0 || fe.lfr_n <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: frontend dimensions must be positive", family);
        return k_bad;
    }
    // Every duration this family reports is in 16 kHz samples, the rate callers are told to use.
    if (fe.sample_rate != 16000) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: frontend sample_rate %d is not 16000", family, fe.sample_rate);
        return k_bad;
    }
    // Stacking lfr_m frames of num_mels values makes one row, for example 80 × 7 = 560, which must
    // equal d_input; the product is taken in 64 bits.
    const int64_t stacked = int64_t(fe.num_mels) * fe.lfr_m;
    if (stacked != d.d_input) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "%s: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld", family, d.d_input,
                fe.num_mels, fe.lfr_m, static_cast<long long>(stacked));
        return k_bad;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status load_sanm_block(ggml_context* ctx, const char* prefix, int64_t in, int64_t d, int64_t f, int64_t k,
                                  sanm::SanmBlockView& b, const char* label) {
    // The name is the block prefix followed by the suffix, and the shape lists the innermost
    // dimension first.
    auto find = [&](const char* suffix, std::initializer_list<ggml_type> types, std::initializer_list<int64_t> shape) {
        const std::string name = std::string(prefix) + suffix;
        return weights::find_tensor(ctx, name.c_str(), types, shape, label);
    };
    const std::initializer_list<ggml_type> f32 = {GGML_TYPE_F32};
    // The first missing or mismatched tensor ends the load at once, leaving the later fields of b
    // as they were.
    if (!(b.norm_attn_w = find(".norm_attn.weight", f32, {in}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.norm_attn_b = find(".norm_attn.bias", f32, {in}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Query, key and value share one projection from the input width to 3 × d, where the input
    // width is d_input for the first block and d for the rest.
    if (!(b.qkv_w = find(".attn.qkv.weight", k_matrix_types, {in, 3 * d}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.qkv_b = find(".attn.qkv.bias", f32, {3 * d}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.attn_out_w = find(".attn.out.weight", k_matrix_types, {d, d}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.attn_out_b = find(".attn.out.bias", f32, {d}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.fsmn_w = find(".attn.fsmn.weight", {GGML_TYPE_F32, GGML_TYPE_F16}, {k, 1, d})))
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.norm_ffn_w = find(".norm_ffn.weight", f32, {d}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.norm_ffn_b = find(".norm_ffn.bias", f32, {d}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.fc1_w = find(".ffn.fc1.weight", k_matrix_types, {d, f}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.fc1_b = find(".ffn.fc1.bias", f32, {f}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.fc2_w = find(".ffn.fc2.weight", k_matrix_types, {f, d}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!(b.fc2_b = find(".ffn.fc2.bias", f32, {d}))) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status load_sanm_encoder(ggml_context* ctx, const sanm::SanmEncoderDims& dims, sanm::SanmEncoderWeights& w,
                                    const char* label) {
    const int64_t d = dims.d_model, f = dims.d_ff, k = dims.kernel_size;
    // Only the first block reads rows of d_input values.
    transcribe_status st = load_sanm_block(ctx, "enc.encoders0.0", dims.d_input, d, f, k, w.first, label);
    char name[64];
    // The first block is stored apart, so n_blocks 50 leaves 49 main blocks, named enc.encoders.0
    // to enc.encoders.48.
    w.main.assign(size_t(dims.n_blocks > 1 ? dims.n_blocks - 1 : 0), sanm::SanmBlockView{});
    // Each loop tests st, so the first failure carries through every later lookup unchanged.
    for (size_t i = 0; st == TRANSCRIBE_STATUS_OK && i < w.main.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.encoders.%zu", i);
        st = load_sanm_block(ctx, name, d, d, f, k, w.main[i], label);
    }
    const std::initializer_list<ggml_type> f32 = {GGML_TYPE_F32};
    if (st == TRANSCRIBE_STATUS_OK &&
        !(w.after_norm_w = weights::find_tensor(ctx, "enc.after_norm.weight", f32, {d}, label)))
        st = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (st == TRANSCRIBE_STATUS_OK &&
        !(w.after_norm_b = weights::find_tensor(ctx, "enc.after_norm.bias", f32, {d}, label)))
        st = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // With tp_blocks 0 the vector is empty, but tp_norm is still looked up below.
    w.tp.assign(size_t(dims.tp_blocks > 0 ? dims.tp_blocks : 0), sanm::SanmBlockView{});
    for (size_t i = 0; st == TRANSCRIBE_STATUS_OK && i < w.tp.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.tp_encoders.%zu", i);
        st = load_sanm_block(ctx, name, d, d, f, k, w.tp[i], label);
    }
    if (st == TRANSCRIBE_STATUS_OK && !(w.tp_norm_w = weights::find_tensor(ctx, "enc.tp_norm.weight", f32, {d}, label)))
        st = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (st == TRANSCRIBE_STATUS_OK && !(w.tp_norm_b = weights::find_tensor(ctx, "enc.tp_norm.bias", f32, {d}, label)))
        st = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    return st;
}

ggml_tensor* build_encoder_with_taps(ggml_context* ctx, ggml_tensor* x, const sanm::SanmEncoderWeights& w,
                                     const sanm::SanmBlockParams& params, sanm::SanmEncoderTaps& t) {
    x = sanm::build_sanm_encoder(ctx, x, w, params, t);
    // Only taps the build produced are marked; marking is what keeps them readable for
    // dump_sanm_encoder_taps.
    for (ggml_tensor* tap : {t.first_out, t.main0, t.main_mid, t.main_last, t.after_norm, t.tp0, t.tp_mid, t.tp_last,
                             t.tp_norm})
        if (tap) debug::mark_tensor_for_dump(tap);
    return x;
}

void dump_sanm_encoder_taps(const sanm::SanmEncoderTaps& t) {
    dump(t.first_out, "encoder.encoders0.0");
    dump(t.main0, "encoder.encoders.0");
    dump(t.main_mid, "encoder.encoders.mid");
    dump(t.main_last, "encoder.encoders.last");
    dump(t.after_norm, "encoder.after_norm");
    dump(t.tp0, "encoder.tp_encoders.0");
    dump(t.tp_mid, "encoder.tp_encoders.mid");
    dump(t.tp_last, "encoder.tp_encoders.last");
    dump(t.tp_norm, "encoder.tp_norm");
}

// Only these fields are carried into the filter bank, and out_dim is taken from the caller instead
// of from the keys.
KaldiFbankParams kaldi_params(const KaldiLfrKeys& fe, int32_t out_dim) {
    KaldiFbankParams p;
    p.n_mels = fe.num_mels;
    p.sample_rate = fe.sample_rate;
    p.frame_length = fe.win_length;
    p.frame_shift = fe.hop_length;
    p.lfr_m = fe.lfr_m;
    p.lfr_n = fe.lfr_n;
    p.out_dim = out_dim;
    p.upscale_samples = fe.upscale_samples;
    return p;
}

} // namespace transcribe::sanm_family
