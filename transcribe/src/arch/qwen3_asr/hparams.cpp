// The family's hyper-parameter keys and the checks that make them safe to build graphs from.

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::qwen3_asr {
namespace {

// Extents a file may state: far above any real model, far below anything that overflows the
// products graphs and caches are sized from.
constexpr int32_t k_max_window = 1 << 16;

using audio_lm::all_positive;
using audio_lm::refuse;

// Positivity is checked first, so the divisibility test below never divides by zero. The first
// failing check's status is returned.
transcribe_status validate(const QwenAsrHParams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_downsample_hidden,
                       hp.enc_output_dim, hp.enc_num_mel_bins}))
        return refuse("qwen3_asr: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return refuse("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                      hp.enc_n_heads);
    // These are the shared decoder checks; a failure there stops before any family-specific rule
    // is looked at.
    if (transcribe_status st = audio_lm::check_decoder_keys(hp, k_family); st != TRANSCRIBE_STATUS_OK) return st;
    if (hp.enc_activation != "gelu")
        return refuse("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.fe.type != "mel")
        return refuse("qwen3_asr: unsupported frontend type \"%s\"", hp.fe.type.c_str());
    if (!hp.dec_tie_word_embeddings)
        return refuse("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes "
                      "tied lm_head)");
    // Summed in 64 bits so three large values cannot overflow. With head_dim 128, the three
    // sections must add up to 64.
    const int64_t sections = int64_t(hp.dec_rope_mrope_section_t) + hp.dec_rope_mrope_section_h +
                             hp.dec_rope_mrope_section_w;
    if (sections != hp.dec_head_dim / 2)
        return refuse("qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no "
                      "longer valid",
                      static_cast<long long>(sections), hp.dec_head_dim / 2);
    if (!hp.dec_rope_mrope_interleaved)
        return refuse("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
                      "interleaved MRoPE layout");
    if (hp.enc_output_dim != hp.dec_hidden)
        return refuse("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                      hp.enc_output_dim, hp.dec_hidden);
    // Chunks are 2 x n_window frames; the run divides by it.
    if (hp.enc_n_window < 1 || hp.enc_n_window > k_max_window)
        return refuse("qwen3_asr: encoder n_window (%d) must lie in 1 .. %d", hp.enc_n_window, k_max_window);
    // The frontend is checked last, against the mel bin count the encoder was declared with.
    return audio_lm::check_frontend(hp.fe, hp.enc_num_mel_bins, k_family);
}

} // namespace

transcribe_status read_qwen3_asr_hparams(const gguf_context* ctx, QwenAsrHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // st aliases the reader's own status, so the assignments below and anything KeyReader records
    // end up in the value that is returned.
    KeyReader r{ctx, k_family, ""};
    transcribe_status& st = r.status;
    r.u32("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.qwen3_asr.encoder.d_model", hp.enc_d_model);
    r.u32("stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim);
    r.u32("stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins);
    r.u32("stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden);
    r.u32("stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim);
    r.u32("stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions);
    r.u32("stt.qwen3_asr.encoder.n_window", hp.enc_n_window);
    r.u32("stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer);
    r.u32("stt.qwen3_asr.encoder.conv_chunksize", hp.enc_conv_chunksize);
    r.str("stt.qwen3_asr.encoder.activation", hp.enc_activation);
    r.u32("stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers);
    r.u32("stt.qwen3_asr.decoder.hidden_size", hp.dec_hidden);
    r.u32("stt.qwen3_asr.decoder.intermediate_size", hp.dec_intermediate);
    r.u32("stt.qwen3_asr.decoder.n_heads", hp.dec_n_heads);
    r.u32("stt.qwen3_asr.decoder.n_kv_heads", hp.dec_n_kv_heads);
    r.u32("stt.qwen3_asr.decoder.head_dim", hp.dec_head_dim);
    r.str("stt.qwen3_asr.decoder.hidden_act", hp.dec_hidden_act);
    r.f32("stt.qwen3_asr.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
    r.f32("stt.qwen3_asr.decoder.rope_theta", hp.dec_rope_theta);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_t", hp.dec_rope_mrope_section_t);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_h", hp.dec_rope_mrope_section_h);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_w", hp.dec_rope_mrope_section_w);
    // Both optional booleans default to true, which is also the only value validate accepts, so a
    // file may omit them.
    r.opt_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", true, hp.dec_rope_mrope_interleaved);
    r.u32("stt.qwen3_asr.decoder.max_position_embeddings", hp.dec_max_position_embeddings);
    r.opt_bool("stt.qwen3_asr.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings);
    r.u32("stt.qwen3_asr.decoder.vocab_size", hp.dec_vocab_size);
    r.u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id);
    r.u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id);
    r.u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
    // Frontend keys are read only while the status is still OK after all the keys above.
    if (st == TRANSCRIBE_STATUS_OK) st = audio_lm::read_frontend_keys(ctx, k_family, hp.fe);
    // Validation runs only on a complete read, and its status is stored in st so the later checks
    // and the return see it.
    if (st != TRANSCRIBE_STATUS_OK || (st = validate(hp)) != TRANSCRIBE_STATUS_OK) return st;
    // These run only on hparams that passed validate; whatever they record in r.status is what the
    // function returns.
    r.check_layers("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers);
    audio_lm::check_decoder_values(r, hp, "stt.qwen3_asr.");
    return st;
}

} // namespace transcribe::qwen3_asr
