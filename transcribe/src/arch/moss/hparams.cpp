// The family's hyper-parameter keys, its token lists, and the checks that make them safe to use.
#include <cmath>

#include "arch/moss/moss_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::moss {
namespace {

using audio_lm::all_positive;
using audio_lm::refuse;

// Cross-field checks that run once every key has been read; the first failing check returns
// refuse's status with a message naming the mismatch.
transcribe_status validate(const MossHParams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_num_mel_bins}))
        return refuse("moss: encoder hparams must be positive");
    // Each encoder head gets d_model / n_heads channels, so the division must be exact.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return refuse("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.enc_activation != "gelu")
        return refuse("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    // The adaptor reshape in build_adaptor_graph makes rows of merge × enc_d_model. With
    // enc_d_model equal to dec_hidden, checked below, that row width is this product. The
    // multiplication is done in 64 bits so large keys cannot overflow it.
    if (hp.audio_merge_size < 1 || int64_t(hp.adaptor_input_dim) != int64_t(hp.dec_hidden) * hp.audio_merge_size)
        return refuse("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                      hp.dec_hidden, hp.audio_merge_size);
    if (transcribe_status st = audio_lm::check_decoder_keys(hp, k_family); st != TRANSCRIBE_STATUS_OK) return st;
    if (hp.fe.type != "mel")
        return refuse("moss: unsupported frontend type \"%s\"", hp.fe.type.c_str());
    if (!hp.dec_tie_word_embeddings)
        return refuse("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    // The adaptor merges encoder frames: their width must be the decoder's.
    if (hp.enc_d_model != hp.dec_hidden)
        return refuse("moss: encoder d_model (%d) != decoder hidden_size (%d)", hp.enc_d_model, hp.dec_hidden);
    // Time markers divide by it.
    if (!std::isfinite(hp.audio_tokens_per_second) || !(hp.audio_tokens_per_second > 0.0f))
        return refuse("moss: audio_tokens_per_second (%g) must be finite and positive",
                      double(hp.audio_tokens_per_second));
    if (transcribe_status st = audio_lm::check_frontend(hp.fe, hp.enc_num_mel_bins, k_family);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    // Every window is encoded whole: one longer than the position table allows could never run,
    // and a hostile length would size the window buffer.
    const int64_t window = hp.fe.n_samples >= 1 ? hp.fe.n_samples : 30 * int64_t(hp.fe.sample_rate);
    // window / hop approximates the mel frame count, which the encoder halves. The limit is
    // therefore about twice the position table plus a little slack. With 1500 positions and hop
    // 160, 480000 samples give 3000 and pass, while the limit is 3002.
    if (window / hp.fe.hop_length > 2 * int64_t(hp.enc_max_source_positions) + 2)
        return refuse("moss: encoder window of %lld samples exceeds max_source_positions (%d)",
                      static_cast<long long>(window), hp.enc_max_source_positions);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Besides a missing or mistyped key, an empty array is also refused, so success always leaves at
// least one element.
transcribe_status read_required_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    switch (read_int32_array_kv(ctx, key, out)) {
    case kv_missing: return refuse("moss: missing required KV %s", key);
    case kv_wrong_type: return refuse("moss: KV %s has wrong type (want i32 array)", key);
    default: break;
    }
    if (out.empty()) return refuse("moss: KV %s is an empty array", key);
    return TRANSCRIBE_STATUS_OK;
}

// st is a reference to r.status, so KeyReader's reads, the list lambda and the explicit steps
// below all share one status. The lambda and the instruction read act only while it is still OK,
// and the function returns early at the first recorded failure.
transcribe_status read_moss_hparams(const gguf_context* ctx, MossHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, ""};
    transcribe_status& st = r.status;
    auto list = [&](const char* key, std::vector<int32_t>& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_required_i32_array(ctx, key, out);
    };
    r.u32("stt.moss.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.moss.encoder.d_model", hp.enc_d_model);
    r.u32("stt.moss.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.moss.encoder.ffn_dim", hp.enc_ffn_dim);
    r.u32("stt.moss.encoder.num_mel_bins", hp.enc_num_mel_bins);
    r.u32("stt.moss.encoder.max_source_positions", hp.enc_max_source_positions);
    r.str("stt.moss.encoder.activation", hp.enc_activation);
    r.u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim);
    r.u32("stt.moss.audio_merge_size", hp.audio_merge_size);
    r.u32("stt.moss.decoder.n_layers", hp.dec_n_layers);
    r.u32("stt.moss.decoder.hidden_size", hp.dec_hidden);
    r.u32("stt.moss.decoder.intermediate_size", hp.dec_intermediate);
    r.u32("stt.moss.decoder.n_heads", hp.dec_n_heads);
    r.u32("stt.moss.decoder.n_kv_heads", hp.dec_n_kv_heads);
    r.u32("stt.moss.decoder.head_dim", hp.dec_head_dim);
    r.str("stt.moss.decoder.hidden_act", hp.dec_hidden_act);
    r.f32("stt.moss.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
    r.f32("stt.moss.decoder.rope_theta", hp.dec_rope_theta);
    r.u32("stt.moss.decoder.max_position_embeddings", hp.dec_max_position_embeddings);
    r.opt_bool("stt.moss.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings);
    r.u32("stt.moss.decoder.vocab_size", hp.dec_vocab_size);
    r.u32("stt.moss.audio_token_id", hp.audio_token_id);
    r.f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second);
    r.u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds);
    r.opt_bool("stt.moss.enable_time_marker", true, hp.enable_time_marker);
    list("stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens);
    list("stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens);
    list("stt.moss.digit_tokens", hp.digit_tokens);
    if (st == TRANSCRIBE_STATUS_OK)
        st = read_optional_string_kv(ctx, "stt.moss.prompt_instruction", k_family, "", hp.prompt_instruction);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The instruction token arrays are optional. Any outcome other than kv_found, including a
    // wrong type, simply counts as absent.
    const bool head = read_int32_array_kv(ctx, "stt.moss.prompt_instruction_head_tokens",
                                          hp.prompt_instruction_head_tokens) == kv_found;
    const bool tail = read_int32_array_kv(ctx, "stt.moss.prompt_instruction_tail_tokens",
                                          hp.prompt_instruction_tail_tokens) == kv_found;
    // The instruction is kept only when both token arrays exist. Otherwise all three fields are
    // cleared, so a half-specified instruction is dropped rather than refused.
    if (!head || !tail) {
        hp.prompt_instruction.clear();
        hp.prompt_instruction_head_tokens.clear();
        hp.prompt_instruction_tail_tokens.clear();
    }
    // Any count other than ten, including zero, rejects the file.
    if (hp.digit_tokens.size() != 10)
        return refuse("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
    if ((st = audio_lm::read_frontend_keys(ctx, k_family, hp.fe)) != TRANSCRIBE_STATUS_OK) return st;
    // validate runs after the frontend keys because it checks fe and derives the window from it.
    if ((st = validate(hp)) != TRANSCRIBE_STATUS_OK) return st;
    // These two checks report through r, and so into st by the shared reference, rather than by
    // return; the final return carries their outcome.
    r.check_layers("stt.moss.encoder.n_layers", hp.enc_n_layers);
    audio_lm::check_decoder_values(r, hp, "stt.moss.");
    return st;
}

} // namespace transcribe::moss
