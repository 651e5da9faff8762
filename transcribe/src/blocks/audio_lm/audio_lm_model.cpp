/*
 * Shared load checks for the audio-language families: decoder hyper-parameters, decoder values
 * read from the file and the tokenizer's fit to the decoder, each reporting a failure through
 * refuse. Also the destructors that release a model's weight parts and a session's two K/V caches.
 */
#include "blocks/audio_lm/audio_lm_model.h"

#include <cstdarg>
#include <cstdio>

#include "debug/log.h"

namespace transcribe::audio_lm {

// The message is cut to 511 characters. The result is always the GGUF load error, so a check can
// write `return refuse(...)`.
transcribe_status refuse(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", line);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values)
        if (v < 1) return false;
    return true;
}

transcribe_status check_decoder_keys(const DecoderKeys& hp, const char* family) {
    // Positivity is checked first, so the modulo below never divides by zero.
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                       hp.dec_intermediate}))
        return refuse("%s: decoder hparams must be positive", family);
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return refuse("%s: n_heads (%d) not divisible by n_kv_heads (%d)", family, hp.dec_n_heads,
                      hp.dec_n_kv_heads);
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return refuse("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", family,
                      hp.dec_hidden_act.c_str());
    return TRANSCRIBE_STATUS_OK;
}

void check_decoder_values(KeyReader& r, const DecoderKeys& hp, const char* prefix) {
    // The reader's prefix is swapped and then restored. With prefix "audio." the keys read become
    // "audio.decoder.n_layers" and so on.
    const std::string saved = r.prefix;
    r.prefix = std::string(prefix) + "decoder.";
    r.check_layers("n_layers", hp.dec_n_layers);
    r.check_eps("rms_norm_eps", hp.dec_rms_norm_eps);
    r.check_eps("rope_theta", hp.dec_rope_theta);
    r.prefix = saved;
}

transcribe_status check_tokenizer_vocab(int32_t n_pieces, int32_t dec_vocab_size, int32_t eos_id,
                                        const char* family) {
    // The size match is checked before the end-of-sequence id, so a mismatch is reported even when
    // both are wrong.
    if (n_pieces != dec_vocab_size)
        return refuse("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", family, n_pieces, dec_vocab_size);
    if (eos_id < 0) return refuse("%s: GGUF tokenizer has no eos_token_id", family);
    return TRANSCRIBE_STATUS_OK;
}

Model::~Model() { release_parts(weight_parts(), *this); }

Session::~Session() {
    kv_cache.free();
    kv_batched.free();
}

} // namespace transcribe::audio_lm
