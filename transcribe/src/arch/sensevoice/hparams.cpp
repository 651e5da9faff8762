// The keys of a sensevoice file and the checks that make them safe to build graphs from.
#include <string>

#include "arch/sensevoice/sensevoice_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::sensevoice {
namespace {

// Every key-reading failure becomes this one status, whatever the reader returned.
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Returns true (refuse) and logs `fmt` with the actual value whenever the value differs from
// `want`.
bool refuse_string(const std::string& value, const char* want, const char* fmt) {
    if (value == want) return false;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, value.c_str());
    return true;
}

} // namespace

transcribe_status read_sensevoice_hparams(const gguf_context* ctx, SenseVoiceHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Encoder keys come first, then the special rows in table order, then the front-end keys.
    // After the first failure each later read is skipped.
    transcribe_status st = sanm_family::read_sanm_encoder_keys(ctx, "stt.sensevoice.encoder.", k_family, hp.encoder);
    struct Special {
        const char* key;
        int32_t* out;
    };
    const Special specials[] = {
        {"stt.sensevoice.special.lang_auto", &hp.lang_auto},
        {"stt.sensevoice.special.lang_zh", &hp.lang_zh},
        {"stt.sensevoice.special.lang_en", &hp.lang_en},
        {"stt.sensevoice.special.lang_yue", &hp.lang_yue},
        {"stt.sensevoice.special.lang_ja", &hp.lang_ja},
        {"stt.sensevoice.special.lang_ko", &hp.lang_ko},
        {"stt.sensevoice.special.lang_nospeech", &hp.lang_nospeech},
        {"stt.sensevoice.special.withitn", &hp.withitn},
        {"stt.sensevoice.special.woitn", &hp.woitn},
    };
    for (const Special& s : specials)
        if (st == TRANSCRIBE_STATUS_OK) st = read_required_u32_kv(ctx, s.key, k_family, *s.out);
    if (st == TRANSCRIBE_STATUS_OK) st = sanm_family::read_kaldi_lfr_keys(ctx, k_family, hp.frontend);
    if (st != TRANSCRIBE_STATUS_OK) return k_bad;

    // The geometry check's own status is returned unchanged, unlike the key-reading failures.
    st = sanm_family::check_sanm_geometry(hp.encoder, hp.frontend, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The query rows index the 16-row prefix embedding inside the graph.
    for (const Special& s : specials) {
        // Only the upper bound is checked; a row equal to k_prefix_rows or above is refused.
        if (*s.out >= k_prefix_rows) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sensevoice: %s=%d is outside the %d-row prefix embedding", s.key,
                    *s.out, k_prefix_rows);
            return k_bad;
        }
    }
    const auto& fe = hp.frontend;
    // The checks short-circuit, so only the first mismatch is logged.
    if (refuse_string(hp.encoder.attention_type, "sanm",
                      "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)") ||
        refuse_string(fe.type, "kaldi_fbank_lfr",
                      "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)") ||
        refuse_string(fe.window, "hamming",
                      "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)") ||
        refuse_string(fe.normalize, "per_feature",
                      "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)") ||
        refuse_string(fe.fbank_style, "kaldi_htk",
                      "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)"))
        return k_bad;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::sensevoice
