#pragma once
// The prompt: prefix tokens, the audio span with its time markers, and the suffix that carries
// the instruction (with hot words when the caller gives vocabulary terms); and the arrays that
// put the audio vectors in place of their placeholders.
#include <cstdint>
#include <vector>

#include "arch/moss/moss_model.h"

namespace transcribe::moss {

void build_audio_span(const MossHParams& hp, int n_audio, std::vector<int>& tokens, std::vector<int>& positions);
void build_prompt_tokens(const MossHParams& hp, int n_audio, std::vector<int>& tokens, std::vector<int>& positions,
                         const std::vector<int>* suffix);
transcribe_status moss_prompt_suffix(const MossModel& m, const transcribe_run_params* params, int budget,
                                     std::vector<int>& suffix, size_t& n_fit);
void build_injection(int H, int T, const std::vector<float>& audio_vectors, const std::vector<int>& positions,
                     std::vector<float>& audio_dense, std::vector<float>& keep_mask);

} // namespace transcribe::moss
