#pragma once
// Parakeet streaming: the two extension records of the stream parameters, the state a session
// keeps while a stream runs, and the chunk procedures of both streaming modes (cache-aware
// chunks that carry per-layer caches, and buffered windows that re-encode left and right
// context around each centre).
#include <cstdint>
#include <vector>

#include "arch/arch.h"
#include "arch/parakeet/graphs.h"
#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

inline constexpr uint32_t k_stream_ext_kind = TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T');
inline constexpr uint32_t k_buffered_stream_ext_kind = TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S');

// Cache-aware streams (kind "PKST"): -1 keeps the model's right context, >= 0 picks the
// training-menu entry with that right context.
struct transcribe_parakeet_stream_ext {
    uint64_t struct_size; // 24
    uint32_t kind;
    uint32_t reserved;
    int32_t att_context_right;
    int32_t reserved2;
};

// Buffered streams (kind "PKBS"): context and centre in ms, -1 = the model's default.
struct transcribe_parakeet_buffered_stream_ext {
    uint64_t struct_size; // 32
    uint32_t kind;
    uint32_t reserved;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    int32_t reserved2;
};

// Per-layer attention and convolution caches of a cache-aware stream, and the positional
// projections memoised for one positional length. Owns its contexts and buffers.
struct ParakeetStreamingCaches {
    ParakeetStreamingCaches() = default;
    ParakeetStreamingCaches(const ParakeetStreamingCaches&) = delete;
    ParakeetStreamingCaches& operator=(const ParakeetStreamingCaches&) = delete;
    ParakeetStreamingCaches(ParakeetStreamingCaches&& o) noexcept { *this = std::move(o); }
    ParakeetStreamingCaches& operator=(ParakeetStreamingCaches&& o) noexcept;
    ~ParakeetStreamingCaches();
    void free_memo();

    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor*> last_channel, last_time, last_k, last_v;
    ggml_context* pos_proj_ctx = nullptr;
    ggml_backend_buffer_t pos_proj_buffer = nullptr;
    std::vector<ggml_tensor*> pos_proj;
    int32_t pos_proj_len = -1;
    int32_t channel_len = 0;
    int64_t consumed_frames = 0;
    int64_t dropped_samples = 0;
    int32_t att_right = 0, att_left = 0;
    int32_t new_frames[2] = {0, 0};
    int32_t total_frames[2] = {0, 0};
    int32_t drop_frames[2] = {0, 0};
    bool first_chunk = true;
    int32_t chunk_index = 0;
    bool ready = false;
};

struct ParakeetStreamingDecoderState {
    LstmState lstm;
    int32_t last_token = -1;
    int64_t frames_decoded = 0;
};

// The cache-aware chunk graph kept for reuse while chunks keep the same shape.
struct ChunkGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *mel_in = nullptr, *pos_emb = nullptr, *attn_mask = nullptr, *prompt_one_hot = nullptr;
    ggml_tensor *spk_mask = nullptr, *bg_mask = nullptr, *out = nullptr;
    std::vector<ggml_tensor*> channel_out, time_out, k_out, v_out;
    int32_t n_mel_frames = -1, drop_extra = -1, pos_len = -1, att_type = -1;
    bool multitalker = false;
    // The cache set the graph reads and writes (its tensors are graph inputs): multitalker
    // decoding swaps one set per speaker into the session.
    const ggml_context* caches = nullptr;
    bool valid = false;
    void clear() { *this = ChunkGraph{}; }
};

struct StreamState {
    std::vector<float> stream_pcm;
    transcribe_run_params run_params{};
    int64_t stream_samples = 0;
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    ChunkGraph chunk_graph;
    bool buffered = false;
    // Buffered windows, encoder frames and samples.
    int32_t left_frames = 0, chunk_frames = 0, right_frames = 0;
    int32_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t window_end = 0;
    int64_t ctx_left = 0, ctx_centre = 0, ctx_right = 0;
    bool first_window_done = false;
};

// The session's stream state, made on first use.
StreamState& stream_state(ParakeetSession& s);

// Dispatch slots 5 to 9.
transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* stream_params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);

// Geometry of both modes, in encoder frames.
transcribe_status resolve_cache_aware_stream_geom(const ParakeetModel& m, const transcribe_stream_params* sp,
                                                  int32_t& att_left, int32_t& att_right);
transcribe_status resolve_buffered_stream_geom(const ParakeetModel& m, const transcribe_stream_params* sp,
                                               int32_t& left, int32_t& chunk, int32_t& right);
// Mel frames a cache-aware chunk consumes and hands the encoder, and the pre-encoded frames
// it discards: [first chunk, later chunks].
struct CacheAwarePlan {
    int32_t new_frames[2] = {0, 0};
    int32_t total_frames[2] = {0, 0};
    int32_t drop_frames[2] = {0, 0};
};
CacheAwarePlan cache_aware_plan(const fastconformer::EncoderHParams& e, int32_t att_right);

transcribe_status init_streaming_caches(ParakeetSession& s, const ParakeetModel& m);
void reset_streaming_decoder_state(ParakeetSession& s, const ParakeetModel& m);

// One cache-aware chunk: `mel` holds num_mels rows of n_mel_frames (history, then new).
// Caches, counters and tokens advance only when the whole chunk succeeds.
transcribe_status emit_streaming_chunk(ParakeetSession& s, const ParakeetModel& m, const float* mel, int n_mel_frames,
                                       int drop_extra, int new_frames, const float* spk_target,
                                       const float* background, int n_mask);
// One buffered window consuming `n` samples beyond the window end.
transcribe_status emit_buffered_chunk(ParakeetSession& s, const ParakeetModel& m, int64_t n, bool final,
                                      int64_t pad_right);
// Decodes `count` encoder frames continuing the stream's decoder; its state, frame count and
// tokens change only when the decode succeeds.
transcribe_status decode_stream_frames(ParakeetSession& s, const ParakeetModel& m, const float* enc, int64_t count,
                                       int64_t d);
// Token entries and texts of the session from the stream's decoded tokens.
void rebuild_streaming_result_text(ParakeetSession& s, const ParakeetModel& m);

// Dispatch slot 4.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int count,
                            const transcribe_run_params* params);

} // namespace transcribe::parakeet
