#pragma once
// The sortformer diarizer: a FastConformer encoder (the block design parakeet uses), a linear
// projection, a post-norm Transformer and a sigmoid head that gives, for every encoder frame,
// the probability that each of `max_speakers` speakers talks. It loads as a model of its own
// or embedded in a parakeet file under a tensor prefix.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "arch/sortformer/speaker_cache.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/fastconformer.h"
#include "transcribe.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe {
class Loader;
}

namespace transcribe::sortformer {

inline constexpr const char* k_family = "sortformer";
inline constexpr const char* k_default_variant = "diar_streaming_sortformer_4spk-v2.1";

// The diarization parameters' extension (slot TRANSCRIBE_EXT_SLOT_DIARIZE, kind "SFDR").
inline constexpr uint32_t k_diarize_ext_kind = TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R');
enum transcribe_sortformer_preset : int32_t {
    TRANSCRIBE_SORTFORMER_PRESET_MODEL = 0,
    TRANSCRIBE_SORTFORMER_PRESET_VERY_HIGH_LATENCY = 1,
    TRANSCRIBE_SORTFORMER_PRESET_HIGH_LATENCY = 2,
    TRANSCRIBE_SORTFORMER_PRESET_LOW_LATENCY = 3,
};
struct transcribe_sortformer_diarize_ext {
    uint64_t struct_size; // 24
    uint32_t kind;        // k_diarize_ext_kind
    uint32_t reserved;
    int32_t preset;       // transcribe_sortformer_preset
};

struct SortformerHParams {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0; // audio samples per output frame
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_feat_in = 0;
    int32_t enc_pos_emb_max_len = 0;
    std::string enc_conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;
    bool tf_pre_ln = false;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    StreamDefaults stream;

    double frame_ms() const { return double(frame_hop) * 1000.0 / double(sample_rate); }
};

struct SortformerTfBlock {
    ggml_tensor *norm_1_w = nullptr, *norm_1_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_2_w = nullptr, *norm_2_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr;
    ggml_tensor *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct SortformerWeights {
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    std::vector<SortformerTfBlock> tf_blocks;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *single_head_w = nullptr, *single_head_b = nullptr;
    ggml_tensor *spk_head_w = nullptr, *spk_head_b = nullptr; // checked, never computed
};

// A diarizer bound inside another model's weights (its host owns the tensors and the fold).
struct SortformerEmbedded {
    SortformerHParams hparams;
    fastconformer::EncoderHParams enc_hparams;
    fastconformer::EncoderWeights enc_weights;
    SortformerWeights weights;
};

struct SortformerModel : transcribe_model {
    ~SortformerModel() override;

    SortformerHParams hparams;
    fastconformer::EncoderHParams enc_hparams;
    fastconformer::EncoderWeights enc_weights;
    SortformerWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context* fold_ctx = nullptr;
    ggml_backend_buffer_t fold_buffer = nullptr;
    std::optional<MelFrontend> frontend;
};

// Scratch of streaming diarization; sortformer and parakeet sessions each hold one.
struct DiarStreamScratch {
    DiarStreamScratch() = default;
    DiarStreamScratch(const DiarStreamScratch&) = delete;
    DiarStreamScratch& operator=(const DiarStreamScratch&) = delete;
    ~DiarStreamScratch();

    ggml_context* graph_ctx = nullptr; // the current chunk's graph metadata
    std::vector<float> pos_emb;
    std::vector<float> inv_freq;
    SortformerStreamState state;
    std::vector<float> chunk_mel;
    std::vector<float> chunk_emb;
    std::vector<float> concat_in;
    std::vector<float> preds;
};

struct SortformerSession : transcribe_diarize_session {
    std::vector<float> mel; // band-major
    DiarStreamScratch stream;
};

// Hyper-parameters and weights ------------------------------------------------------------
// 1 for a null context; 4 (after a log line) on a missing, mistyped or refused key.
transcribe_status read_sortformer_hparams(const gguf_context* ctx, SortformerHParams& hp);
// The FastConformer geometry the encoder code is given.
fastconformer::EncoderHParams encoder_geometry(const SortformerHParams& hp);
// The log-mel front end the diarizer's keys describe (also built by a host model's load).
MelConfig diarizer_mel_config(const SortformerHParams& hp);
StreamDefaults stream_defaults(const SortformerHParams& hp);
SortformerStreamParams resolve_stream_params(const SortformerHParams& hp, int32_t preset);

// Encoder tensors "<prefix>enc.*" with their types and shapes; 4 on the first bad one.
transcribe_status load_conformer_weights(ggml_context* ctx, const fastconformer::EncoderHParams& enc, int32_t n_mels,
                                         fastconformer::EncoderWeights& w, const char* prefix);
// Projection, Transformer and head tensors; 4 on the first missing or mis-shaped one.
transcribe_status build_sortformer_weights(ggml_context* ctx, const SortformerHParams& hp, SortformerWeights& w,
                                           const char* prefix);
// Folds every block's batch norm (channels C) into a new context and buffer on `backend`.
transcribe_status fuse_conformer_bn_core(std::vector<fastconformer::Block>& blocks, int64_t channels,
                                         ggml_backend_t backend, ggml_context*& out_ctx,
                                         ggml_backend_buffer_t& out_buffer);
// For a host model's load: keys from the host file, tensors under `prefix` in its context.
transcribe_status init_embedded_diarizer(const gguf_context* gguf, ggml_context* weights, const char* prefix,
                                         SortformerEmbedded& out);
transcribe_status fuse_embedded_diar_bn(SortformerEmbedded& d, ggml_backend_t backend, ggml_context*& out_ctx,
                                        ggml_backend_buffer_t& out_buffer);

// Graph pieces -----------------------------------------------------------------------------
// One post-norm Transformer block over x [d_model, T].
ggml_tensor* tf_block(ggml_context* ctx, const SortformerTfBlock& b, ggml_tensor* x, int32_t d_model, int32_t n_heads,
                      int64_t T);
// Positions P = 2T - 1 rows, row i for relative position (P - 1) / 2 - i.
void fill_rel_pos_emb(std::vector<float>& out, std::vector<float>& inv_freq, int64_t P, int32_t D);

// What follows the encoder: projection, Transformer, ReLU, fc1, ReLU, speaker head, sigmoid.
struct HeadBuild {
    ggml_tensor* proj = nullptr;
    ggml_tensor* transformer = nullptr;
    ggml_tensor* probs = nullptr; // [max_speakers, T]
};
HeadBuild build_diar_head(ggml_context* ctx, const SortformerWeights& w, const SortformerHParams& hp,
                          ggml_tensor* enc_out);

// Streaming run -----------------------------------------------------------------------------
// `sched` is the session's own: allocation may replace it by a larger one (alloc_sched_graph).
transcribe_status run_diar_streaming_core(DiarStreamScratch& scratch, const SortformerHParams& hp,
                                          const fastconformer::EncoderHParams& enc,
                                          const fastconformer::EncoderWeights& enc_w, const SortformerWeights& w,
                                          const char* backend_name, ggml_backend_sched_t& sched, int n_threads,
                                          const SortformerStreamParams& params, const float* mel, int n_bands,
                                          int n_frames, SessionCore* session);

// Dispatch ------------------------------------------------------------------------------------
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);
extern const DiarizeOps k_diarize_ops;

} // namespace transcribe::sortformer
