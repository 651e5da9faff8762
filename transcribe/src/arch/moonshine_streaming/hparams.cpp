// The stt.moonshine_streaming.* keys and the checks a model must pass before its tensors are bound.
#include "arch/moonshine/key_reader.h"
#include "arch/moonshine_streaming/streaming_model.h"
#include "weights/gguf_kv.h"
#include "debug/log.h"

namespace transcribe::moonshine_streaming {
namespace {

// Prefix for every family-specific key read below.
const std::string P = "stt.moonshine_streaming.";

// r.status() reports the outcome of all the reads together. Order matters: the n_kv_heads defaults
// take the already-read n_heads, and encoder_hidden_size defaults to the already-read enc_d_model.
transcribe_status read_keys(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
    moonshine::KeyReader r(ctx, k_family);
    r.req_u32(P + "encoder.n_layers", hp.enc_n_layers);
    r.req_u32(P + "encoder.d_model", hp.enc_d_model);
    r.req_u32(P + "encoder.n_heads", hp.enc_n_heads);
    r.opt_u32(P + "encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
    r.req_u32(P + "encoder.head_dim", hp.enc_head_dim);
    r.req_u32(P + "encoder.ffn_dim", hp.enc_ffn_dim);
    r.req_str(P + "encoder.activation", hp.enc_activation);
    r.req_f32(P + "encoder.frame_ms", hp.frame_ms);
    r.req_u32(P + "encoder.frame_len", hp.frame_len);
    r.req_arr(P + "encoder.sliding_windows", hp.sliding_windows);
    r.req_u32(P + "decoder.n_layers", hp.dec_n_layers);
    r.req_u32(P + "decoder.d_model", hp.dec_d_model);
    r.req_u32(P + "decoder.n_heads", hp.dec_n_heads);
    r.opt_u32(P + "decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads);
    r.req_u32(P + "decoder.head_dim", hp.dec_head_dim);
    r.req_u32(P + "decoder.ffn_dim", hp.dec_ffn_dim);
    r.req_str(P + "decoder.activation", hp.dec_activation);
    r.req_u32(P + "decoder.vocab_size", hp.dec_vocab_size);
    r.req_u32(P + "decoder.max_position_embeddings", hp.max_position_embeddings);
    r.opt_bool(P + "decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
    r.req_u32(P + "bos_token_id", hp.bos_token_id);
    r.req_u32(P + "eos_token_id", hp.eos_token_id);
    r.req_u32(P + "pad_token_id", hp.pad_token_id);
    r.req_u32(P + "decoder_start_token_id", hp.decoder_start_token_id);
    r.opt_f32(P + "partial_rotary_factor", 0.8f, hp.partial_rotary_factor);
    r.opt_f32(P + "rope_theta", 10000.0f, hp.rope_theta);
    r.opt_bool(P + "attention_bias", false, hp.attention_bias);
    r.opt_u32(P + "pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
    r.opt_f32(P + "cmvn_eps", 1e-6f, hp.cmvn_eps);
    // When the key is absent, the default equals enc_d_model, so the agreement check in check()
    // passes.
    r.opt_u32(P + "encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size);
    r.opt_bool(P + "adapter_has_proj", false, hp.adapter_has_proj);
    r.req_str("stt.frontend.type", hp.fe_type);
    r.req_u32("stt.frontend.sample_rate", hp.fe_sample_rate);
    r.opt_bool("stt.capability.lang_detect", false, hp.cap_lang_detect);
    r.opt_bool("stt.capability.translate", false, hp.cap_translate);
    r.opt_bool("stt.capability.timestamps", false, hp.cap_timestamps);
    // Unlike the other capabilities, streaming defaults to true.
    r.opt_bool("stt.capability.streaming", true, hp.cap_streaming);
    return r.status();
}

// The message is printed through "%s", so a stray % in it is never read as a format.
transcribe_status refuse(const char* fmt) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", fmt);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The formatted counterpart of refuse. It returns from the enclosing function, so it only fits
// functions that return transcribe_status.
#define REFUSE(...)                                          \
    do {                                                     \
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, __VA_ARGS__);    \
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;            \
    } while (0)

// Sizes a hostile file could make absurd (a window is a count of frames either side).
transcribe_status check_bounds(const MoonshineStreamingHParams& hp) {
    // Each limit is compared after the positivity checks in check() have already run.
    if (hp.enc_n_layers > k_max_layers || hp.dec_n_layers > k_max_layers)
        REFUSE("moonshine_streaming: layer counts (%d, %d) exceed the limit %d", hp.enc_n_layers, hp.dec_n_layers,
               k_max_layers);
    if (hp.max_position_embeddings > k_max_positions)
        REFUSE("moonshine_streaming: max_position_embeddings=%d exceeds the limit %d", hp.max_position_embeddings,
               k_max_positions);
    if (hp.frame_len > k_max_frame_len)
        REFUSE("moonshine_streaming: frame_len=%d exceeds the limit %d", hp.frame_len, k_max_frame_len);
    if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > k_max_pad_multiple)
        REFUSE("moonshine_streaming: pad_head_dim_to_multiple_of=%d outside [0, %d]", hp.pad_head_dim_to_multiple_of,
               k_max_pad_multiple);
    // The start token is the one id the decoder looks up that did not come out of its own head.
    if (hp.decoder_start_token_id >= hp.dec_vocab_size)
        REFUSE("moonshine_streaming: decoder_start_token_id=%d outside the %d-token vocabulary",
               hp.decoder_start_token_id, hp.dec_vocab_size);
    // Window entries may be negative, down to -k_max_window, and each entry is checked on its own.
    for (size_t i = 0; i < hp.sliding_windows.size(); ++i)
        if (hp.sliding_windows[i] < -k_max_window || hp.sliding_windows[i] > k_max_window)
            REFUSE("moonshine_streaming: sliding window %zu (%d) outside [-%d, %d]", i, hp.sliding_windows[i],
                   k_max_window, k_max_window);
    return TRANSCRIBE_STATUS_OK;
}

// Checks run in order, and the first failure returns: positivity, shape relations, supported
// options, frontend, window count, special tokens, epsilons, then the bounds.
transcribe_status check(const MoonshineStreamingHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1)
        return refuse("moonshine_streaming: encoder hparams must be positive");
    // The encoder only needs d_model to be at least n_heads*head_dim, while the decoder below
    // needs exact equality. Both products are taken in int64 so they cannot overflow.
    if (int64_t(hp.enc_d_model) < int64_t(hp.enc_n_heads) * hp.enc_head_dim)
        REFUSE("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
               hp.enc_n_heads, hp.enc_head_dim);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_head_dim < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_position_embeddings < 1 || hp.dec_vocab_size < 1)
        return refuse("moonshine_streaming: decoder hparams must be positive");
    if (int64_t(hp.dec_d_model) != int64_t(hp.dec_n_heads) * hp.dec_head_dim)
        REFUSE("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
               hp.dec_n_heads, hp.dec_head_dim);
    if (hp.enc_activation != "gelu")
        REFUSE("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
               hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        REFUSE("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
               hp.dec_activation.c_str());
    if (hp.tie_word_embeddings)
        return refuse("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                      "separate proj_out.weight)");
    if (hp.attention_bias) return refuse("moonshine_streaming: attention_bias=true is not supported");
    // Written as a negated range so that NaN, which fails every comparison, is also rejected.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        REFUSE("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
               double(hp.partial_rotary_factor));
    if (hp.fe_type != "raw")
        REFUSE("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.fe_type.c_str());
    if (hp.fe_sample_rate != 16000)
        REFUSE("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.fe_sample_rate);
    if (hp.frame_len < 1) REFUSE("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    // Two entries per encoder layer, so 6 layers need 12.
    if (hp.sliding_windows.size() != size_t(hp.enc_n_layers) * 2)
        REFUSE("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
               hp.sliding_windows.size(), hp.enc_n_layers);
    if (hp.encoder_hidden_size != hp.enc_d_model)
        REFUSE("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
               hp.encoder_hidden_size, hp.enc_d_model);
    // A negative id counts as unset. The start token's upper bound is checked later in
    // check_bounds.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return refuse("moonshine_streaming: special token IDs must be set");
    // The embedder's normalisation asserts a non-negative epsilon inside the tensor library; the
    // rotary base is a finite number above zero too (the same check).
    transcribe_status st = check_epsilon(hp.cmvn_eps, "stt.moonshine_streaming.cmvn_eps", k_family);
    if (st == TRANSCRIBE_STATUS_OK)
        st = check_epsilon(hp.rope_theta, "stt.moonshine_streaming.rope_theta", k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return check_bounds(hp);
}

} // namespace

// Reads every key, then validates. On failure hp may be left partly filled.
transcribe_status read_moonshine_streaming_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe_status st = read_keys(ctx, hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return check(hp);
}

} // namespace transcribe::moonshine_streaming
