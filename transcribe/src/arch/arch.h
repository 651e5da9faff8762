#pragma once
// The per-family dispatch table and the operation tables of the non-recognition roles. The
// core reaches a family only through its table `transcribe::<family>::arch`.
#include <cstdint>
#include <vector>

#include "transcribe.h"
#include "arch/slots.h"

struct transcribe_vad_session;
struct transcribe_langid_session;
struct transcribe_diarize_session;

// Caller-owned records of the streaming slots (reached only by the families themselves).
struct transcribe_stream_params {
    uint64_t struct_size;
    const void* ext; // slot TRANSCRIBE_EXT_SLOT_STREAM
};

struct transcribe_stream_update {
    uint64_t struct_size;
    uint8_t changed;
    int32_t revision;
    int64_t received_ms;
    int64_t committed_ms;
    int64_t lag_ms;
};

struct transcribe_diarize_params {
    uint64_t struct_size;
    const void* ext; // slot TRANSCRIBE_EXT_SLOT_DIARIZE
};

namespace transcribe {

class Loader;
struct LangidLabels;

// What a diarization run produces: frame-major probabilities of every speaker.
struct DiarizeProbs {
    std::vector<float> probs;
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double ms_per_frame = 0.0;
};

struct VadOps {
    int (*vad_frame_samples)(const transcribe_model* model);
    transcribe_vad_session* (*vad_new_session)();
    Slot<VadResetEntry> vad_reset;
    Slot<VadScoreEntry> vad_score;
};

struct LangidOps {
    const LangidLabels& (*langid_labels)(const transcribe_model* model);
    transcribe_langid_session* (*langid_new_session)();
    Slot<LangidRunEntry> langid_run;
};

struct DiarizeOps {
    int (*diarize_max_speakers)(const transcribe_model* model);
    transcribe_diarize_session* (*diarize_new_session)();
    transcribe_status (*diarize_run_validate)(const transcribe_diarize_params* params);
    Slot<DiarizeRunEntry> diarize_run;
};

// Fifteen slots in a fixed order; any slot may be null. The slots that compute are entries into
// the session whoever calls them (arch/slots.h).
struct Arch {
    const char* name;
    transcribe_status (*load)(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
    transcribe_status (*init_context)(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out);
    Slot<RunEntry> run;
    Slot<BatchEntry> run_batch;
    transcribe_status (*stream_validate)(const transcribe_session* session, const transcribe_run_params* params,
                                         const transcribe_stream_params* stream);
    Slot<StreamBeginEntry> stream_begin;
    Slot<StreamFeedEntry> stream_feed;
    Slot<StreamFinalizeEntry> stream_finalize;
    Slot<StreamResetEntry> stream_reset;
    bool (*accepts_ext_kind)(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);
    transcribe_status (*run_validate)(const transcribe_session* session, const transcribe_run_params* params);
    const DiarizeOps* diarize_ops;
    const LangidOps* langid_ops;
    const VadOps* vad_ops;
};

// The family tables, in the order find_arch compares their names.
namespace parakeet { extern const Arch arch; }
namespace cohere { extern const Arch arch; }
namespace canary { extern const Arch arch; }
namespace qwen3_asr { extern const Arch arch; }
namespace voxtral { extern const Arch arch; }
namespace voxtral_realtime { extern const Arch arch; }
namespace canary_qwen { extern const Arch arch; }
namespace whisper { extern const Arch arch; }
namespace moonshine { extern const Arch arch; }
namespace moonshine_streaming { extern const Arch arch; }
namespace sensevoice { extern const Arch arch; }
namespace funasr_nano { extern const Arch arch; }
namespace gigaam { extern const Arch arch; }
namespace granite { extern const Arch arch; }
namespace granite_nar { extern const Arch arch; }
namespace medasr { extern const Arch arch; }
namespace moss { extern const Arch arch; }
namespace sortformer { extern const Arch arch; }
namespace granite5_ctc { extern const Arch arch; }
namespace ecapa_tdnn { extern const Arch arch; }
namespace silero_vad { extern const Arch arch; }

// Loaders of legacy .bin files (the "lmgg" container).
using LegacyLoadFn = transcribe_status (*)(const char* path, const transcribe_model_load_params* params,
                                           transcribe_model** out);
namespace whisper {
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);
}
namespace silero_vad {
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);
}

// The table whose name equals `name` exactly, or null.
const Arch* find_arch(const char* name);

// Gives a model without roles but with recognition hooks the ASR role, then checks that
// every declared role has the slots it needs. 0, or 2 with a log line.
transcribe_status resolve_roles(transcribe_model* model);

// Test seam: lets a test binary add its own families and legacy loaders. Tables listed
// here are found before the built-in ones; null loaders keep the built-in ones.
struct DispatchOverride {
    const Arch* const* tables = nullptr;
    size_t n_tables = 0;
    LegacyLoadFn whisper_bin = nullptr;
    LegacyLoadFn silero_bin = nullptr;
};
namespace seam {
void set_dispatch_override(const DispatchOverride* override_or_null);
}
LegacyLoadFn whisper_bin_loader();
LegacyLoadFn silero_bin_loader();

} // namespace transcribe
