#pragma once
// Random weights for every field of one conformer block, named as the reference reads them.
#include <cstdint>

#include "blocks/conformer.h"
#include "graph_harness.h"

namespace transcribe::blocks_test {

conformer::BlockView random_conformer_view(Harness& h, ggml_type wt, uint64_t seed, int d_model, int n_head,
                                           int kernel, int d_ff);

} // namespace transcribe::blocks_test
