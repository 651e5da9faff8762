// Hyper-parameters of a whisper GGUF file: every stt.whisper.* and stt.frontend.* key, then
// the checks that keep the graphs and the front end within what they support.
#include <cmath>
#include <cstdint>

#include "arch/whisper/whisper_model.h"
#include "weights/gguf_kv.h"
#include "debug/log.h"

namespace transcribe::whisper {
namespace {

// Reads the whisper and front-end keys of a GGUF file into WhisperHParams, then checks the result.
// read_whisper_hparams runs every key reader in a fixed order through one shared status, so the
// first failure stops all later reads and is the status returned. Optional integer and array keys
// leave the field as it was when absent, while optional float, bool and string keys write a
// default. validate_whisper_hparams runs last; it is also exported so a load that sets the fields
// without keys can run the same checks.
constexpr const char* k_wrong_type = "%s: KV %s has wrong type";

// The field is written only on kv_found; an absent key leaves it unchanged, so the value set
// before the call acts as the default.
transcribe_status read_optional_u32_kv(const gguf_context* ctx, const char* key, int32_t& field) {
    uint32_t v = 0;
    KvResult r = read_uint32_kv(ctx, key, v);
    // At or above 2^31 the value has no int32 form: it would become a negative id or size.
    if (r == kv_found && v > uint32_t(INT32_MAX)) r = kv_wrong_type;
    switch (r) {
    case kv_found: field = static_cast<int32_t>(v); return TRANSCRIBE_STATUS_OK;
    case kv_missing: return TRANSCRIBE_STATUS_OK;
    default: log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, k_wrong_type, k_family, key); return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
}

// The array is read into a local and moved into the field only on success, so a wrong-typed key
// never leaves the field half-filled.
transcribe_status read_optional_i32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& field) {
    std::vector<int32_t> v;
    switch (read_int32_array_kv(ctx, key, v)) {
    case kv_found: field = std::move(v); return TRANSCRIBE_STATUS_OK;
    case kv_missing: return TRANSCRIBE_STATUS_OK;
    default:
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: KV %s has wrong type (expected int32 array)", k_family, key);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
}

// Unlike the integer reader, an absent key overwrites the field with def.
transcribe_status read_optional_f32_kv(const gguf_context* ctx, const char* key, float def, float& field) {
    float v = 0.0f;
    switch (read_float32_kv(ctx, key, v)) {
    case kv_found: field = v; return TRANSCRIBE_STATUS_OK;
    case kv_missing: field = def; return TRANSCRIBE_STATUS_OK;
    default: log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, k_wrong_type, k_family, key); return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
}

// Used for fixed messages; WHISPER_FAIL below is used where the message needs formatted values.
transcribe_status fail(const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The do/while(0) wrapper makes the macro act as one statement, so it is safe after an unbraced
// if; it returns from the calling function.
#define WHISPER_FAIL(...)                                          \
    do {                                                           \
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, __VA_ARGS__);          \
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;                  \
    } while (0)

} // namespace

// Each check assumes the checks above it passed. Positivity is tested before any modulo, so the
// divisibility tests never divide by zero, and front-end sizes are known positive before they are
// multiplied into the window check.
transcribe_status validate_whisper_hparams(const WhisperHParams& h) {
    if (h.enc_n_layers <= 0 || h.enc_d_model <= 0 || h.enc_n_heads <= 0 || h.enc_ffn_dim <= 0 ||
        h.enc_num_mel_bins <= 0 || h.enc_max_source_positions <= 0)
        return fail("whisper: encoder hparams must be positive");
    // n_heads is already known positive here, so the modulo is defined.
    if (h.enc_d_model % h.enc_n_heads != 0)
        WHISPER_FAIL("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    if (h.dec_n_layers <= 0 || h.dec_d_model <= 0 || h.dec_n_heads <= 0 || h.dec_ffn_dim <= 0 ||
        h.dec_max_target_positions <= 0 || h.dec_vocab_size <= 0)
        return fail("whisper: decoder hparams must be positive");
    if (h.dec_d_model % h.dec_n_heads != 0)
        WHISPER_FAIL("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    if (h.enc_d_model != h.dec_d_model)
        WHISPER_FAIL("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                     h.enc_d_model, h.dec_d_model);
    if (h.enc_activation != "gelu" || h.dec_activation != "gelu")
        WHISPER_FAIL("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                     h.enc_activation.c_str(), h.dec_activation.c_str());
    if (!h.tie_word_embeddings)
        return fail("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                    "tensor in the catalog)");
    if (h.scale_embedding)
        return fail("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                    "apply the sqrt(d_model) embed scale)");
    // Only these two ids are required; the optional ids may still be negative here.
    if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0)
        return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    if (h.fe.num_mels < 1 || h.fe.sample_rate < 1 || h.fe.n_fft < 1 || h.fe.win_length < 1 || h.fe.hop_length < 1)
        return fail("whisper: frontend dimensions must be positive");
    // The front end only handles a window as long as the FFT, so any other win_length is refused
    // rather than padded.
    if (h.fe.win_length != h.fe.n_fft)
        WHISPER_FAIL("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                     h.fe.win_length, h.fe.n_fft);
    if (h.fe.num_mels != h.enc_num_mel_bins)
        WHISPER_FAIL("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.fe.num_mels,
                     h.enc_num_mel_bins);
    if (h.fe.type != "mel") WHISPER_FAIL("whisper: unsupported frontend type \"%s\" (only \"mel\")", h.fe.type.c_str());
    if (h.fe.window != "hann" && h.fe.window != "hann_periodic")
        WHISPER_FAIL("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                     h.fe.window.c_str());
    if (h.fe.normalize != "whisper_logmel")
        WHISPER_FAIL("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                     h.fe.normalize.c_str());
    if (h.fe.mel_norm != "slaney")
        WHISPER_FAIL("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                     h.fe.mel_norm.c_str());
    if (h.fe.pad_mode != "reflect")
        WHISPER_FAIL("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                     h.fe.pad_mode.c_str());
    if (!h.fe.center) return fail("whisper: non-centered STFT is not supported");
    // Every window is padded to n_samples and must give the encoder's frames: one mel frame a hop,
    // then a stride-2 convolution, within the positional table.
    const int64_t frames = h.nb_max_frames(), positions = (frames - 1) / 2 + 1;
    if (int64_t(h.n_samples()) != frames * h.fe.hop_length || positions > h.enc_max_source_positions)
        WHISPER_FAIL("whisper: stt.frontend.n_samples (%d) and nb_max_frames (%d) do not make one window of the "
                     "encoder (hop %d, max_source_positions %d)",
                     h.n_samples(), h.nb_max_frames(), h.fe.hop_length, h.enc_max_source_positions);
    // Written as !(x == 0) so a NaN dither is refused as well as any nonzero value.
    if (!(h.fe.dither == 0.0f))
        WHISPER_FAIL("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                     static_cast<double>(h.fe.dither));
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_whisper_hparams(const gguf_context* ctx, WhisperHParams& h) {
    // A null context returns before h is touched.
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const char* f = k_family;
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    // Each reader lambda runs only while st is still OK, so after the first failure every later
    // call is a no-op and that first status survives to the end.
    auto req = [&](const char* key, int32_t& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_required_u32_kv(ctx, key, f, out);
    };
    auto req_str = [&](const char* key, std::string& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_required_string_kv(ctx, key, f, out);
    };
    auto opt_bool = [&](const char* key, bool def, bool& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_bool_kv(ctx, key, f, def, out);
    };
    auto opt_u32 = [&](const char* key, int32_t& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_u32_kv(ctx, key, out);
    };
    auto opt_arr = [&](const char* key, std::vector<int32_t>& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_i32_array_kv(ctx, key, out);
    };
    auto opt_f32 = [&](const char* key, float def, float& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_f32_kv(ctx, key, def, out);
    };
    auto opt_str = [&](const char* key, const char* def, std::string& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_string_kv(ctx, key, f, def, out);
    };
    req("stt.whisper.encoder.n_layers", h.enc_n_layers);
    req("stt.whisper.encoder.d_model", h.enc_d_model);
    req("stt.whisper.encoder.n_heads", h.enc_n_heads);
    req("stt.whisper.encoder.ffn_dim", h.enc_ffn_dim);
    req("stt.whisper.encoder.num_mel_bins", h.enc_num_mel_bins);
    req("stt.whisper.encoder.max_source_positions", h.enc_max_source_positions);
    req_str("stt.whisper.encoder.activation", h.enc_activation);
    req("stt.whisper.decoder.n_layers", h.dec_n_layers);
    req("stt.whisper.decoder.d_model", h.dec_d_model);
    req("stt.whisper.decoder.n_heads", h.dec_n_heads);
    req("stt.whisper.decoder.ffn_dim", h.dec_ffn_dim);
    req("stt.whisper.decoder.max_target_positions", h.dec_max_target_positions);
    req("stt.whisper.decoder.vocab_size", h.dec_vocab_size);
    req_str("stt.whisper.decoder.activation", h.dec_activation);
    // These defaults are the only values validate_whisper_hparams accepts, so a file may omit both
    // keys.
    opt_bool("stt.whisper.decoder.tie_word_embeddings", true, h.tie_word_embeddings);
    opt_bool("stt.whisper.decoder.scale_embedding", false, h.scale_embedding);
    req("stt.whisper.decoder_start_token_id", h.decoder_start_token_id);
    req("stt.whisper.no_timestamps_token_id", h.no_timestamps_token_id);
    opt_u32("stt.whisper.sot_token_id", h.sot_token_id);
    opt_u32("stt.whisper.transcribe_token_id", h.transcribe_token_id);
    opt_u32("stt.whisper.translate_token_id", h.translate_token_id);
    opt_u32("stt.whisper.prev_sot_token_id", h.prev_sot_token_id);
    opt_arr("stt.whisper.suppress_tokens", h.suppress_tokens);
    opt_arr("stt.whisper.begin_suppress_tokens", h.begin_suppress_tokens);
    // Not wrapped in a lambda, so it is gated by hand the same way.
    if (st == TRANSCRIBE_STATUS_OK) st = read_frontend_shape_keys(ctx, f, h.fe);
    // The defaults match what validation accepts, so a file with none of these keys still passes.
    opt_f32("stt.frontend.dither", 0.0f, h.fe.dither);
    opt_f32("stt.frontend.pre_emphasis", 0.0f, h.fe.pre_emphasis);
    opt_f32("stt.frontend.f_min", 0.0f, h.fe.f_min);
    opt_f32("stt.frontend.f_max", 8000.0f, h.fe.f_max);
    opt_str("stt.frontend.pad_mode", "reflect", h.fe.pad_mode);
    opt_bool("stt.frontend.center", true, h.fe.center);
    opt_str("stt.frontend.mel_norm", "slaney", h.fe.mel_norm);
    // These three have no default here; when absent they keep whatever h held before the call.
    opt_u32("stt.frontend.chunk_length", h.fe.chunk_length);
    opt_u32("stt.frontend.n_samples", h.fe.n_samples);
    opt_u32("stt.frontend.nb_max_frames", h.fe.nb_max_frames);
    opt_bool("stt.capability.lang_detect", false, h.cap_lang_detect);
    opt_bool("stt.capability.translate", false, h.cap_translate);
    opt_bool("stt.capability.timestamps", false, h.cap_timestamps);
    // Validation is skipped after a read failure, because fields may be partly filled.
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // A value read from the file is never negative (read_optional_u32_kv refuses anything above
    // INT32_MAX), so a negative sot id means the key was absent, and it falls back to the decoder
    // start id.
    if (h.sot_token_id < 0) h.sot_token_id = h.decoder_start_token_id;
    return validate_whisper_hparams(h);
}

} // namespace transcribe::whisper
