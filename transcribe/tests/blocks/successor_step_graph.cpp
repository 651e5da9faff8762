/*
 * Builds a fake decoder step in which every batch slot's output token is next[input token]. The
 * constructor makes a one-hot vocab × vocab table and zeroed input tensors, and has the harness
 * upload them. It then builds a graph that looks up each slot's row and takes its arg-max, and
 * allocates that graph once on a scheduler. Only io.tokens feeds the graph; positions, kv_rows and
 * mask exist so the io record is complete. The destructor frees the scheduler before the context
 * that holds the graph's tensor metadata.
 */
#include "successor_step_graph.h"

#include <stdexcept>

namespace transcribe::blocks_test {

SuccessorStepGraph::SuccessorStepGraph(Harness& h, const std::vector<int>& next, int n_batch, int max_n_kv) {
    const int vocab = static_cast<int>(next.size());
    std::vector<float> table(static_cast<size_t>(vocab) * static_cast<size_t>(vocab), 0.0f);
    for (int t = 0; t < vocab; ++t)
        table[static_cast<size_t>(t * vocab + next[static_cast<size_t>(t)])] = 1.0f;
    ggml_tensor* logits_table = h.tensor("", {vocab, vocab}, table);
    io.tokens = h.zeros({n_batch}, GGML_TYPE_I32);
    io.positions = h.zeros({n_batch}, GGML_TYPE_I32);
    io.kv_rows = h.zeros({n_batch}, GGML_TYPE_I64);
    io.mask = h.zeros({max_n_kv, n_batch}, GGML_TYPE_F16);
    h.upload();
    // The context is no_alloc: it stores metadata for up to 64 tensors plus one graph, and the
    // scheduler below allocates their data.
    ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(ip);
    io.graph = ggml_new_graph(ctx_);
    io.out_tokens = ggml_argmax(ctx_, ggml_get_rows(ctx_, logits_table, io.tokens));
    ggml_set_output(io.out_tokens);
    ggml_build_forward_expand(io.graph, io.out_tokens);
    ggml_backend_t b = h.backend();
    sched = ggml_backend_sched_new(&b, nullptr, 1, 1024, false, false);
    if (!ggml_backend_sched_alloc_graph(sched, io.graph)) throw std::runtime_error("step graph allocation failed");
}

SuccessorStepGraph::~SuccessorStepGraph() {
    ggml_backend_sched_free(sched);
    ggml_free(ctx_);
}

} // namespace transcribe::blocks_test
