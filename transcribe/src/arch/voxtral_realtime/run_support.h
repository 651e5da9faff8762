#pragma once
// What the run, the stream and the batch share: scratch contexts, the scheduler, masks and
// the transcript text.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

constexpr size_t k_mib = 1024 * 1024;

// Replaces the session's compute context with an empty no-allocation one of `bytes`.
bool fresh_compute_ctx(Session& s, size_t bytes);
// Creates the session's scheduler over the model's back-ends when it has none.
bool ensure_sched(Session& s, const Model& m);
// Scheduler reset, then allocation of the graph.
bool alloc_graph(Session& s, ggml_cgraph* graph, int site);
// Thread count, then the computation; false on a back-end failure.
bool compute_graph(Session& s, ggml_cgraph* graph);

// Samples of one audio token: hop x mel frames per token.
inline int64_t samples_per_token(const HParams& hp) { return int64_t(hp.fe.hop_length) * hp.audio_length_per_tok; }

// Audio tokens a buffer of `count` samples becomes once padded for a run: whole tokens of
// audio, `left_pad` silent tokens in front and delay + 11 behind. Every one of them takes a
// decoder position, so a run checks them against the positions before it computes anything.
inline int64_t padded_tokens(const HParams& hp, int64_t left_pad, int64_t count, int64_t delay) {
    const int64_t spt = samples_per_token(hp);
    return (count + spt - 1) / spt + left_pad + delay + 11;
}
inline bool beyond_positions(const HParams& hp, int64_t tokens) {
    return hp.dec_max_positions >= 1 && tokens >= hp.dec_max_positions;
}
// The longest audio, in milliseconds, whose padded tokens stay below the decoder's positions
// (0 when no audio fits).
int64_t max_audio_ms(const HParams& hp, int64_t left_pad, int64_t delay);

// F16 mask {n_kv, rows}: 0 where open, -inf elsewhere.
std::vector<ggml_fp16_t> closed_mask(int64_t n_kv, int64_t rows);
void open_cells(std::vector<ggml_fp16_t>& mask, int64_t n_kv, int64_t row, int64_t from, int64_t to);

// Index of the largest value (the lowest index among equals).
int32_t argmax(const float* v, size_t n);

// The transcript: the ids the tokenizer does not call control, decoded and trimmed.
std::string detok_generated(const Model& m, const std::vector<int32_t>& ids);

transcribe_status fail(transcribe_status st, const char* message);

} // namespace transcribe::voxtral_realtime
