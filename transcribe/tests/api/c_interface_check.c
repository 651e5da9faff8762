/* Compiled as C: the public header must be plain C, and its record layouts are part of the
 * interface (minimum sizes are counted in these offsets). */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "transcribe.h"

/* Fails compilation, with the type and field name as the message, when a field has moved from its
   fixed byte offset. */
#define LAYOUT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field)

/* In every record the fields start at offset 8, after the struct_size header that the defaults
   check reads. */
_Static_assert(sizeof(transcribe_model_load_params) == 32, "load params size");
LAYOUT(transcribe_model_load_params, backend, 8);
LAYOUT(transcribe_model_load_params, device, 16);
LAYOUT(transcribe_model_load_params, no_mmap, 24);

_Static_assert(sizeof(transcribe_session_params) == 24, "session params size");
LAYOUT(transcribe_session_params, n_threads, 8);
LAYOUT(transcribe_session_params, kv_type, 12);
LAYOUT(transcribe_session_params, n_ctx, 16);

_Static_assert(sizeof(transcribe_run_params) == 104, "run params size");
LAYOUT(transcribe_run_params, task, 8);
LAYOUT(transcribe_run_params, timestamps, 12);
LAYOUT(transcribe_run_params, pnc, 16);
LAYOUT(transcribe_run_params, itn, 20);
LAYOUT(transcribe_run_params, diarize, 24);
LAYOUT(transcribe_run_params, language, 32);
LAYOUT(transcribe_run_params, target_language, 40);
LAYOUT(transcribe_run_params, keep_special_tokens, 48);
LAYOUT(transcribe_run_params, ext, 56);
LAYOUT(transcribe_run_params, speculative_tokens, 64);
LAYOUT(transcribe_run_params, vocabulary, 72);
LAYOUT(transcribe_run_params, n_vocabulary, 80);
LAYOUT(transcribe_run_params, prompt, 88);
LAYOUT(transcribe_run_params, prefix, 96);

/* The four flags from offset 28 to 31 are single bytes, laid out one byte apart. */
_Static_assert(sizeof(transcribe_capabilities) == 56, "capabilities size");
LAYOUT(transcribe_capabilities, sample_rate, 8);
LAYOUT(transcribe_capabilities, n_languages, 12);
LAYOUT(transcribe_capabilities, languages, 16);
LAYOUT(transcribe_capabilities, timestamps, 24);
LAYOUT(transcribe_capabilities, lang_detect, 28);
LAYOUT(transcribe_capabilities, translate, 29);
LAYOUT(transcribe_capabilities, streaming, 30);
LAYOUT(transcribe_capabilities, realtime, 31);
LAYOUT(transcribe_capabilities, max_audio_ms, 32);
LAYOUT(transcribe_capabilities, n_translate_targets, 40);
LAYOUT(transcribe_capabilities, translate_targets, 48);

_Static_assert(sizeof(transcribe_vad_session_params) == 16, "vad params size");
LAYOUT(transcribe_vad_session_params, n_threads, 8);
_Static_assert(sizeof(transcribe_vad_result) == 32, "vad result size");
LAYOUT(transcribe_vad_result, n_probs, 8);
LAYOUT(transcribe_vad_result, first_frame, 16);
LAYOUT(transcribe_vad_result, n_entries, 24);

_Static_assert(sizeof(transcribe_ext_header) == 16, "ext header size");
LAYOUT(transcribe_ext_header, kind, 8);
_Static_assert(sizeof(transcribe_whisper_run_ext) == 80, "whisper run ext size");
LAYOUT(transcribe_whisper_run_ext, initial_prompt, 16);
LAYOUT(transcribe_whisper_run_ext, prompt_tokens, 24);
LAYOUT(transcribe_whisper_run_ext, n_prompt_tokens, 32);
LAYOUT(transcribe_whisper_run_ext, prompt_condition, 40);
LAYOUT(transcribe_whisper_run_ext, condition_on_prev_tokens, 44);
LAYOUT(transcribe_whisper_run_ext, max_prompt_tokens, 48);
LAYOUT(transcribe_whisper_run_ext, no_speech_threshold, 68);
LAYOUT(transcribe_whisper_run_ext, seed, 72);
LAYOUT(transcribe_whisper_run_ext, max_initial_timestamp, 76);
_Static_assert(sizeof(transcribe_whisper_chunk_trace) == 48, "chunk trace size");
LAYOUT(transcribe_whisper_chunk_trace, silence, 40);
LAYOUT(transcribe_whisper_chunk_trace, fallback_index, 44);

/* Pins the extension kind constant to its exact value, since records carry it in their kind field. */
_Static_assert(TRANSCRIBE_EXT_KIND_WHISPER_RUN == 0x4E524857u, "WHRN in memory order");
/* Feature constants are bit positions, not masks: the transcript-prefix feature is bit 10, that
   is, mask 1 << 10. */
_Static_assert(TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX == 10, "feature bits are bit numbers");

/* Expects msg and msg_size in the enclosing function. On the first failed condition it writes the
   file, line and condition text there and returns 1. */
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            snprintf(msg, msg_size, "%s:%d: %s", __FILE__, __LINE__, #cond);   \
            return 1;                                                          \
        }                                                                      \
    } while (0)

/* Checks the bytes in [from, to); an empty range counts as all zero. */
static int all_zero(const void* p, size_t from, size_t to) {
    const unsigned char* b = (const unsigned char*)p;
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0) return 0;
    return 1;
}

/* Returns 0, or 1 with the failed check in `msg`. */
int c_interface_defaults_check(char* msg, size_t msg_size) {
    transcribe_model_load_params lp;
    transcribe_session_params sp;
    transcribe_run_params rp;
    transcribe_capabilities caps;
    transcribe_vad_session_params vp;
    transcribe_vad_result vr;
    /* The 0xAB fill makes any byte an init function skips show up as nonzero in the checks below. */
    memset(&lp, 0xAB, sizeof lp);
    memset(&sp, 0xAB, sizeof sp);
    memset(&rp, 0xAB, sizeof rp);
    memset(&caps, 0xAB, sizeof caps);
    memset(&vp, 0xAB, sizeof vp);
    memset(&vr, 0xAB, sizeof vr);
    transcribe_model_load_params_init(&lp);
    transcribe_session_params_init(&sp);
    transcribe_run_params_init(&rp);
    transcribe_capabilities_init(&caps);
    transcribe_vad_session_params_init(&vp);
    transcribe_vad_result_init(&vr);
    /* Besides the size, every byte after the header must be zero, so backend, device and no_mmap
       all default to zero. */
    CHECK(lp.struct_size == 32 && all_zero(&lp, 8, 32));
    CHECK(sp.struct_size == 24 && all_zero(&sp, 8, 24));
    /* Run params are the exception: timestamps (bytes 12 to 15) default to AUTO and
       speculative_tokens (64 to 67) to -1. The zero checks on the next line therefore skip exactly
       those two four-byte ranges. */
    CHECK(rp.struct_size == 104 && rp.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO && rp.speculative_tokens == -1);
    /* Together these ranges cover every other byte from 8 to 104, including task at 8 and ext at
       56. */
    CHECK(all_zero(&rp, 8, 12) && all_zero(&rp, 16, 64) && all_zero(&rp, 68, 104));
    CHECK(caps.struct_size == 56 && all_zero(&caps, 8, 56));
    CHECK(vp.struct_size == 16 && all_zero(&vp, 8, 16));
    CHECK(vr.struct_size == 32 && all_zero(&vr, 8, 32));

    /* NULL records are ignored. */
    transcribe_model_load_params_init(NULL);
    transcribe_session_params_init(NULL);
    transcribe_run_params_init(NULL);
    transcribe_capabilities_init(NULL);
    transcribe_vad_session_params_init(NULL);
    transcribe_vad_result_init(NULL);

    static const char* const texts[] = {
        "ok", "invalid argument", "not implemented", "file not found", "gguf load error",
        "unsupported architecture", "unsupported variant", "out of memory", "backend error",
        "sample rate mismatch", "unsupported language", "unsupported task", "unsupported timestamp granularity",
        "aborted by callback", "caller-owned struct missing or has bad struct_size",
        "model does not support runtime PNC control (reserved; not currently returned)",
        "model does not support runtime ITN control (reserved; not currently returned)",
        "input audio too long for model context",
        "output truncated: decode hit the context/generation cap before end-of-stream",
        "output repetition: decode stopped when the output began repeating itself",
        "model does not serve the requested role", "input audio too short"};
    /* Statuses 0 through 21 must map in order to these 22 texts, so any change to a status
       string's wording or numbering fails here. */
    for (unsigned i = 0; i < 22; ++i) CHECK(strcmp(transcribe_status_string(i), texts[i]) == 0);
    /* One past the last status and the largest unsigned value must both fall back to "unknown
       status". */
    CHECK(strcmp(transcribe_status_string(22), "unknown status") == 0);
    CHECK(strcmp(transcribe_status_string(0xFFFFFFFFu), "unknown status") == 0);
    return 0;
}
