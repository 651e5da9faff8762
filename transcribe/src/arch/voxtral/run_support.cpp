/*
 * Manages the session's compute context and scheduler, and provides the sizing, selection and
 * output helpers used by run.cpp. For each graph, fresh_compute_ctx replaces the metadata-only
 * context, alloc_graph resets the scheduler and allocates the graph, and compute_graph runs it
 * with the session's thread count. context_limit, token_budget and mask_width bound how many
 * tokens a run holds and generates, while argmax, decode_output and utterance_segment turn decoder
 * output into the session result.
 */
#include "arch/voxtral/run_support.h"

#include <cctype>

#include "backend/scheduler.h"
#include "backend/host_memory.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::voxtral {

namespace {
// The node count passed to ensure_session_sched when the scheduler is created.
constexpr int k_sched_nodes = 16384;
}

// Frees any previous context first. no_alloc is true, so the context holds only tensor metadata
// and the scheduler allocates the data.
bool fresh_compute_ctx(VoxtralSession& s, size_t bytes) {
    if (s.compute_ctx) free_ggml_context(s.compute_ctx);
    s.compute_ctx = checked_ggml_init(ggml_init_params{bytes, nullptr, true});
    return s.compute_ctx != nullptr;
}

bool ensure_sched(VoxtralSession& s, const VoxtralModel& m) {
    return ensure_session_sched(s, m.backend_plan.backends, k_sched_nodes, nullptr) == TRANSCRIBE_STATUS_OK;
}

// The reset drops the previous graph's allocation before this graph is placed.
bool alloc_graph(VoxtralSession& s, ggml_cgraph* graph, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, k_family, site, -1);
}

bool compute_graph(VoxtralSession& s, ggml_cgraph* graph) {
    configure_sched_n_threads(s.sched, s.n_threads);
    return compute_sched_graph(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Transposes a slice from the bin-major mel (index b * n_frames + f) to frame-major output (index
// f * bins + b). With bins 2, frame f's bins land at out[2f] and out[2f+1].
void chunk_frames(const std::vector<float>& mel, int bins, int n_frames, int64_t first, int count, float* out) {
    for (int f = 0; f < count; ++f)
        for (int b = 0; b < bins; ++b)
            out[size_t(f) * size_t(bins) + size_t(b)] = mel[size_t(b) * size_t(n_frames) + size_t(first + f)];
}

// The session's n_ctx is used only when it is positive and below the decoder's maximum positions;
// otherwise the maximum is used.
int32_t context_limit(const VoxtralSession& s, const VoxtralHParams& hp) {
    return s.n_ctx > 0 && s.n_ctx < hp.dec_max_positions ? s.n_ctx : hp.dec_max_positions;
}

// Allows at least the generation reserve, or n_audio when that is larger, but never more than the
// room left and never below 0. For example, n_audio 380 with a smaller reserve, limit 1000 and
// prompt 400 gives min(380, 600) = 380.
int32_t token_budget(int32_t n_audio, int32_t n_prompt, int32_t limit) {
    const int64_t room = int64_t(limit) - n_prompt;
    return int32_t(std::max<int64_t>(0, std::min<int64_t>(std::max(k_generation_reserve, n_audio), room)));
}

// Doubles from 1024 until need is reached or cap is hit, then clamps to cap. need 3000 with cap
// 8192 gives 4096, and with cap 3000 gives 3000.
int32_t mask_width(int64_t need, int32_t cap) {
    int64_t w = 1024;
    while (w < need && w < cap) w *= 2;
    return int32_t(std::min<int64_t>(w, cap));
}

int32_t argmax(const std::vector<float>& v) {
    // Returns 0 for fewer than two values. On ties the earliest index wins.
    if (v.size() < 2) return 0;
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return int32_t(best);
}

void decode_output(const VoxtralModel& m, std::vector<int32_t> tokens, std::string& raw, std::string& text) {
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    raw = m.vocab.decode(tokens.data(), int(tokens.size()));
    // White space as the C locale classifies it.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = raw.size();
    while (b < e && space(raw[b])) ++b;
    while (e > b && space(raw[e - 1])) --e;
    text = raw.substr(b, e - b);
}

transcribe_session::SegmentEntry utterance_segment(const std::string& text, int64_t count, int32_t sample_rate) {
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // Converts the sample count to milliseconds, so 24000 samples at 16000 Hz give 1500. A
    // non-positive rate gives 0.
    seg.t1_ms = sample_rate > 0 ? count * 1000 / sample_rate : 0;
    return seg;
}

transcribe_status fail(transcribe_status st, const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return st;
}

void log_too_long(const char* who, int index, int32_t n_audio, int32_t n_prompt, int32_t limit) {
    // The message splits the prompt into audio and text tokens and shows the total needed with the
    // generation reserve; a negative index means no utterance number is printed.
    const int32_t text = n_prompt - n_audio, need = n_prompt + k_generation_reserve;
    if (index < 0)
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "%s: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token context (need %d "
                "incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                "into segments.",
                who, n_audio, text, limit, need);
    else
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "%s: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token context "
                "(need %d incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
                "split it into segments.",
                who, index, n_audio, text, limit, need);
}

} // namespace transcribe::voxtral
