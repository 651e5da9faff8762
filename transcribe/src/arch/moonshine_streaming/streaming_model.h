/*
 * Declares the moonshine_streaming family: hyperparameters read from the model file, the bound
 * weight tensors, the model that owns them with its tokenizer and backend plan, and the session
 * that carries stream state. Loading fills hparams and binds weights; sessions then serve
 * whole-input runs or a stream. A stream goes through stream_begin, any number of stream_feed
 * calls and stream_finalize: feeds buffer PCM, commit frames once their right context has arrived
 * and grow per-layer host cross K/V, which each decode copies into the session's cache.
 * stream_reset drops buffered audio and committed frames.
 */
#pragma once
// The moonshine_streaming family: frame-based encoder with sliding-window attention, an
// adapter with learned frame positions, and moonshine's cached greedy decoder with its own head.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_model.h"
#include "backend/backend.h"
#include "api/model.h"
#include "text/tokenizer.h"
#include "weights/weights.h"

struct transcribe_stream_params;
struct transcribe_stream_update;

namespace transcribe::moonshine_streaming {

inline constexpr const char* k_family = "moonshine_streaming";
// The kind that check_stream and accepts_ext_kind require of the stream extension.
inline constexpr uint32_t k_stream_ext_kind = TRANSCRIBE_EXT_KIND('M', 'S', 'S', 'T');

// Upper bounds on sizes read from a model file, so that masks, caches and sample offsets
// computed from them stay far from overflow on a hostile file.
inline constexpr int k_max_positions = 1 << 16;
inline constexpr int k_max_frame_len = 1 << 14;
inline constexpr int k_max_window = 1 << 16;
inline constexpr int k_max_pad_multiple = 1024;
inline constexpr int k_max_layers = 1024;

// Caller-owned extension of the stream parameters (kind "MSST").
struct transcribe_moonshine_streaming_stream_ext {
    // Must be 24, the size of this struct and the size check_stream passes to
    // transcribe_ext_check.
    uint64_t struct_size; // 24
    uint32_t kind;
    uint32_t reserved;
    // Below -1 is rejected; 0 or more is the partial-decode cadence in milliseconds, turned into a
    // frame stride by stream_begin.
    int32_t partial_update_ms; // -1: 240 ms
    int32_t reserved2;
};

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    // Samples per embedder input unit; a stream frame is four of these.
    int32_t frame_len = 0;
    // Per-encoder-layer windows; window_context sums max(window, 1) - 1 of one side over them.
    std::vector<int32_t> sliding_windows;
    int32_t dec_n_layers = 0;
    // Also the per-frame width of the adapter output and of each layer's cross K and V.
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    // Upper bound on committed stream frames and the row count of adapter_pos_emb.
    int32_t max_position_embeddings = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string fe_type;
    int32_t fe_sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    // When set, adapter_proj is bound from the file.
    bool adapter_has_proj = false;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
    bool cap_streaming = true;
};

using MoonshineStreamingEncBlock = moonshine::MoonshineEncBlock;
using MoonshineStreamingDecBlock = moonshine::MoonshineDecBlock;
using MoonshineStreamingKvCache = moonshine::MoonshineKvCache;

struct MoonshineStreamingWeights {
    ggml_tensor* comp_log_k = nullptr;
    ggml_tensor* embed_linear = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* enc_final_norm = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    ggml_tensor* adapter_pos_emb = nullptr;
    ggml_tensor* adapter_proj = nullptr;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_final_norm = nullptr;
    ggml_tensor* lm_head = nullptr;
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
};

// A model whose plan has no backends is rejected by every stream entry point.
class MoonshineStreamingModel : public transcribe_model {
public:
    ~MoonshineStreamingModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    MoonshineStreamingHParams hparams;
    MoonshineStreamingWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
};

struct MoonshineStreamingSession : transcribe_session {
    ~MoonshineStreamingSession() override;

    // Decoder cache; commit_cross_kv copies the host cross K/V into it before each decode.
    MoonshineStreamingKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
    // Stream state.
    std::vector<float> pcm;
    // Absolute sample index of pcm[0]; pcm is trimmed from the front as frames are committed.
    int64_t pcm_start = 0;
    // One vector per decoder layer holding committed_frames * dec_d_model floats, appended by
    // project_cross_kv_window.
    std::vector<std::vector<float>> cross_k_host;
    std::vector<std::vector<float>> cross_v_host;
    // Frames whose cross K/V is final; decoded_frames is how many the last decode used.
    int32_t committed_frames = 0;
    int32_t decoded_frames = 0;
    // Set once the frame limit is reached; later audio is counted but not kept.
    bool input_capped = false;
    // Recent token-id hypotheses used to find the stable prefix.
    std::deque<std::vector<int32_t>> hypothesis_history;
    int32_t left_context = 0;
    int32_t right_context = 0;
    // Extra frames encoded before each slice as warm-up and not committed.
    int32_t slice_halo = 4;
    // Zero until stream_begin sets it to 4 * frame_len; stream_feed and stream_finalize use it to
    // tell that a stream has started.
    int32_t samples_per_frame = 0;
    // Committed frames that must accumulate between partial decodes.
    int32_t update_stride = 1;
};

// ---- model ---------------------------------------------------------------------------

transcribe_status read_moonshine_streaming_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp);
// Binds every catalogue tensor into w; returns GGUF_LOAD_ERROR when the binder reports a problem.
transcribe_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                                    MoonshineStreamingWeights& w);
void apply_family_invariants(transcribe_model& model);
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);

// ---- runners (shared by the run, the batched run and the stream) ------------------------

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

std::vector<float> right_pad_pcm(const float* samples, int n, int frame_len);
// Sum over the encoder layers of max(window, 1) - 1 for the left (0) or right (1) windows.
int32_t window_context(const MoonshineStreamingHParams& hp, int side);
transcribe_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                        const float* samples, int n, bool dump, std::vector<float>& frames, int& T);
transcribe_status encode_pcm_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                     const float* samples, int n, bool dump, std::vector<float>& frames, int& T);
transcribe_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                       const float* frames, int T, int offset, bool dump, std::vector<float>& out);
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T);
transcribe_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T,
                                       bool dump, bool quiet);
// Creates the session's scheduler when it has none (8 on failure).
transcribe_status ensure_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m);

// ---- stream operations ---------------------------------------------------------------

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* params,
                                  const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int n,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);

// Appends n_frames of per-layer cross K/V, projected from adapter output, to the session's host
// buffers.
transcribe_status project_cross_kv_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                          const std::vector<float>& adapted, int n_frames);
// Returns how many leading tokens agree across recent hypotheses, recording ids into the history
// first.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);

} // namespace transcribe::moonshine_streaming
