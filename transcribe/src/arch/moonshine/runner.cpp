/*
 * Holds the small steps every moonshine run repeats: logging a failure and returning its status,
 * allocating and computing graphs on the session scheduler, and turning decoder output into tokens
 * and text. Allocation always resets the scheduler first, so a caller must allocate a graph before
 * setting its inputs and computing it, and must read any earlier graph's outputs before the next
 * allocation.
 */
#include "arch/moonshine/runner.h"

#include <string>

#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "text/tokenizer.h"
#include "runtime/graph_session.h"

namespace transcribe::moonshine {

transcribe_status ensure_sched(SessionCore& session, const BackendPlan& plan, const char* fail_msg) {
    return ensure_session_sched(session, plan.backends, 16384, fail_msg);
}

transcribe_status out_of_memory(const char* msg) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", msg);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

transcribe_status backend_failed(const char* msg) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", msg);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
}

bool alloc_graph(SessionCore& session, ggml_cgraph* graph, const char* tag) {
    // The reset drops the previous graph's allocation, so tensors of a graph allocated earlier
    // must not be read after this call.
    ggml_backend_sched_reset(session.sched);
    return alloc_sched_graph(session.sched, graph, tag, __LINE__, -1);
}

bool compute_graph(SessionCore& session, ggml_cgraph* graph) {
    // The thread count is applied before every compute, not only once per session.
    configure_sched_n_threads(session.sched, session.n_threads);
    return compute_sched_graph(session.sched, graph) == GGML_STATUS_SUCCESS;
}

int host_argmax(const float* values, int n) {
    int best = 0;
    // The strict comparison keeps the first maximum on ties; n <= 1 returns 0.
    for (int i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return best;
}

int pow2_window(int cap) {
    // Doubles from 64 until it reaches cap: cap 448 gives 512, cap 64 or less gives 64, and growth
    // stops at 2^30.
    int w = 64;
    while (w < cap && w < (1 << 30)) w *= 2;
    return w;
}

void dump_as(const ggml_tensor* t, const char* stage) { debug::dump_tensor(t ? ggml_get_name(t) : "", t, stage); }

void dump_first_decoder_step(const DecoderGraph& g, bool (*pick)(int layer, int n_layers)) {
    dump_as(g.token_emb, "decoder.embedding");
    dump_as(g.embed_sum, "decoder.embed_sum");
    const int n = int(g.block_outs.size());
    for (int l = 0; l < n; ++l) {
        if (pick && !pick(l, n)) continue;
        dump_as(g.block_outs[size_t(l)], ("decoder.block" + std::to_string(l) + ".out").c_str());
    }
    dump_as(g.out_before_head, "decoder.output_before_head");
    dump_as(g.logits_raw, "decoder.logits_raw");
    dump_as(g.logits, "decoder.logits");
}

void text_of_tokens(const Tokenizer& tok, const std::vector<int>& ids, std::string& raw, std::string& text) {
    raw = tok.decode(ids.data(), int(ids.size()));
    // Only one leading space is removed; raw keeps the decoder's text unchanged.
    text = (!raw.empty() && raw[0] == ' ') ? raw.substr(1) : raw;
}

} // namespace transcribe::moonshine
