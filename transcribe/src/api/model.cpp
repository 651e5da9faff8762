/*
 * Keeps the model's language lists and the C-visible pointer arrays in its capabilities in step,
 * and matches translation pairs. It also gives sessions their teardown, scratch release, abort
 * polling, and the clearing and snapshotting of a result. The capability pointers point into the
 * model's own strings, so each setter rebuilds its pointer array right after storing the new list.
 */
#include "api/model.h"

#include <cstring>

#include "backend/backend.h"
#include "backend/backend_teardown.h"

namespace {

// The c_str pointers stay valid only while `list` is unchanged; an empty list publishes a null
// array with a count of 0.
void rebuild_ptrs(const std::vector<std::string>& list, std::vector<const char*>& ptrs, int32_t& n,
                  const char* const*& field) {
    ptrs.clear();
    ptrs.reserve(list.size());
    for (const std::string& s : list) ptrs.push_back(s.c_str());
    n = static_cast<int32_t>(ptrs.size());
    field = ptrs.empty() ? nullptr : ptrs.data();
}

} // namespace

void transcribe_model::set_languages(std::vector<std::string> list) {
    languages = std::move(list);
    rebuild_ptrs(languages, language_ptrs, caps.n_languages, caps.languages);
}

void transcribe_model::set_translate_target_languages(std::vector<std::string> list) {
    translate_targets = std::move(list);
    rebuild_ptrs(translate_targets, translate_target_ptrs, caps.n_translate_targets, caps.translate_targets);
}

void transcribe_model::set_translation_pairs(std::vector<std::string> list) { translation_pairs = std::move(list); }

// An empty pair list allows every pair; otherwise only an exact match of "source>target" counts,
// e.g. source "en" and target "de" must appear as "en>de".
bool transcribe_model::allows_translation_pair(const char* source, const char* target) const {
    if (translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    const std::string pair = std::string(source) + ">" + target;
    for (const std::string& p : translation_pairs)
        if (p == pair) return true;
    return false;
}

namespace transcribe {

// The scheduler and scratch context go first, then the session's own back ends.
SessionCore::~SessionCore() {
    release_compute_scratch(sched, compute_ctx);
    release_backends(backends);
}

void SessionCore::release_scratch() {
    release_compute_scratch(sched, compute_ctx);
    on_scratch_released();
}

// This only sets `aborted` and never clears it; transcribe_run resets it before each run.
bool SessionCore::abort_requested() {
    if (abort_callback == nullptr || !abort_callback(abort_user_data)) return false;
    aborted = true;
    return true;
}

} // namespace transcribe

// Resets the transcript and stream progress but keeps the timings, result_sets, the truncated and
// repetition_stopped flags, `streaming`, and the committed and prefix stream text.
void transcribe_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    text.clear();
    raw_text.clear();
    detected_language.clear();
    result_timestamps = 0;
    has_result = false;
    revision = 0;
    stable_segments = 0;
    stable_words = 0;
    stable_tokens = 0;
    received_us = 0;
    committed_us = 0;
    stable_history = 0;
    stream_partial_text.clear();
    stream_partial_raw.clear();
    stream_updates = 0;
    stream_events.clear();
}

// A deep copy of the current transcript plus the given status and the three timings, as kept in
// result_sets; no stream state is copied.
transcribe_session::ResultSet transcribe_session::capture_result(transcribe_status status) const {
    ResultSet r;
    r.tokens = tokens;
    r.words = words;
    r.segments = segments;
    r.speaker_segments = speaker_segments;
    r.text = text;
    r.raw_text = raw_text;
    r.detected_language = detected_language;
    r.result_timestamps = result_timestamps;
    r.has_result = has_result;
    r.status = status;
    r.t_frontend_us = t_frontend_us;
    r.t_encoder_us = t_encoder_us;
    r.t_decoder_us = t_decoder_us;
    return r;
}
