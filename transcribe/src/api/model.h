#pragma once
// Base classes of every family's model and sessions, and the result a run leaves behind.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"
#include "runtime/session_pool.h"
#include "runtime/threads.h"

namespace transcribe {
struct Arch;
class Tokenizer;

// Who spoke when; speaker is 1-based, confidence NaN when none is computed.
struct SpeakerSegmentEntry {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float confidence = 0.0f;
};

// Sizes some decoder families record at load; nothing in the core reads them.
struct DecoderProfile {
    bool has_decoder = false;
    bool has_cross_kv = false;
    int32_t max_positions = 0;
    int32_t prompt_tokens = 0;
    int32_t min_token_budget = 0;
    double ms_per_frame = 0.0;
    int64_t kv_values_per_token = 0;
};
} // namespace transcribe

struct transcribe_model {
    transcribe_model() = default;
    transcribe_model(const transcribe_model&) = delete;
    transcribe_model& operator=(const transcribe_model&) = delete;
    virtual ~transcribe_model() = default;
    virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }

    void set_languages(std::vector<std::string> list);
    void set_translate_target_languages(std::vector<std::string> list);
    void set_translation_pairs(std::vector<std::string> list);
    bool allows_translation_pair(const char* source, const char* target) const;
    bool has_feature(unsigned bit) const { return bit < 64 && ((features >> bit) & 1u) != 0; }

    const transcribe::Arch* arch = nullptr;
    uint32_t roles = 0;
    std::string variant;
    std::map<std::string, std::string> string_kvs;
    std::string backend_name;
    ggml_backend_t backend = nullptr; // not owned
    transcribe_capabilities caps{};
    uint64_t features = 0;
    transcribe::DecoderProfile decoder_profile;
    int64_t t_load_us = 0;
    std::vector<std::string> languages;
    std::vector<const char*> language_ptrs;
    std::vector<std::string> translate_targets;
    std::vector<const char*> translate_target_ptrs;
    std::vector<std::string> translation_pairs;
};

namespace transcribe {

class SessionCore {
public:
    SessionCore() = default;
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;
    virtual ~SessionCore();
    // A family forgets graphs and buffers that lived in the scratch context.
    virtual void on_scratch_released() {}

    // Frees the scheduler and the scratch context, then tells the family.
    void release_scratch();
    // Whether the abort callback asks to stop; sets `aborted` when it does.
    bool abort_requested();

    transcribe_model* model = nullptr;
    int32_t n_threads = 0;
    int64_t t_frontend_us = 0;
    int64_t t_encoder_us = 0;
    int64_t t_decoder_us = 0;
    bool (*abort_callback)(void* user_data) = nullptr;
    void* abort_user_data = nullptr;
    bool aborted = false;
    ggml_backend_sched_t sched = nullptr;
    ggml_context* compute_ctx = nullptr;
    // The session's own back-end objects on its model's devices (owned; made by the first
    // scheduler, see ensure_session_sched): sessions of one model may compute at the same time.
    std::vector<ggml_backend_t> backends;
    // The thread count of the family's per-token decode steps (see compute_session_step).
    StepThreads decode_threads;
    // The session's CPU threads, started when it first computes on several and kept until it
    // ends; each entry point that computes makes it the calling thread's (pool_in_use).
    SessionPool pool;
    // For the length of an entry point's call.
    SessionPool::Use pool_in_use() noexcept { return SessionPool::Use(pool, n_threads); }
};

} // namespace transcribe

struct transcribe_session : transcribe::SessionCore {
    struct TokenEntry {
        int32_t id = 0;
        std::string text;
        float confidence = 0.0f;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t word = -1;
    };
    struct WordEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        int32_t speaker = 0;
        int32_t reserved = 0;
    };
    struct ResultSet {
        std::vector<TokenEntry> tokens;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
        std::string text;
        std::string raw_text;
        std::string detected_language;
        int32_t result_timestamps = 0;
        bool has_result = false;
        transcribe_status status = TRANSCRIBE_STATUS_OK;
        int64_t t_frontend_us = 0;
        int64_t t_encoder_us = 0;
        int64_t t_decoder_us = 0;
    };
    // One piece of a streaming hypothesis kept between stream calls.
    struct StreamPiece {
        int32_t id = 0;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
    };

    void clear_result();
    ResultSet capture_result(transcribe_status status) const;

    bool owns_model = false;
    int32_t n_ctx = 0;
    int32_t kv_type = 0;
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
    std::string text;
    std::string raw_text;
    std::vector<ResultSet> result_sets;
    std::string detected_language;
    int32_t result_timestamps = 0;
    bool has_result = false;
    bool truncated = false;
    bool repetition_stopped = false;
    int32_t streaming = 0;
    int32_t revision = 0;
    int32_t stable_segments = 0;
    int32_t stable_words = 0;
    int32_t stable_tokens = 0;
    int64_t received_us = 0;
    int64_t committed_us = 0;
    int32_t stable_history = 0;
    // Stream text state of the families' streaming hooks.
    std::string stream_committed_text;
    std::string stream_committed_raw;
    std::vector<std::string> stream_committed_words;
    std::vector<StreamPiece> stream_committed_pieces;
    std::string stream_prefix_text;
    std::string stream_partial_text;
    std::string stream_partial_raw;
    uint64_t stream_updates = 0;
    std::deque<std::string> stream_events;
};

// Sessions of the other roles derive from SessionCore directly.
struct transcribe_langid_session : transcribe::SessionCore {
    std::vector<float> scores;
};

struct transcribe_diarize_session : transcribe::SessionCore {
    std::vector<float> buffer;
};
