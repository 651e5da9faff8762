/*
 * Maps a model file's architecture name to a family's table and checks that a loaded model's roles
 * match the hooks its table provides. find_arch looks in the override's tables first, then in the
 * built-in list. The two legacy bin loaders likewise prefer the override's function. The override
 * is one process-wide pointer, set through seam::set_dispatch_override and read by every lookup
 * with no locking. resolve_roles runs once a model's table is known, may fill in the ASR role, and
 * logs the first mismatch it finds.
 */
#include "arch/arch.h"

#include <cstring>

#include "debug/log.h"
#include "api/model.h"

namespace transcribe {
namespace {

struct Entry {
    const char* name;
    const Arch* table;
};

// Compared in this order; the names are the files' general.architecture values.
const Entry k_families[] = {
    {"parakeet", &parakeet::arch},
    {"cohere_asr", &cohere::arch},
    {"canary", &canary::arch},
    {"qwen3_asr", &qwen3_asr::arch},
    {"voxtral", &voxtral::arch},
    {"voxtral_realtime", &voxtral_realtime::arch},
    {"canary_qwen", &canary_qwen::arch},
    {"whisper", &whisper::arch},
    {"moonshine", &moonshine::arch},
    {"moonshine_streaming", &moonshine_streaming::arch},
    {"sensevoice", &sensevoice::arch},
    {"funasr_nano", &funasr_nano::arch},
    {"gigaam", &gigaam::arch},
    {"granite_speech", &granite::arch},
    {"granite_speech_nar", &granite_nar::arch},
    {"medasr", &medasr::arch},
    {"moss", &moss::arch},
    {"sortformer", &sortformer::arch},
    {"granite_speech5_ctc", &granite5_ctc::arch},
    {"ecapa_tdnn", &ecapa_tdnn::arch},
    {"silero_vad", &silero_vad::arch},
};

// Null unless set. Only the caller's pointer is kept, so the record it points to must outlive
// every lookup made while it is set.
const DispatchOverride* g_override = nullptr;

} // namespace

namespace seam {
void set_dispatch_override(const DispatchOverride* override_or_null) { g_override = override_or_null; }
} // namespace seam

LegacyLoadFn whisper_bin_loader() {
    // Each legacy loader falls back to the built-in one when no override is set, or when the
    // override leaves that field null.
    return g_override && g_override->whisper_bin ? g_override->whisper_bin : &whisper::load_from_bin;
}

LegacyLoadFn silero_bin_loader() {
    return g_override && g_override->silero_bin ? g_override->silero_bin : &silero_vad::load_from_bin;
}

const Arch* find_arch(const char* name) {
    if (name == nullptr) return nullptr;
    if (g_override != nullptr) {
        // Override tables are searched before the built-in list, so one that carries a built-in
        // family's name shadows it. Null tables and tables without a name are skipped.
        for (size_t i = 0; i < g_override->n_tables; ++i) {
            const Arch* t = g_override->tables[i];
            if (t && t->name && std::strcmp(t->name, name) == 0) return t;
        }
    }
    // Exact strcmp in list order, first match wins: "voxtral" finds only the voxtral entry, never
    // voxtral_realtime.
    for (const Entry& e : k_families)
        if (std::strcmp(e.name, name) == 0) return e.table;
    return nullptr;
}

transcribe_status resolve_roles(transcribe_model* model) {
    if (model == nullptr || model->arch == nullptr) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    const Arch& a = *model->arch;
    const bool has_hooks = a.init_context != nullptr && a.run != nullptr;
    // A model that declares no roles but has both ASR hooks is taken as ASR. This happens before
    // the checks, so the logged roles show the filled-in value.
    if (model->roles == 0 && has_hooks) model->roles = TRANSCRIBE_ROLE_ASR;
    const uint32_t roles = model->roles;

    const char* reason = nullptr;
    // The checks run in order and only the first failure is reported. Any value above 15 has a bit
    // beyond the lowest four.
    if (roles == 0)
        reason = "serves no role";
    else if (roles > 15)
        reason = "sets an unknown role bit";
    else if ((roles & TRANSCRIBE_ROLE_ASR) && !has_hooks)
        reason = "sets the ASR role without init_context / run hooks";
    else if ((roles & TRANSCRIBE_ROLE_DIARIZE) && a.diarize_ops == nullptr)
        reason = "sets the DIARIZE role without a diarize ops table";
    else if ((roles & TRANSCRIBE_ROLE_LANGID) && a.langid_ops == nullptr)
        reason = "sets the LANGID role without a langid ops table";
    else if ((roles & TRANSCRIBE_ROLE_VAD) && a.vad_ops == nullptr)
        reason = "sets the VAD role without a vad ops table";
    if (reason == nullptr) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: arch '%s' %s (roles 0x%x)",
            a.name ? a.name : "(unknown)", reason, roles);
    // Every mismatch answers NOT_IMPLEMENTED, the same status as a missing model or table.
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
}

} // namespace transcribe
