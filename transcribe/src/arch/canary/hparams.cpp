// Hyper-parameters of a canary file: every stt.canary.* and stt.frontend.* key, the special and
// language tokens, the sub-vocabularies and translation pairs, and the checks that keep the
// graphs and the host loops within what they support.
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "arch/canary/canary_model.h"
#include "debug/log.h"
#include "gguf.h"
#include "weights/gguf_kv.h"

namespace transcribe::canary {
namespace {

transcribe_status fail_fmt(const char* fmt, auto... args) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, args...);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Required keys that are missing, and any key of the wrong type, fail the load. An optional key
// that is missing is set to -1, which check_token_ids accepts and the prompt builders treat as
// absent.
transcribe_status read_special(const gguf_context* ctx, SpecialTokens& s) {
    struct Key {
        const char* name;
        int32_t* slot;
        bool required;
    };
    // The slots point into `s`, so the loop fills the caller's struct in place. Only the first
    // three entries are required.
    const Key keys[] = {
        {"stt.canary.special.startoftranscript_id", &s.startoftranscript, true},
        {"stt.canary.special.endoftext_id", &s.endoftext, true},
        {"stt.canary.special.pad_id", &s.pad, true},
        {"stt.canary.special.startofcontext_id", &s.startofcontext, false},
        {"stt.canary.special.nospeech_id", &s.nospeech, false},
        {"stt.canary.special.pnc_id", &s.pnc, false},
        {"stt.canary.special.nopnc_id", &s.nopnc, false},
        {"stt.canary.special.itn_id", &s.itn, false},
        {"stt.canary.special.noitn_id", &s.noitn, false},
        {"stt.canary.special.timestamp_id", &s.timestamp, false},
        {"stt.canary.special.notimestamp_id", &s.notimestamp, false},
        {"stt.canary.special.diarize_id", &s.diarize, false},
        {"stt.canary.special.nodiarize_id", &s.nodiarize, false},
        {"stt.canary.special.spkchange_id", &s.spkchange, false},
        {"stt.canary.special.audioseparator_id", &s.audioseparator, false},
        {"stt.canary.special.transcribe_id", &s.transcribe, false},
        {"stt.canary.special.translate_id", &s.translate, false},
    };
    for (const Key& k : keys) {
        const KvResult r = read_token_id_kv(ctx, k.name, *k.slot);
        // A wrong type fails the load even for an optional key. Only a missing optional key is
        // tolerated.
        if (r == kv_wrong_type)
            return fail_fmt(k.required ? "%s: special-token KV %s has wrong type"
                                       : "%s: optional special-token KV %s has wrong type",
                            k_family, k.name);
        if (r == kv_missing) {
            if (k.required) return fail_fmt("%s: required special-token KV missing: %s", k_family, k.name);
            *k.slot = -1;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Sub-vocabularies only as three lists of equal length; anything else leaves none.
void read_sub_vocabularies(const gguf_context* ctx, CanaryHParams& h) {
    // The lists are cleared first so that a failed read leaves nothing stale. With `single_sp`
    // set, no sub-vocabularies are kept, because encode_canary2_prefix then encodes against the
    // whole vocabulary.
    h.sub_codes.clear();
    h.sub_offsets.clear();
    h.sub_sizes.clear();
    if (h.single_sp) return;
    if (read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", h.sub_codes) != kv_found) {
        h.sub_codes.clear();
        return;
    }
    // All three arrays must be present and the same length, because encode_canary2_prefix reads
    // sub_offsets and sub_sizes at a code's index. For example, 4 codes with 4 offsets and 3 sizes
    // clears all three lists.
    const bool ok = read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_offsets", h.sub_offsets) == kv_found &&
                    read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_sizes", h.sub_sizes) == kv_found &&
                    h.sub_offsets.size() == h.sub_codes.size() && h.sub_sizes.size() == h.sub_codes.size();
    if (!ok) {
        h.sub_codes.clear();
        h.sub_offsets.clear();
        h.sub_sizes.clear();
    }
}

// "stt.canary.special.lang.<code>_id" keys by code, found in one pass over the keys: looking
// each listed code up on its own would scan every key once per code.
std::unordered_map<std::string, int64_t> language_token_keys(const gguf_context* ctx) {
    // Given "stt.canary.special.lang.en_id", the map gets "en" with that key's index. The size
    // test keeps the substring length from going negative. emplace keeps the first index when a
    // code repeats.
    static constexpr std::string_view prefix = "stt.canary.special.lang.", suffix = "_id";
    std::unordered_map<std::string, int64_t> keys;
    const int64_t n = gguf_get_n_kv(ctx);
    for (int64_t i = 0; i < n; ++i) {
        const std::string_view key = gguf_get_key(ctx, i);
        if (key.size() < prefix.size() + suffix.size() || !key.starts_with(prefix) || !key.ends_with(suffix)) continue;
        // Storing the key's index lets read_token_id_kv_at read the value without searching the
        // keys again.
        keys.emplace(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size()), i);
    }
    return keys;
}

// Codes come from the tokenizer list first, then "general.languages", concatenated in that order.
// A code listed with no token key is dropped silently and is refused later by resolve_request. A
// token key of the wrong type fails the whole load.
transcribe_status read_language_tokens(const gguf_context* ctx, CanaryHParams& h) {
    std::vector<std::string> candidates, list;
    for (const char* key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
        list.clear();
        if (read_string_array_kv(ctx, key, list) == kv_found) candidates.insert(candidates.end(), list.begin(), list.end());
    }
    h.lang_codes.clear();
    h.lang_ids.clear();
    // A set keeps the first appearance of each code in one pass: a file may list many codes.
    std::unordered_set<std::string> seen;
    seen.reserve(candidates.size());
    const std::unordered_map<std::string, int64_t> token_keys = language_token_keys(ctx);
    for (const std::string& code : candidates) {
        // Skips any later copy of a code, so the first position in the combined list decides the
        // order.
        if (!seen.insert(code).second) continue;
        const auto found = token_keys.find(code);
        if (found == token_keys.end()) continue;
        int32_t id = -1;
        const KvResult r = read_token_id_kv_at(ctx, found->second, id);
        if (r == kv_wrong_type)
            return fail_fmt("%s: %s wrong type", k_family, ("stt.canary.special.lang." + code + "_id").c_str());
        // Appends only on kv_found, so lang_codes and lang_ids stay the same length, which
        // find_language_id relies on.
        if (r == kv_found) {
            h.lang_codes.push_back(code);
            h.lang_ids.push_back(id);
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Runs after every key is read. It returns the first failure only, and encoder and layer checks
// come before the decoder and front-end checks.
transcribe_status validate(const gguf_context* ctx, const CanaryHParams& h) {
    const fastconformer::EncoderHParams& e = h.encoder;
    transcribe_status st = fastconformer::check_encoder_hparams(ctx, e, "stt.canary.encoder.", k_family);
    if (st == TRANSCRIBE_STATUS_OK) st = check_layer_count(ctx, h.dec_n_layers, 1, "stt.canary.decoder.n_layers", k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (h.dec_d_model <= 0 || h.dec_n_heads <= 0 || h.dec_d_ff <= 0 ||
        h.dec_max_position <= 0 || h.dec_vocab_size <= 0)
        return fail_fmt("canary: decoder hparams must be positive");
    // For example, d_model 1024 with 16 heads passes with 64 per head, while 1000 with 16 fails.
    if (h.dec_d_model % h.dec_n_heads != 0)
        return fail_fmt("canary: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    if (h.dec_activation != "relu" && h.dec_activation != "silu" && h.dec_activation != "swish")
        return fail_fmt("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                        h.dec_activation.c_str());
    // The cross-attention reads the encoder output as decoder-wide rows.
    if (!h.encoder_decoder_proj && e.d_model != h.dec_d_model)
        return fail_fmt("canary: encoder d_model (%d) differs from decoder d_model (%d) and the file has no "
                        "encoder-decoder projection",
                        e.d_model, h.dec_d_model);
    // The front end divides by these sizes and windows within n_fft.
    if (h.fe.num_mels < 1 || h.fe.sample_rate < 1 || h.fe.n_fft < 1 || h.fe.win_length < 1 || h.fe.hop_length < 1)
        return fail_fmt("canary: frontend dimensions must be positive");
    if (h.fe.win_length > h.fe.n_fft)
        return fail_fmt("canary: frontend win_length (%d) > n_fft (%d)", h.fe.win_length, h.fe.n_fft);
    // Written in negated form so that a NaN f_min or f_max fails as well, since every comparison
    // with NaN is false.
    if (!(h.fe.f_min >= 0.0f) || !(h.fe.f_min < h.fe.f_max))
        return fail_fmt("canary: frontend mel band invalid: f_min=%f f_max=%f", double(h.fe.f_min), double(h.fe.f_max));
    if (h.fe.type != "mel") return fail_fmt("canary: unsupported frontend type \"%s\" (only \"mel\")", h.fe.type.c_str());
    if (h.fe.window != "hann") return fail_fmt("canary: unsupported frontend window \"%s\" (only \"hann\")", h.fe.window.c_str());
    if (h.fe.normalize != "per_feature")
        return fail_fmt("canary: unsupported frontend normalize \"%s\"", h.fe.normalize.c_str());
    // n_fft is already at least 1 here. 512 & 511 is 0 and passes; 400 & 399 is nonzero and fails.
    if ((h.fe.n_fft & (h.fe.n_fft - 1)) != 0) return fail_fmt("canary: frontend n_fft (%d) must be a power of 2", h.fe.n_fft);
    if (h.fe.pad_mode != "reflect" && h.fe.pad_mode != "constant")
        return fail_fmt("canary: unsupported frontend pad_mode \"%s\"", h.fe.pad_mode.c_str());
    // These are the only two formats build_prompt dispatches on.
    if (h.prompt_format != "canary" && h.prompt_format != "canary2")
        return fail_fmt("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                        h.prompt_format.c_str());
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// The key reads are not checked one by one. The reader's status is tested once after the last
// tokenizer key, so a failure anywhere among them stops the load there.
transcribe_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& h) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, "stt.canary."};
    fastconformer::EncoderHParams& e = h.encoder;
    r.u32("encoder.n_layers", e.n_layers);
    r.u32("encoder.d_model", e.d_model);
    r.u32("encoder.n_heads", e.n_heads);
    r.u32("encoder.d_ff", e.d_ff);
    r.u32("encoder.conv_kernel", e.conv_kernel);
    r.u32("encoder.subsampling_factor", e.subsampling_factor);
    r.u32("encoder.subsampling_channels", e.subsampling_channels);
    r.u32("encoder.pos_emb_max_len", e.pos_emb_max_len);
    bool use_bias = false;
    r.opt_bool("encoder.use_bias", false, use_bias);
    r.u32("decoder.n_layers", h.dec_n_layers);
    r.u32("decoder.d_model", h.dec_d_model);
    r.u32("decoder.n_heads", h.dec_n_heads);
    r.u32("decoder.d_ff", h.dec_d_ff);
    r.u32("decoder.max_position", h.dec_max_position);
    r.u32("decoder.vocab_size", h.dec_vocab_size);
    r.str("decoder.activation", h.dec_activation);
    r.opt_bool("decoder.pre_ln", true, h.pre_ln);
    r.opt_bool("decoder.learn_positional_encodings", false, h.learn_positional_encodings);
    r.opt_bool("decoder.encoder_decoder_proj", false, h.encoder_decoder_proj);
    r.str("tokenizer.prompt_format", h.prompt_format);
    r.opt_bool("tokenizer.single_sp", false, h.single_sp);
    if (r.status != TRANSCRIBE_STATUS_OK) return r.status;
    // Runs after `single_sp` has been read, because read_sub_vocabularies returns early on it.
    read_sub_vocabularies(ctx, h);
    transcribe_status st = read_special(ctx, h.special);
    if (st == TRANSCRIBE_STATUS_OK) st = read_language_tokens(ctx, h);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    h.translation_pairs.clear();
    // A missing pair list stays empty, and translation_pair_allowed treats that as allowing every
    // pair. Only a wrong type fails.
    if (read_string_array_kv(ctx, "stt.translation.pairs", h.translation_pairs) == kv_wrong_type)
        return fail_fmt("%s: stt.translation.pairs wrong type", k_family);
    KeyReader f{ctx, k_family, "stt.frontend."};
    // Overwriting f.status with the front-end result, then reading pad_mode through the same
    // reader, means the single check below covers both.
    f.status = read_frontend_keys(ctx, k_family, h.fe);
    f.opt_str("pad_mode", "reflect", h.fe.pad_mode);
    if (f.status != TRANSCRIBE_STATUS_OK) return f.status;
    // Every subsampling and block tensor carries its bias, whatever the key says.
    e.use_bias = true;
    // These fixed encoder settings are applied before validate, so check_encoder_hparams sees
    // them.
    e.xscaling = false;
    e.att_context_style = fastconformer::kRegular;
    e.conv_norm_type = fastconformer::kBatchNorm;
    return validate(ctx, h);
}

// Gives the audio length the positional table covers: pos_emb_max_len encoder frames, each
// spanning subsampling_factor hops. The product is taken in 64 bits. For example, 5000 × 8 × 160 ×
// 1000 / 16000 gives 400000 ms. The result is 0 when any factor is not positive.
int64_t canary_max_audio_ms(const CanaryHParams& hp) {
    const auto& e = hp.encoder;
    if (e.pos_emb_max_len <= 0 || e.subsampling_factor <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0) return 0;
    return int64_t(uint64_t(e.pos_emb_max_len) * uint64_t(e.subsampling_factor) * uint64_t(hp.fe.hop_length) * 1000u /
                   uint64_t(hp.fe.sample_rate));
}

int32_t canary_predict_t_enc(int32_t n, int32_t f) { return encdec::predict_t_enc(n, f); }

// The session's n_ctx is used only when it is positive and below the limit. For example, with
// max_position 1024, a session value of 512 gives 512, while 0 or 4096 gives 1024.
int32_t decoder_context(const CanaryHParams& hp, int32_t session_n_ctx) {
    const int32_t limit = hp.dec_max_position > 0 ? hp.dec_max_position : k_fallback_context;
    return session_n_ctx > 0 && session_n_ctx < limit ? session_n_ctx : limit;
}

} // namespace transcribe::canary
