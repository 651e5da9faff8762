// The family's dispatch table, the run extension's C initialisers and the run checks.
#include <cstring>

#include "arch/whisper/prompts.h"
#include "arch/whisper/whisper_model.h"
#include "debug/log.h"

// These sizes are fixed in the interface; 80 is also the size passed to transcribe_ext_check in
// whisper_run_validate and whisper_run_batch.
static_assert(sizeof(transcribe_whisper_run_ext) == 80, "the run extension's layout is part of the interface");
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48, "the chunk trace's layout is part of the interface");

namespace transcribe::whisper {

// Positional initialiser whose order must match Arch's fields; each nullptr is an entry this
// family leaves empty.
const Arch arch = {k_family, &whisper_load, &whisper_init_context, &whisper_run, &whisper_run_batch,
                   nullptr,  nullptr,       nullptr,               nullptr,      nullptr,
                   &whisper_accepts_ext_kind, &whisper_run_validate, nullptr, nullptr, nullptr};

// Whisper takes exactly one extension: the whisper run kind in the run slot, and it rejects every
// other slot and kind.
bool whisper_accepts_ext_kind(const transcribe_model*, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == TRANSCRIBE_EXT_KIND_WHISPER_RUN;
}

// Checks run in order: extension header, its numbers, its prompt text, the transcript prefix, then
// the prompt conflict, and the first failure is returned. With no params only the null extension
// is checked.
transcribe_status whisper_run_validate(const transcribe_session* session, const transcribe_run_params* params) {
    if (params == nullptr) return transcribe_ext_check(nullptr, TRANSCRIBE_EXT_KIND_WHISPER_RUN, 80);
    transcribe_status st = transcribe_ext_check(params->ext, TRANSCRIBE_EXT_KIND_WHISPER_RUN, 80);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const transcribe_whisper_run_ext ext = read_run_ext(params);
    st = check_ext_numbers(ext);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = check_initial_prompt_text(ext);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Without a session or whisper model the prefix is checked only against segment timestamps and
    // its token length goes unchecked.
    const auto* model = session ? dynamic_cast<const WhisperModel*>(session->model) : nullptr;
    if (params->prefix != nullptr && params->prefix[0] != '\0') {
        if (params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        if (model != nullptr) {
            std::vector<int32_t> x;
            st = whisper_prefix_ids(*model, params->prefix, x);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            // The prefix must take less than half the decoder's positions: with 448 positions half
            // is 224, so at most 223 tokens pass, which is the limit the message reports.
            const int32_t half = model->hparams.dec_max_target_positions / 2;
            if (int64_t(x.size()) >= half) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d",
                        x.size(), half - 1);
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
        }
    }
    // The generic prompt and the extension's prompt are two sources for the same conditioning, so
    // only one may be given.
    if (has_generic_prompt(params) && has_ext_prompt(ext)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                "initial_prompt/prompt_tokens");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::whisper

// Zeroes the struct, then writes struct_size and kind so that transcribe_ext_check recognises it,
// and finally the defaults; a null pointer is ignored.
extern "C" void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
    if (ext == nullptr) return;
    std::memset(ext, 0, sizeof *ext);
    ext->struct_size = sizeof *ext;
    ext->kind = TRANSCRIBE_EXT_KIND_WHISPER_RUN;
    ext->prompt_condition = TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT;
    ext->max_prompt_tokens = 223;
    ext->temperature = 0.0f;
    ext->temperature_increment = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = 0;
    ext->max_initial_timestamp = 1.0f;
}

// Only struct_size is set; every other field starts at zero.
extern "C" void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
    if (trace == nullptr) return;
    std::memset(trace, 0, sizeof *trace);
    trace->struct_size = sizeof *trace;
}
