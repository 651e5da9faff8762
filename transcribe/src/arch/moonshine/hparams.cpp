// The stt.moonshine.* keys and the checks a model must pass before its tensors are bound.
#include <cstring>

#include "arch/moonshine/key_reader.h"
#include "arch/moonshine/moonshine_model.h"
#include "gguf.h"
#include "weights/gguf_kv.h"
#include "debug/log.h"

namespace transcribe::moonshine {
namespace {

// Format for a key that exists but has a type other than the one asked for; the family fills the
// first %s and the key the second.
constexpr const char* k_wrong_type = "%s: KV %s has wrong type";

// Logs the wrong-type error and returns the load-error status, so a caller can report and return
// in one statement.
transcribe_status wrong_type(const char* family, const char* key) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, k_wrong_type, family, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Passes the message as the argument of "%s" rather than as the format, so a '%' in the text
// prints as it stands; always returns the load-error status.
transcribe_status fail(const char* fmt) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", fmt);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Every read goes through one KeyReader, so after the first failure the later calls do nothing and
// status() returns that failure; fields after it keep their prior values. The optional kv-head
// counts take the head count read on the line before as their default, which is why they follow
// it: a missing encoder.n_kv_heads with encoder.n_heads=8 gives 8.
transcribe_status read_keys(const gguf_context* ctx, MoonshineHParams& hp) {
    KeyReader r(ctx, k_family);
    r.req_u32("stt.moonshine.encoder.n_layers", hp.enc_n_layers);
    r.req_u32("stt.moonshine.encoder.d_model", hp.enc_d_model);
    r.req_u32("stt.moonshine.encoder.n_heads", hp.enc_n_heads);
    r.opt_u32("stt.moonshine.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
    r.req_u32("stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim);
    r.req_str("stt.moonshine.encoder.activation", hp.enc_activation);
    r.req_u32("stt.moonshine.decoder.n_layers", hp.dec_n_layers);
    r.req_u32("stt.moonshine.decoder.d_model", hp.dec_d_model);
    r.req_u32("stt.moonshine.decoder.n_heads", hp.dec_n_heads);
    r.opt_u32("stt.moonshine.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads);
    r.req_u32("stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim);
    r.req_str("stt.moonshine.decoder.activation", hp.dec_activation);
    r.req_u32("stt.moonshine.decoder.vocab_size", hp.dec_vocab_size);
    r.req_u32("stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings);
    r.opt_bool("stt.moonshine.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
    r.req_u32("stt.moonshine.bos_token_id", hp.bos_token_id);
    r.req_u32("stt.moonshine.eos_token_id", hp.eos_token_id);
    r.req_u32("stt.moonshine.pad_token_id", hp.pad_token_id);
    r.req_u32("stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id);
    // These defaults match the struct's own initial values, so a missing key leaves the field as
    // constructed.
    r.opt_f32("stt.moonshine.partial_rotary_factor", 0.9f, hp.partial_rotary_factor);
    r.opt_f32("stt.moonshine.rope_theta", 10000.0f, hp.rope_theta);
    r.opt_bool("stt.moonshine.attention_bias", false, hp.attention_bias);
    r.opt_u32("stt.moonshine.pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
    // The three stem arrays are required here; their length of 3 is checked in check, which also
    // guards the indexing in check_bounds.
    r.req_arr("stt.moonshine.conv_stem.channels", hp.conv_stem_channels);
    r.req_arr("stt.moonshine.conv_stem.kernel_sizes", hp.conv_stem_kernel_sizes);
    r.req_arr("stt.moonshine.conv_stem.strides", hp.conv_stem_strides);
    r.opt_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups);
    r.opt_f32("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps);
    // The frontend keys sit outside the family prefix, and stt.frontend.type and
    // stt.frontend.sample_rate are required.
    r.req_str("stt.frontend.type", hp.fe_type);
    r.req_u32("stt.frontend.sample_rate", hp.fe_sample_rate);
    r.opt_bool("stt.capability.lang_detect", false, hp.cap_lang_detect);
    r.opt_bool("stt.capability.translate", false, hp.cap_translate);
    r.opt_bool("stt.capability.timestamps", false, hp.cap_timestamps);
    return r.status();
}

// Sizes a hostile file could make absurd; a zero stride would never advance the stem.
transcribe_status check_bounds(const MoonshineHParams& hp) {
    if (hp.enc_n_layers > k_max_layers || hp.dec_n_layers > k_max_layers) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: layer counts (%d, %d) exceed the limit %d", hp.enc_n_layers,
                hp.dec_n_layers, k_max_layers);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.max_position_embeddings > k_max_positions) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: max_position_embeddings=%d exceeds the limit %d",
                hp.max_position_embeddings, k_max_positions);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > k_max_pad_multiple) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: pad_head_dim_to_multiple_of=%d outside [0, %d]",
                hp.pad_head_dim_to_multiple_of, k_max_pad_multiple);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The start token is the one id the decoder looks up that did not come out of its own head.
    if (hp.decoder_start_token_id >= hp.dec_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: decoder_start_token_id=%d outside the %d-token vocabulary",
                hp.decoder_start_token_id, hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Indexes 0..2 without a size check; this relies on check having rejected any stem array whose
    // length is not 3 before it calls check_bounds.
    for (size_t i = 0; i < 3; ++i) {
        const int k = hp.conv_stem_kernel_sizes[i];
        const int s = hp.conv_stem_strides[i];
        // c[1] is only checked here (at least 1), since check ties just c[0] and c[2] to
        // enc_d_model.
        if (k < 1 || k > k_max_kernel || s < 1 || s > k_max_stride || hp.conv_stem_channels[i] < 1) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "moonshine: conv stem layer %zu has channels=%d kernel=%d stride=%d (kernel 1..%d, stride 1..%d)",
                    i, hp.conv_stem_channels[i], k, s, k_max_kernel, k_max_stride);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Positivity is tested before divisibility, so the modulo never divides by zero: enc_n_heads=0
// returns at the first test.
transcribe_status check(const MoonshineHParams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
        return fail("moonshine: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: enc d_model (%d) not divisible by n_heads (%d)",
                hp.enc_d_model, hp.enc_n_heads);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_position_embeddings <= 0 || hp.dec_vocab_size <= 0)
        return fail("moonshine: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: dec d_model (%d) not divisible by n_heads (%d)",
                hp.dec_d_model, hp.dec_n_heads);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The decoder's cross attention reads encoder output of width enc_d_model, so both widths must
    // agree.
    if (hp.enc_d_model != hp.dec_d_model) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", hp.enc_d_model,
                hp.dec_d_model);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.enc_activation != "gelu") {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                hp.enc_activation.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.dec_activation != "silu") {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                hp.dec_activation.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Both options would need tensors the weight catalogue does not provide, so the file is
    // refused rather than run without them.
    if (!hp.tie_word_embeddings)
        return fail("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                    "lm_head tensor)");
    if (hp.attention_bias)
        return fail("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.fe_type != "raw") {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: unsupported frontend type \"%s\" (only \"raw\")",
                hp.fe_type.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.fe_sample_rate != 16000) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: unsupported sample_rate=%d (only 16000 Hz)",
                hp.fe_sample_rate);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.conv_stem_channels.size() != 3 || hp.conv_stem_kernel_sizes.size() != 3 ||
        hp.conv_stem_strides.size() != 3) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                hp.conv_stem_channels.size(), hp.conv_stem_kernel_sizes.size(), hp.conv_stem_strides.size());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const auto& c = hp.conv_stem_channels;
    // The first and last stem layers must produce d_model channels; the middle width is free apart
    // from the bound check.
    if (c[0] != hp.enc_d_model || c[2] != hp.enc_d_model) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d",
                c[0], c[1], c[2], hp.enc_d_model);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.groupnorm_num_groups != 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                hp.groupnorm_num_groups);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The ids start at -1 in the struct, so any id still negative here is rejected; this runs
    // before check_bounds compares decoder_start_token_id with the vocabulary.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return fail("moonshine: special token IDs must be set");
    // The stem's group norm asserts a non-negative epsilon inside the tensor library; the rotary
    // base is a finite number above zero too (the same check).
    transcribe_status st = check_epsilon(hp.groupnorm_eps, "stt.moonshine.conv_stem.groupnorm_eps", k_family);
    // The rotary check runs only if the epsilon check passed, so at most one error is logged.
    if (st == TRANSCRIBE_STATUS_OK) st = check_epsilon(hp.rope_theta, "stt.moonshine.rope_theta", k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Bounds come last because they index the stem arrays whose sizes were verified above.
    return check_bounds(hp);
}

} // namespace

// A stored value above INT32_MAX becomes negative after the cast; pad_head_dim_to_multiple_of is
// range-checked later but the kv-head counts are not. Any result other than missing or found
// counts as a wrong type.
transcribe_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t def,
                                       int32_t& out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    case kv_missing: out = def; return TRANSCRIBE_STATUS_OK;
    case kv_found: out = static_cast<int32_t>(v); return TRANSCRIBE_STATUS_OK;
    default: return wrong_type(family, key);
    }
}

// Reads straight into out; on a missing key the default overwrites whatever the read left there.
transcribe_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* family, float def,
                                       float& out) {
    switch (read_float32_kv(ctx, key, out)) {
    case kv_missing: out = def; return TRANSCRIBE_STATUS_OK;
    case kv_found: return TRANSCRIBE_STATUS_OK;
    default: return wrong_type(family, key);
    }
}

// Accepts u32 or i32 elements because both are four bytes and are copied bitwise into int32_t; a
// u32 above INT32_MAX turns negative, which check_bounds rejects for the stem arrays. An empty
// array gives an empty vector, which check then refuses.
transcribe_status read_required_u32_array_kv(const gguf_context* ctx, const char* key, const char* family,
                                             std::vector<int32_t>& out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: missing required KV %s", family, key);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: KV %s is not an array", family, key);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const gguf_type et = gguf_get_arr_type(ctx, id);
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)", family, key,
                static_cast<int>(et));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
    // Zero-filling first means a null data pointer leaves n zeros rather than stale values.
    out.assign(n, 0);
    if (n > 0 && data) std::memcpy(out.data(), data, n * sizeof(int32_t));
    return TRANSCRIBE_STATUS_OK;
}

// A null context returns before anything is logged; on any failure hp may be partly filled.
transcribe_status read_moonshine_hparams(const gguf_context* ctx, MoonshineHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe_status st = read_keys(ctx, hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return check(hp);
}

} // namespace transcribe::moonshine
