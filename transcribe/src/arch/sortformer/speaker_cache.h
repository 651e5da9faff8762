#pragma once
// Streaming diarization memory: the chunk geometry (presets and environment overrides), the
// FIFO of recent frame embeddings and the speaker cache that keeps embeddings chosen to
// represent every speaker, compressed back to a fixed length whenever it grows past it.
#include <cstdint>
#include <vector>

namespace transcribe::sortformer {

// The model's streaming defaults (its stt.sortformer.stream.* keys).
struct StreamDefaults {
    int32_t chunk_len = 0;
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t spkcache_update_period = 0;
};

struct SortformerStreamParams {
    int32_t chunk_len = 188;
    int32_t left_context = 1;
    int32_t right_context = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t spkcache_update_period = 188;
    int32_t silence_slots_per_speaker = 3;
    float silence_threshold = 0.2f;
    float score_floor = 0.25f;
    float recent_frame_bonus = 0.05f;
    float strong_boost_share = 0.75f;
    float weak_boost_share = 1.5f;
    float positive_quota_share = 0.5f;
    int32_t empty_slot_index = 99999; // the value dumps show for an empty slot
    int32_t mel_first_chunk = 0;
    int32_t mel_left_context = 0;
    int32_t drop_front_frames = 0;
};

// 0 the model's keys, 1 "very_high_latency", 2 "high_latency", 3 "low_latency".
SortformerStreamParams resolve_stream_params(const StreamDefaults& model, int32_t preset);

// 0, or 1 when the geometry cannot run: no speakers (compression divides by their count), a
// negative cache length (it sizes the slots), a chunk that is not positive, or a negative
// context (the chunk's window would start after its own end). An empty FIFO or cache and any
// update period run: the FIFO then hands every frame past its length to the cache at once, and
// a cache of length 0 is emptied by every compression.
int validate_stream_params(const SortformerStreamParams& p, int32_t n_speakers);

struct SortformerStreamState {
    std::vector<float> spkcache;
    std::vector<float> spkcache_preds;
    int32_t spkcache_frames = 0;
    bool spkcache_preds_valid = false;
    std::vector<float> fifo;
    std::vector<float> fifo_preds;
    int32_t fifo_frames = 0;
    std::vector<float> silence_mean;
    int64_t silence_count = 0;
    std::vector<float> out_preds;
    int32_t out_frames = 0;
    int32_t compress_count = 0;

    void reset(int32_t embedding_width);
};

// Folds one chunk's output into the state. `emb`: T rows of D; `preds`: rows of S for
// [cache | FIFO | chunk] as they stood when the chunk ran (`total` rows). A chunk whose
// context leaves no frame to emit (T - lc - rc < 1) emits nothing.
void streaming_update_sync(SortformerStreamState& st, const SortformerStreamParams& p, int S, int D, const float* emb,
                           int T, const float* preds, int total, int lc, int rc);

// Shrinks the cache to spkcache_len rows; called by streaming_update_sync.
void compress_spkcache(SortformerStreamState& st, const SortformerStreamParams& p, int S, int D);

// Per speaker, adds scale * ln 2 to the scores of its k best frames (scores are n x S).
void boost_topk_scores(std::vector<float>& scores, int n, int S, int k, float scale);

} // namespace transcribe::sortformer
