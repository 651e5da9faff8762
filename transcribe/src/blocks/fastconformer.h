#pragma once
// The FastConformer encoder several families share: its hyper-parameters and tensors, their
// binding and load-time folding, the graph (8x subsampling, then relative-position conformer
// blocks under regular, local, chunked or windowed attention) and the host-side inputs the
// graph takes (positional table, attention and padding masks).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "blocks/conformer.h"
#include "blocks/subsampling.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe::fastconformer {

// Tensor types a lookup admits: plain F32, F32 or F16, and any matrix type.
inline constexpr std::initializer_list<ggml_type> k_types_f32 = {GGML_TYPE_F32};
inline constexpr std::initializer_list<ggml_type> k_types_f32_f16 = {GGML_TYPE_F32, GGML_TYPE_F16};
inline constexpr std::initializer_list<ggml_type> k_types_matrix = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

enum AttStyle : int32_t { kRegular = 0, kChunkedLimited = 1, kChunkedLimitedWithRc = 2 };
enum ConvNorm : int32_t { kBatchNorm = 0, kLayerNorm = 1 };
enum LengthMasking : int32_t { kMaskNone = 0, kMaskPerStage = 1, kMaskTransformers = 2 };

// Shape of the encoder; frame counts are encoder frames (after subsampling).
struct EncoderHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1; // -1 = unbounded
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = kRegular;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = kBatchNorm;
    struct Streaming {
        int32_t pre_encode_cache_size = 0;
        int32_t drop_extra_pre_encoded = 0;
        int32_t sampling_frames_first = 0;
    } streaming;
    int32_t length_masking = kMaskNone;
};

// Checks an encoder shape a family has read from the keys `keys` + "n_layers", "d_model", ...
// before anything is sized from it: the layer count against the file's tensors, positive
// widths with heads dividing the width, the graph's 8x subsampling, a convolution padding that
// keeps the length, and frame counts (contexts, chunks, caches) that stay far from overflow.
// 0, or 4 after a line naming the key.
transcribe_status check_encoder_hparams(const gguf_context* ctx, const EncoderHParams& hp, const char* keys,
                                        const char* family);

// One conformer block's tensors. The slot order is fixed: the load-time fold and promotion
// walk it for every family that shares this encoder.
struct Block {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr;
    ggml_tensor *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr;
    ggml_tensor *linear_k_w = nullptr, *linear_k_b = nullptr;
    ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr;
    ggml_tensor *linear_out_w = nullptr, *linear_out_b = nullptr;
    ggml_tensor* linear_pos_w = nullptr;
    ggml_tensor* pos_bias_u = nullptr;
    ggml_tensor* pos_bias_v = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr;
    ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;
    ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor* bn_scale = nullptr; // folded at load
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr;
    ggml_tensor *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct EncoderWeights {
    conformer::PreEncodeView pre_encode;
    std::vector<Block> blocks;
};

// Mel bands left after three stride-2 stages (chunked_limited pads so that n -> n/2 + 1).
int64_t subsampled_bands(int64_t n_mels, int32_t att_context_style);

// Binds "<prefix>enc.pre_encode.*" and "<prefix>enc.blocks.%d.*" with type and shape checks;
// biases only with use_bias, running statistics only with batch norm. 0, or 4 after the
// lookup's log line. `label` starts the log lines.
transcribe_status bind_encoder_weights(ggml_context* ctx, const EncoderHParams& hp, int32_t n_mels,
                                       const char* prefix, const char* label, EncoderWeights& w);

// Folds every block's batch norm into a scale and shift (epsilon 1e-5) held in a new context
// and buffer on `backend`. 0 (nothing to do without blocks), 4 when a statistic cannot be read
// as d_model floats, or 7 when the context or buffer cannot be made.
transcribe_status fuse_batch_norm(std::vector<Block>& blocks, int64_t d_model, ggml_backend_t backend,
                                  ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer);

// The F16 pointwise convolutions of the blocks, as slots the CPU promotion widens to F32.
std::vector<load_common::ConvPwF32Slot> conv_pw_f16_slots(std::vector<Block>& blocks);

// The attention window of a T-frame sequence.
struct Geometry {
    bool full_context = false;
    bool chunked_limited = false; // the mask input carries the limited context
    bool square_mask = false;     // mask [T, T]
    int32_t win_chunk = 0;        // > 0: windowed attention with mask [win_width, win_chunk, 1, blocks*B]
    int32_t win_left = 0;
    int32_t win_width = 0;
    int64_t pos_len = 0;          // rows of the positional table
    int64_t pos_centre = 0;       // relative position of row 0
};
// `rc_override`: a buffered stream's chunk supplies its own square mask.
Geometry attention_geometry(const EncoderHParams& hp, int64_t T, bool rc_override);

// How a graph is built beyond the hyper-parameters.
struct EncoderOptions {
    int32_t n_mels = 0;
    int32_t batch = 1;
    ggml_type att_type = GGML_TYPE_COUNT; // COUNT: chosen from the weights
    const char* backend_name = nullptr;
    bool length_masks = false; // padding masks for padded batches or length-masked models
    bool rc_override = false;
    int32_t override_valid_frames = -1; // with rc_override: frames of real audio
    const char* family = "fastconformer";
    int32_t flash = -1;     // -1: flash attention unless the environment turns it off; 0 or 1: as given
    int32_t mid_block = -1; // the block dumped as the middle one; -1: n_layers / 2
    // A family's own convolution choices; null keeps conv_policy's.
    const conformer::ConvPolicy* policy = nullptr;
};

struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* attn_mask = nullptr;
    Geometry geometry;
    ggml_tensor* conv_pad_mask = nullptr;
    ggml_tensor* attn_pad_mask = nullptr;
    conformer::PreEncodeValidMasks pre_encode_masks;
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_after_ff1 = nullptr;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_tensor* block0_after_ff2 = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    int32_t mid_block_index = -1;
    int32_t last_block_index = -1;
    ggml_tensor* enc_final = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
};

// The convolution choices for a back-end.
conformer::ConvPolicy conv_policy(const EncoderHParams& hp, const char* backend_name, bool for_vad);

// Whether the encoder takes the fused CPU nodes (blocks/conformer_kernels.h): on the CPU; other
// back-ends keep ggml's ops.
bool fused_nodes(const char* backend_name);

// "mel.in" [frames, n_mels, 1, B] through the subsampling (and x-scaling) -> [d_model, T, B];
// null after a log line. Fills mel_in, pre_encode_out and, when masks are wanted, the
// subsampling masks.
ggml_tensor* build_subsampling(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp,
                               int64_t n_mel_frames, const EncoderOptions& opt, EncoderBuild& b);

// The conformer stack over x [d_model, T, B]: creates the positional, mask and padding inputs
// for T frames, runs every block and names the result "enc.final". Null on failure.
ggml_tensor* build_blocks(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp, ggml_tensor* x,
                          const EncoderOptions& opt, EncoderBuild& b);

// Subsampling and blocks in one graph of 8192 nodes whose output is "enc.final".
EncoderBuild build_encoder_graph(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp,
                                 int64_t n_mel_frames, const EncoderOptions& opt);

// Caches a cache-aware stream carries from chunk to chunk, one entry per block: the attention
// context [d_model, cache_len] (normalised block inputs, or keys and values in key/value mode)
// and the convolution context [time_len, d_model]. `pos_proj` holds per-block projections of
// the positional table made for `pos_len` rows; the builder fills the outputs.
struct StreamingCacheIO {
    std::vector<ggml_tensor*> channel_in, time_in;
    std::vector<ggml_tensor*> channel_out, time_out;
    std::vector<ggml_tensor*> k_in, v_in;
    std::vector<ggml_tensor*> k_out, v_out;
    std::vector<ggml_tensor*> pos_proj;
    int32_t pos_len = -1;
};

// The conformer stack over one chunk x [d_model, T] whose keys are the cached frames followed
// by the chunk: creates "stream.pos_emb.in" (unless the memo fits), "stream.attn.chunked_mask.in"
// [T + cache_len, T] and the cache outputs, whose copies go into `graph`. Null after a log line.
ggml_tensor* build_blocks_streaming(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp,
                                    ggml_tensor* x, const EncoderOptions& opt, StreamingCacheIO& io, bool kv_mode,
                                    ggml_cgraph* graph, EncoderBuild& b);

// Host inputs -----------------------------------------------------------------------------

// d_model x rows table: row r holds sin/cos of position centre - r (columns 2i, 2i+1).
void fill_positional_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d_model, int64_t rows,
                           int64_t centre);

void compute_local_window_mask(float* mask, int64_t T, int64_t n_rows, int64_t chunk, int64_t left, int64_t right);
void compute_chunked_limited_window_mask(float* mask, int64_t T, int64_t n_rows, int64_t chunk, int64_t left_chunks);
void compute_chunked_limited_with_rc_mask(float* mask, int64_t T, int64_t left, int64_t chunk, int64_t right,
                                          int64_t n_valid);

// The attention mask of a one-shot graph of T encoder frames (all -inf first).
void fill_attention_mask(std::vector<float>& mask, const EncoderHParams& hp, const Geometry& g, int64_t T,
                         int64_t n_values);

// [frames entering the subsampling, after stage 1, 2, 3].
struct StageLengths {
    int32_t l[4] = {0, 0, 0, 0};
};
StageLengths pre_encode_stage_lengths(const EncoderHParams& hp, int32_t hop_length, int64_t n_samples,
                                      int64_t n_mel_frames);
// Uploads the padding and subsampling masks; valid[b] = min(T, L3 of utterance b).
void fill_length_masks(const EncoderBuild& b, const std::vector<StageLengths>& lengths,
                       const std::vector<int32_t>& mel_frames, int32_t T, std::vector<int32_t>& valid);

// Uploads mel, positional table and attention mask of a built graph (after allocation);
// `features` band-major, n_mels rows of n_frames. The table and mask buffers are reused.
// `mel_stage`: the stage the features' dump carries.
void upload_encoder_inputs(const EncoderBuild& b, const EncoderHParams& hp, const float* features,
                           std::vector<float>& pos_buf, std::vector<float>& inv_freq, std::vector<float>& mask_buf,
                           const char* mel_stage = "encoder.mel");

} // namespace transcribe::fastconformer
