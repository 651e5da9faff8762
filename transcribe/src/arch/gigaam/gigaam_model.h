#pragma once
// The gigaam family: its own log-mel front end (window and filterbank from the file, any FFT
// size), a conformer encoder with rotary self-attention subsampling by four, and a CTC or RNN-T
// head decoded on the host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/model.h"
#include "audio/batch_fft.h"
#include "backend/backend.h"
#include "blocks/host_lstm.h"
#include "blocks/host_matrix.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "transcribe.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

namespace transcribe {
class Loader;
struct Arch;
} // namespace transcribe

namespace transcribe::gigaam {

inline constexpr const char* k_family = "gigaam";
inline constexpr const char* k_default_variant = "gigaam-v3-e2e-rnnt";
inline constexpr int k_ms_per_frame = 40;
inline constexpr int k_window_frames = 525;
inline constexpr int k_single_window_max = 625;
inline constexpr int k_window_context = 50;
inline constexpr int k_max_symbols_per_frame = 10;
inline constexpr int k_max_fft = 1 << 16;

struct GigaamHParams {
    bool is_ctc = false;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    int32_t pred_hidden = 0;
    int32_t pred_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_classes = 0;
    std::string joint_activation;
    int32_t ctc_feat_in = 0;
    int32_t ctc_classes = 0;
    FrontendKeys fe; // "stt.frontend.*"
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;

    int32_t n_classes() const { return is_ctc ? ctc_classes : joint_classes; }
};

struct GigaamBlock {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
    ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct GigaamPredictor {
    struct LstmLayer {
        ggml_tensor* wx = nullptr;
        ggml_tensor* wh = nullptr;
        ggml_tensor* bias = nullptr;
    };
    ggml_tensor* embed = nullptr;
    std::vector<LstmLayer> layers;
};

struct GigaamWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;
    GigaamPredictor predictor;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// The head's matrices packed for the host products (blocks/host_matrix.h); made from the float
// copies by pack_host_heads.
struct PackedHeads {
    blocks::HostLstm predictor; // the first layer, the one the decoder steps
    blocks::HostMatrix joint_enc, joint_pred, joint_out;
    blocks::HostMatrix ctc;
};

// Float copies of the head, row-major with the output index as row.
struct HostDecoderWeights {
    std::vector<float> embed;
    std::vector<std::vector<float>> wx, wh, bias;
    std::vector<float> joint_enc_w, joint_enc_b;
    std::vector<float> joint_pred_w, joint_pred_b;
    std::vector<float> joint_out_w, joint_out_b;
    std::vector<float> ctc_w, ctc_b;
    PackedHeads packed;
};

class GigaamMelFrontend {
public:
    void init(const GigaamHParams& hp, const GigaamWeights& w);
    // Band-major log-mel features (bands x frames). 1 without samples or with fewer samples than
    // one window. May run from several threads at once.
    transcribe_status compute(const float* samples, uint64_t n_samples, std::vector<float>& out, int& n_frames,
                              int n_threads) const;

    int bins = 0;
    int n_mels = 0;
    int n_fft = 0;
    int win_length = 0;
    int hop = 0;
    std::vector<float> window;
    std::vector<float> filterbank; // n_mels x bins
private:
    std::vector<int> row_begin_, row_end_; // non-zero span of each filterbank row
    std::shared_ptr<const mel::BatchFft<float>> fft_;
};

class GigaamModel : public transcribe_model {
public:
    ~GigaamModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    GigaamHParams hparams;
    GigaamWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    GigaamMelFrontend frontend;
    HostDecoderWeights host;
};

struct GigaamSession : transcribe_session {
    void on_scratch_released() override;

    std::vector<float> mel;
    std::vector<float> slice;
    std::vector<float> encoded;
};

struct GigaamEncoderBuild {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* conv_mask = nullptr;
    ggml_tensor* mask_s1 = nullptr;
    ggml_tensor* mask_s2 = nullptr;
    ggml_tensor* subsample = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* encoded = nullptr;
    int mid_index = -1;
    int last_index = -1;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_cgraph* graph = nullptr;
};

transcribe_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp);
void apply_family_invariants(transcribe_model& model);
transcribe_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w);
transcribe_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, HostDecoderWeights& h);
void readback_f32(const ggml_tensor* t, std::vector<float>& out);

// Frames after subsampling by four.
inline int encoder_frames(int mel_frames) { return mel_frames < 1 ? 0 : ((mel_frames - 1) >> 2) + 1; }

GigaamEncoderBuild build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp, int n_mel,
                                       const char* backend_name, int n_batch, bool masks);
transcribe_status alloc_encoder_graph(GigaamSession& s, const GigaamModel& m, ggml_cgraph* graph);
// Replaces the session's compute context by a fresh no-allocation one; 7 when that fails.
transcribe_status new_compute_ctx(GigaamSession& s);
void upload_positions(const GigaamEncoderBuild& g);
transcribe_status encode_mel_slice(GigaamSession& s, const GigaamModel& m, const float* mel, int n_mel, bool dump,
                                   std::vector<float>& out, int& n_frames, int& width);

// Whether the float copies of the RNN-T or the CTC head have the sizes hp gives them, as the
// decoders index them.
bool rnnt_head_fits(const HostDecoderWeights& w, const GigaamHParams& hp);
bool ctc_head_fits(const HostDecoderWeights& w, const GigaamHParams& hp);
// Packs the float copies of the head hp names into w.packed when they fit (at load, or after a
// test fills them by hand); the decoders refuse a head that was not packed for hp.
void pack_host_heads(HostDecoderWeights& w, const GigaamHParams& hp);

// The greedy decoders, on a team of up to n_threads of the calling thread's session pool where
// the head is large enough to share (runtime/threads.h run_team).
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc,
                                     int n_frames, int max_symbols, std::vector<int32_t>& tokens,
                                     std::vector<int32_t>& frames, int n_threads = 1);
transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc,
                                    int n_frames, std::vector<int32_t>& tokens, std::vector<int32_t>& frames);

// Boundaries b[0..k] of the windows of a long input; empty when one window serves.
std::vector<int> plan_windows(int n_encoder_frames);
transcribe_status decode_and_populate(GigaamSession& s, const GigaamModel& m, const float* enc, int n_frames, int width,
                                      int batch_index);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

} // namespace transcribe::gigaam
