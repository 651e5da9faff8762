#pragma once
// The medasr family: log-mel frames (filter bank and window from the file), a two-layer
// convolutional subsampler, a rotary conformer with weighted residuals and a CTC head.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "transcribe.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe {
class Loader;
}

namespace transcribe::medasr {

inline constexpr const char* k_family = "medasr";
inline constexpr int k_feature_bit = 3;
// Token times step by one encoder frame of the released models, whatever the front-end keys.
inline constexpr int64_t k_token_ms = 40;

struct MedAsrHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f;
    float conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f;
    float ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f;
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    std::string fe_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float log_clamp_min = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

struct MedAsrBlock {
    ggml_tensor* norm_ff1 = nullptr;
    ggml_tensor* ff1_up = nullptr;
    ggml_tensor* ff1_down = nullptr;
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* attn_q = nullptr;
    ggml_tensor* attn_k = nullptr;
    ggml_tensor* attn_v = nullptr;
    ggml_tensor* attn_o = nullptr;
    ggml_tensor* norm_conv = nullptr;
    ggml_tensor* conv_pointwise1 = nullptr;
    ggml_tensor* conv_depthwise = nullptr;
    ggml_tensor* conv_pointwise2 = nullptr;
    ggml_tensor* norm_ff2 = nullptr;
    ggml_tensor* ff2_up = nullptr;
    ggml_tensor* ff2_down = nullptr;
    ggml_tensor* norm_post = nullptr;
};

// The four batch-norm tensors of one block, carried from binding to folding within one load.
struct RawBnTensors {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* running_mean = nullptr;
    ggml_tensor* running_var = nullptr;
};

struct MedAsrWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor* dense_0_w = nullptr;
    ggml_tensor* dense_0_b = nullptr;
    ggml_tensor* conv_0_w = nullptr;
    ggml_tensor* conv_0_b = nullptr;
    ggml_tensor* conv_1_w = nullptr;
    ggml_tensor* conv_1_b = nullptr;
    ggml_tensor* dense_1_w = nullptr;
    ggml_tensor* dense_1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor* out_norm = nullptr;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
    // Folded convolution batch norms, H values per block (host copies uploaded every run).
    std::vector<std::vector<float>> bn_scale;
    std::vector<std::vector<float>> bn_bias;
};

class MedAsrModel : public transcribe_model {
public:
    ~MedAsrModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    MedAsrHParams hparams;
    MedAsrWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::optional<MelFrontend> frontend;
};

struct MedAsrSession : transcribe_session {
    void on_scratch_released() override { last_logits = nullptr; }

    ggml_tensor* last_logits = nullptr; // lives in the compute context of the last single run
    std::vector<float> features;        // frame-major mel frames of the last run
    std::vector<float> enc_out;         // encoder output read back for dumps
    std::vector<float> logits;          // CTC logits of the last run, frame-major
};

// ---- load ---------------------------------------------------------------------------------

transcribe_status read_medasr_hparams(const gguf_context* ctx, MedAsrHParams& hp);
void apply_family_invariants(transcribe_model& model);
transcribe_status build_medasr_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w,
                                       std::vector<RawBnTensors>& raw_bn);
transcribe_status fuse_batch_norm(const MedAsrHParams& hp, const std::vector<RawBnTensors>& raw_bn,
                                  MedAsrWeights& w);
// Milliseconds of audio per encoder frame (0 when the front-end keys give none).
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp);
int64_t medasr_max_audio_ms(const MedAsrHParams& hp);
// Encoder frames of T mel frames: two valid convolutions of the subsampler.
int32_t encoder_frames(const MedAsrHParams& hp, int64_t mel_frames);

// ---- graph --------------------------------------------------------------------------------

struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* positions = nullptr;
    std::vector<ggml_tensor*> bn_scale;
    std::vector<ggml_tensor*> bn_bias;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* conv_mask = nullptr;
    ggml_tensor* output = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* subsampling_out = nullptr;
    ggml_tensor* block0_post_ff1 = nullptr;
    ggml_tensor* block0_post_attn = nullptr;
    ggml_tensor* block0_post_conv = nullptr;
    ggml_tensor* block0_post_ff2 = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* out_norm = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;
    int32_t t_enc = 0;
};

EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int n_mel_frames,
                                 const char* backend_name, int batch, bool with_masks);

// ---- decoding and runs --------------------------------------------------------------------

// Greedy CTC over T rows of V logits: ids and the frame each was emitted at.
void decode_ctc_greedy(const float* logits, int vocab, int frames, int blank_id, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frame_of);
// Decodes `frames` rows of logits into the session's result (texts, timed tokens).
void decode_into(const Tokenizer& tok, const MedAsrHParams& hp, const float* logits, int frames,
                 transcribe_session& session);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

} // namespace transcribe::medasr
