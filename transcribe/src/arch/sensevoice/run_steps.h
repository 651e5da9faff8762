#pragma once
// Steps the single and the batched run share.
#include <cstdint>

#include "arch/sensevoice/sensevoice_model.h"

namespace transcribe::sensevoice {

inline constexpr size_t k_compute_ctx_bytes = size_t(8) * 1024 * 1024;
inline constexpr int k_graph_nodes = 8192;
// The masked path holds every head's score matrix at once; beyond this the input is refused
// with out-of-memory instead of failing somewhere inside the back-end.
inline constexpr double k_attention_byte_limit = 2.0 * 1024 * 1024 * 1024;

// A session whose model has back-ends and a front-end.
bool usable(const transcribe_session* session);
// The over-length warning; index < 0 for a single run.
void warn_long_audio(int64_t n_samples, int32_t sample_rate, int index);
transcribe_status check_attention_size(const SenseVoiceHParams& hp, int64_t rows, int64_t batch, const char* label);
// New compute context, graph, scheduler (made once per session) and allocation.
transcribe_status prepare_graph(SenseVoiceSession& s, const SenseVoiceModel& m, int n_frames, int n_batch, bool masks,
                                SenseVoiceEncoderGraph& g);
void upload_queries(const SenseVoiceEncoderGraph& g, const QueryRows& q);

} // namespace transcribe::sensevoice
