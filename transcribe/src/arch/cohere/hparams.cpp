// Hyper-parameters of a cohere_asr file: every stt.cohere.* and stt.frontend.* key, the checks
// that keep the graphs and the front end within what they support, and the limits derived
// from them.
#include <cmath>

#include "arch/cohere/cohere_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::cohere {
namespace {

#define COHERE_FAIL(...)                                  \
    do {                                                  \
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, __VA_ARGS__); \
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;         \
    } while (0)

bool is_power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

transcribe_status validate(const gguf_context* ctx, const CohereHParams& h) {
    const fastconformer::EncoderHParams& e = h.encoder;
    transcribe_status st = fastconformer::check_encoder_hparams(ctx, e, "stt.cohere.encoder.", k_family);
    if (st == TRANSCRIBE_STATUS_OK) st = check_layer_count(ctx, h.dec_n_layers, 1, "stt.cohere.decoder.n_layers", k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (h.dec_hidden <= 0 || h.dec_n_heads <= 0 || h.dec_inner <= 0 || h.dec_max_seq_len <= 0)
        COHERE_FAIL("cohere: decoder hparams must be positive");
    if (h.dec_hidden % h.dec_n_heads != 0)
        COHERE_FAIL("cohere: decoder hidden (%d) not divisible by n_heads (%d)", h.dec_hidden, h.dec_n_heads);
    if (h.dec_activation != "relu" && h.dec_activation != "silu" && h.dec_activation != "swish")
        COHERE_FAIL("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                    h.dec_activation.c_str());
    if (h.fe.num_mels < 1 || h.fe.sample_rate < 1 || h.fe.n_fft < 1 || h.fe.win_length < 1 || h.fe.hop_length < 1)
        COHERE_FAIL("cohere: frontend dimensions must be positive");
    if (h.fe.win_length > h.fe.n_fft)
        COHERE_FAIL("cohere: frontend win_length (%d) > n_fft (%d)", h.fe.win_length, h.fe.n_fft);
    if (!(h.fe.f_min >= 0.0f) || !(h.fe.f_min < h.fe.f_max))
        COHERE_FAIL("cohere: frontend mel band invalid: f_min=%f f_max=%f", double(h.fe.f_min), double(h.fe.f_max));
    if (h.fe.type != "mel") COHERE_FAIL("cohere: unsupported frontend type \"%s\" (only \"mel\")", h.fe.type.c_str());
    if (h.fe.window != "hann")
        COHERE_FAIL("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", h.fe.window.c_str());
    if (h.fe.normalize != "per_feature")
        COHERE_FAIL("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                    h.fe.normalize.c_str());
    if (!is_power_of_two(h.fe.n_fft)) COHERE_FAIL("cohere: frontend n_fft (%d) must be a power of 2", h.fe.n_fft);
    if (h.fe.pad_mode != "reflect" && h.fe.pad_mode != "constant")
        COHERE_FAIL("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                    h.fe.pad_mode.c_str());
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& h) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, "stt.cohere."};
    fastconformer::EncoderHParams& e = h.encoder;
    r.u32("encoder.n_layers", e.n_layers);
    r.u32("encoder.d_model", e.d_model);
    r.u32("encoder.n_heads", e.n_heads);
    r.u32("encoder.d_ff", e.d_ff);
    r.u32("encoder.conv_kernel", e.conv_kernel);
    r.u32("encoder.subsampling_factor", e.subsampling_factor);
    r.u32("encoder.subsampling_channels", e.subsampling_channels);
    r.u32("encoder.pos_emb_max_len", e.pos_emb_max_len);
    r.opt_bool("encoder.use_bias", true, e.use_bias);
    r.u32("decoder.n_layers", h.dec_n_layers);
    r.u32("decoder.hidden_size", h.dec_hidden);
    r.u32("decoder.n_heads", h.dec_n_heads);
    r.u32("decoder.inner_size", h.dec_inner);
    r.u32("decoder.max_seq_len", h.dec_max_seq_len);
    r.str("decoder.activation", h.dec_activation);
    r.u32("decoder_start_token_id", h.decoder_start_token_id);
    r.opt_bool("head.log_softmax", true, h.log_softmax);
    r.opt_bool("head.tied_weights", true, h.tied_weights);
    if (r.status == TRANSCRIBE_STATUS_OK) r.status = read_frontend_keys(ctx, k_family, h.fe);
    r.prefix = "stt.frontend.";
    r.opt_str("pad_mode", "reflect", h.fe.pad_mode);
    if (r.status != TRANSCRIBE_STATUS_OK) return r.status;
    // Every block attends over the whole utterance with a batch-normalised convolution module.
    e.xscaling = false;
    e.att_context_left = e.att_context_right = -1;
    e.att_context_style = fastconformer::kRegular;
    e.conv_norm_type = fastconformer::kBatchNorm;
    e.length_masking = fastconformer::kMaskNone;
    return validate(ctx, h);
}

int64_t cohere_max_audio_ms(const CohereHParams& hp) {
    const fastconformer::EncoderHParams& e = hp.encoder;
    if (e.pos_emb_max_len <= 0 || e.subsampling_factor <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0) return 0;
    return int64_t(uint64_t(e.pos_emb_max_len) * uint64_t(e.subsampling_factor) * uint64_t(hp.fe.hop_length) * 1000u /
                   uint64_t(hp.fe.sample_rate));
}

int32_t cohere_predict_t_enc(int64_t n, int32_t f) { return encdec::predict_t_enc(n, f); }

void fill_decoder_profile(const CohereHParams& hp, DecoderProfile& p) {
    const fastconformer::EncoderHParams& e = hp.encoder;
    if (hp.dec_max_seq_len <= 0 || e.subsampling_factor <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0) return;
    p.has_decoder = true;
    p.has_cross_kv = true;
    p.max_positions = hp.dec_max_seq_len;
    p.prompt_tokens = k_prompt_tokens;
    p.min_token_budget = k_min_token_budget;
    p.ms_per_frame = double(e.subsampling_factor) * hp.fe.hop_length * 1000.0 / hp.fe.sample_rate;
    p.kv_values_per_token = int64_t(2) * hp.dec_hidden * hp.dec_n_layers;
}

} // namespace transcribe::cohere
