// The keys of a funasr_nano file and the checks that make them safe to build graphs from.
#include <string>

#include "arch/funasr_nano/funasr_model.h"
#include "arch/moonshine/key_reader.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::funasr_nano {
namespace {

// Every refusal in this file reports a GGUF load error.
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

transcribe_status check(const FunAsrNanoHParams& hp) {
    // The shared SANM geometry is checked first; the funasr_nano rules follow, and the first
    // failure is returned.
    transcribe_status st = sanm_family::check_sanm_geometry(hp.encoder, hp.frontend, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (hp.encoder.attention_type != "sanm")
        return transcribe_status(log_refusal(k_bad, "funasr_nano: unsupported encoder attention type \"%s\"",
                                             hp.encoder.attention_type.c_str()));
    const AdaptorHParams& a = hp.adaptor;
    // The product is taken in 64 bits. For example, 8 heads of 128 must give an llm_dim of 1024,
    // or the adaptor's head reshape would not cover the row.
    if (a.n_heads < 1 || a.d_head < 1 || int64_t(a.llm_dim) != int64_t(a.n_heads) * a.d_head)
        return transcribe_status(log_refusal(k_bad, "funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)",
                                             a.llm_dim, a.n_heads, a.d_head));
    if (a.activation != "relu")
        return transcribe_status(
            log_refusal(k_bad, "funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                        a.activation.c_str()));
    const DecoderHParams& d = hp.decoder;
    if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 ||
        d.intermediate_size < 1)
        return transcribe_status(log_refusal(k_bad, "funasr_nano: decoder hparams must be positive"));
    // Grouped-query attention needs whole query groups: 16 heads over 8 K/V heads is allowed, but
    // 16 over 6 is not.
    if (d.n_heads % d.n_kv_heads != 0)
        return transcribe_status(log_refusal(k_bad, "funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)",
                                             d.n_heads, d.n_kv_heads));
    if (d.activation != "silu" && d.activation != "swish")
        return transcribe_status(
            log_refusal(k_bad, "funasr_nano: unsupported decoder activation \"%s\"", d.activation.c_str()));
    // No separate output head is loaded, so only tied embeddings can be run.
    if (!d.tie_word_embeddings)
        return transcribe_status(
            log_refusal(k_bad, "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                               "dec.token_embd.weight as the lm_head)"));
    // The adaptor's output rows become decoder input embeddings, so their widths must match.
    if (a.llm_dim != d.hidden_size)
        return transcribe_status(log_refusal(k_bad, "funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)",
                                             a.llm_dim, d.hidden_size));
    // The adaptor reads the encoder's output, and the family has no CMVN statistics to give.
    if (a.encoder_dim != hp.encoder.dims.d_model)
        return transcribe_status(log_refusal(k_bad, "funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)",
                                             a.encoder_dim, hp.encoder.dims.d_model));
    if (hp.apply_cmvn)
        return transcribe_status(
            log_refusal(k_bad, "funasr_nano: stt.frontend.apply_cmvn=true is not supported (no CMVN statistics)"));
    const sanm_family::KaldiLfrKeys& fe = hp.frontend;
    if (fe.type != "kaldi_fbank_lfr")
        return transcribe_status(log_refusal(k_bad, "funasr_nano: unsupported frontend type \"%s\"", fe.type.c_str()));
    if (fe.window != "hamming")
        return transcribe_status(
            log_refusal(k_bad, "funasr_nano: unsupported frontend window \"%s\"", fe.window.c_str()));
    if (fe.normalize != "none")
        return transcribe_status(
            log_refusal(k_bad,
                        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
                        "dropped at convert)",
                        fe.normalize.c_str()));
    if (fe.fbank_style != "kaldi_htk")
        return transcribe_status(
            log_refusal(k_bad, "funasr_nano: unsupported fbank_style \"%s\"", fe.fbank_style.c_str()));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Keys are read in stages: the encoder keys, then the adaptor and decoder keys through one reader,
// then range checks, the frontend keys, and last the cross-checks in check().
transcribe_status read_funasr_nano_hparams(const gguf_context* ctx, FunAsrNanoHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = sanm_family::read_sanm_encoder_keys(ctx, "stt.funasr_nano.encoder.", k_family, hp.encoder);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // KeyReader collects failures, so the reads below run without checks and its status is tested
    // once.
    moonshine::KeyReader r(ctx, k_family);
    AdaptorHParams& a = hp.adaptor;
    r.req_u32("stt.funasr_nano.adaptor.n_blocks", a.n_blocks);
    r.req_u32("stt.funasr_nano.adaptor.encoder_dim", a.encoder_dim);
    r.req_u32("stt.funasr_nano.adaptor.llm_dim", a.llm_dim);
    r.req_u32("stt.funasr_nano.adaptor.pre_ffn_dim", a.pre_ffn_dim);
    r.req_u32("stt.funasr_nano.adaptor.block_ffn_dim", a.block_ffn_dim);
    r.req_u32("stt.funasr_nano.adaptor.n_heads", a.n_heads);
    r.req_u32("stt.funasr_nano.adaptor.d_head", a.d_head);
    r.req_f32("stt.funasr_nano.adaptor.layer_norm_eps", a.layer_norm_eps);
    r.req_str("stt.funasr_nano.adaptor.activation", a.activation);
    r.req_u32("stt.funasr_nano.adaptor.downsample_rate", a.downsample_rate);
    // If this key is absent, the 8x token downsampling used in compute_fake_token_len and the time
    // limits is on.
    r.opt_bool("stt.funasr_nano.adaptor.use_low_frame_rate", true, a.use_low_frame_rate);
    DecoderHParams& d = hp.decoder;
    r.req_u32("stt.funasr_nano.decoder.n_layers", d.n_layers);
    r.req_u32("stt.funasr_nano.decoder.hidden_size", d.hidden_size);
    r.req_u32("stt.funasr_nano.decoder.intermediate_size", d.intermediate_size);
    r.req_u32("stt.funasr_nano.decoder.n_heads", d.n_heads);
    r.req_u32("stt.funasr_nano.decoder.n_kv_heads", d.n_kv_heads);
    r.req_u32("stt.funasr_nano.decoder.head_dim", d.head_dim);
    r.req_u32("stt.funasr_nano.decoder.vocab_size", d.vocab_size);
    r.req_u32("stt.funasr_nano.decoder.max_position_embeddings", d.max_position_embeddings);
    r.req_f32("stt.funasr_nano.decoder.rms_norm_eps", d.rms_norm_eps);
    r.req_f32("stt.funasr_nano.decoder.rope_theta", d.rope_theta);
    r.opt_bool("stt.funasr_nano.decoder.tie_word_embeddings", true, d.tie_word_embeddings);
    r.req_str("stt.funasr_nano.decoder.activation", d.activation);
    if (r.status() != TRANSCRIBE_STATUS_OK) return r.status();
    // Each assignment stores a check's status. The first one that is nonzero ends the chain and is
    // returned.
    if ((st = check_layer_count(ctx, a.n_blocks, 0, "stt.funasr_nano.adaptor.n_blocks", k_family)) ||
        (st = check_layer_count(ctx, d.n_layers, 1, "stt.funasr_nano.decoder.n_layers", k_family)) ||
        (st = check_epsilon(a.layer_norm_eps, "stt.funasr_nano.adaptor.layer_norm_eps", k_family)) ||
        (st = check_epsilon(d.rms_norm_eps, "stt.funasr_nano.decoder.rms_norm_eps", k_family)) ||
        (st = check_epsilon(d.rope_theta, "stt.funasr_nano.decoder.rope_theta", k_family)))
        return st;
    st = sanm_family::read_kaldi_lfr_keys(ctx, k_family, hp.frontend);
    if (st == TRANSCRIBE_STATUS_OK)
        st = read_optional_bool_kv(ctx, "stt.frontend.apply_cmvn", k_family, false, hp.apply_cmvn);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return check(hp);
}

int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp) {
    const auto& fe = hp.frontend;
    const int32_t positions = hp.decoder.max_position_embeddings;
    // Returns 0 when no audio fits: positions at or below k_reserve, or a non-positive hop, rate
    // or LFR factor.
    if (positions <= k_reserve || fe.hop_length <= 0 || fe.sample_rate <= 0 || fe.lfr_n <= 0) return 0;
    const uint64_t per_token = hp.adaptor.use_low_frame_rate ? 8 : 1;
    // Milliseconds = hop * lfr_n * token slots * (8 or 1) * 1000 / sample_rate, computed in
    // unsigned 64 bits. With hop 160, lfr_n 6, low frame rate on and 16000 Hz, each token spans
    // 480 ms.
    return int64_t(uint64_t(fe.hop_length) * uint64_t(fe.lfr_n) * (uint64_t(positions - k_reserve) * per_token) *
                   1000u / uint64_t(fe.sample_rate));
}

} // namespace transcribe::funasr_nano
