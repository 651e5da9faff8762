#pragma once
// Packs each decoder block's gate and up projections into one [n_embd, 2*n_ff] weight so
// the feed-forward runs one product. Where the two already lie back to back in the weight
// buffer the packed tensor aliases them; otherwise they are copied once.
#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::causal_lm {

struct GateUpEntry {
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor** out = nullptr; // receives the packed tensor
};

struct PackedGateUpHandles {
    ggml_context* ctx = nullptr;         // headers of the packed tensors
    ggml_backend_buffer_t buf = nullptr; // the copied ones; null when every block was aliased

    void free();
};

transcribe_status pack_gate_up(ggml_backend_t backend, int n_embd, int n_ff, const std::vector<GateUpEntry>& entries,
                               PackedGateUpHandles& handles, const char* name);

} // namespace transcribe::causal_lm
