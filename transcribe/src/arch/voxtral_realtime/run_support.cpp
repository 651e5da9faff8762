/*
 * Helpers the single run, the stream and the batch share. Each graph gets a fresh no-allocation
 * compute context, a scheduler the session creates once, a reset before allocation, and a threaded
 * compute. Masks are F16 rows that start fully closed at -inf, with cells opened to zero for each
 * query row. The remaining helpers pick the greedy token, turn generated ids into trimmed text,
 * and bound the audio a run can take from the decoder's position count.
 */
#include "arch/voxtral_realtime/run_support.h"

#include <cmath>

#include "backend/scheduler.h"
#include "backend/host_memory.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::voxtral_realtime {

namespace {
// Node capacity handed to the scheduler when a session first creates it.
constexpr int k_sched_nodes = 16384;
}

bool fresh_compute_ctx(Session& s, size_t bytes) {
    if (s.compute_ctx) free_ggml_context(s.compute_ctx);
    s.compute_ctx = checked_ggml_init(ggml_init_params{bytes, nullptr, true});
    return s.compute_ctx != nullptr;
}

bool ensure_sched(Session& s, const Model& m) {
    return ensure_session_sched(s, m.plan.backends, k_sched_nodes, nullptr) == TRANSCRIBE_STATUS_OK;
}

bool alloc_graph(Session& s, ggml_cgraph* graph, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, k_family, site, -1);
}

bool compute_graph(Session& s, ggml_cgraph* graph) {
    configure_sched_n_threads(s.sched, s.n_threads);
    return compute_sched_graph(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// n_kv * rows cells; row r occupies cells r * n_kv through r * n_kv + n_kv - 1, the layout
// open_cells writes.
std::vector<ggml_fp16_t> closed_mask(int64_t n_kv, int64_t rows) {
    return std::vector<ggml_fp16_t>(size_t(n_kv * rows), ggml_fp32_to_fp16(-INFINITY));
}

void open_cells(std::vector<ggml_fp16_t>& mask, int64_t n_kv, int64_t row, int64_t from, int64_t to) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // The range [from, to) is clamped to [0, n_kv), so callers may pass a window that starts below
    // zero or runs past the end.
    for (int64_t j = std::max<int64_t>(0, from); j < std::min(to, n_kv); ++j) mask[size_t(row * n_kv + j)] = zero;
}

int32_t argmax(const float* v, size_t n) {
    size_t best = 0;
    // Strict > keeps the earliest index on ties; with n of 0 nothing is read and 0 is returned.
    for (size_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return int32_t(best);
}

std::string detok_generated(const Model& m, const std::vector<int32_t>& ids) {
    std::vector<int32_t> kept;
    for (int32_t id : ids)
        if (!m.tok.is_control(id)) kept.push_back(id);
    std::string raw = m.tok.decode(kept.data(), int(kept.size()));
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = raw.size();
    while (b < e && space(raw[b])) ++b;
    while (e > b && space(raw[e - 1])) --e;
    return raw.substr(b, e - b);
}

int64_t max_audio_ms(const HParams& hp, int64_t left_pad, int64_t delay) {
    // Padded tokens must stay strictly below dec_max_positions, hence the extra 1. E.g. 8192
    // positions, left_pad 32, delay 6: 8192 - 1 - 49 = 8142 audio tokens.
    const int64_t tokens = int64_t(hp.dec_max_positions) - 1 - (left_pad + delay + 11);
    if (tokens < 1 || hp.fe.sample_rate < 1) return 0;
    return tokens * samples_per_token(hp) * 1000 / hp.fe.sample_rate;
}

transcribe_status fail(transcribe_status st, const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return st;
}

} // namespace transcribe::voxtral_realtime
