#pragma once
// The batched prefill both audio-language families run: every prompt padded to the longest,
// audio vectors injected at their placeholders, one argmax per prompt.
#include <cstdint>
#include <vector>

#include "api/model.h"
#include "blocks/causal_lm_decoder.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

struct BatchPrompt {
    bool ok = false;
    std::vector<int32_t> tokens;
    std::vector<int> audio_positions; // prompt index of each audio vector
    std::vector<float> audio;         // one row of n_embd per audio vector
    int32_t first = 0;                // the first answer token, filled by the prefill
};

// Uploads the inputs of `g` (built for T tokens and prompts.size() sequences), computes, and
// stores each ok prompt's first answer token. A back-end failure gives 8.
transcribe_status prefill_batched(SessionCore& s, const causal_lm::PrefillBatchedGraph& g, int T, int n_embd,
                                  std::vector<BatchPrompt>& prompts);

} // namespace transcribe::audio_lm
