#pragma once
// The parakeet family: a FastConformer encoder with a TDT, RNN-T or CTC head decoded on the
// host, an optional language-prompt head and an optional voice-activity head that cuts long
// recordings at pauses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/parakeet/host_decoder.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "arch/sortformer/sortformer_model.h"
#include "blocks/fastconformer.h"
#include "text/tokenizer.h"
#include "transcribe.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe {
class Loader;
struct Arch;
} // namespace transcribe

namespace transcribe::parakeet {

inline constexpr const char* k_family = "parakeet";
inline constexpr const char* k_default_variant = "tdt-0.6b-v2";

enum HeadKind : int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };

struct ParakeetHParams {
    int32_t head_kind = kHeadTdt;
    fastconformer::EncoderHParams encoder;
    struct Predictor {
        int32_t hidden = 0;
        int32_t n_layers = 0;
        int32_t vocab = 0;
    } predictor;
    struct Joint {
        int32_t hidden = 0;
        int32_t num_extra_outputs = 0;
        std::string activation;
    } joint;
    struct Tdt {
        std::vector<int32_t> durations;
        int32_t max_symbols = 10;
    } tdt;
    bool symbol_budget_global = false;
    bool length_masking_enabled = false;
    bool length_masking_transformers = false;
    bool has_vad = false;
    struct Vad {
        int32_t hidden = 0;
        int32_t context_kernel = 0;
        float speech_threshold = 0.5f;
        float min_speech_seconds = 0.1f;
        float min_gap_seconds = 0.1f;
    } vad;
    struct Segmenter {
        float max_segment_seconds = 30.0f;
        float min_segment_seconds = 1.0f;
        float min_pause_seconds = 0.2f;
        float scan_block_seconds = 120.0f;
    } segmenter;
    FrontendKeys fe; // "stt.frontend.*"
    int32_t ctc_vocab = 0;
    bool has_prompt = false;
    struct Prompt {
        int32_t num_prompts = 0;
        int32_t hidden = 0;
        std::string field;
        std::string activation;
        std::vector<std::string> locales;
        std::vector<int32_t> indices;
        int32_t auto_id = -1;
    } prompt;
    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

struct ParakeetPredictor {
    struct LstmLayer {
        ggml_tensor* wx = nullptr;
        ggml_tensor* wh = nullptr;
        ggml_tensor* bias = nullptr;
    };
    ggml_tensor* embed = nullptr;
    std::vector<LstmLayer> layers;
};

struct ParakeetSpkKernel {
    int32_t layer = 0;
    ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
    bool background = false;
    ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

using ParakeetBlock = fastconformer::Block;

struct ParakeetWeights {
    fastconformer::EncoderWeights enc;
    ParakeetPredictor predictor;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
    std::vector<ParakeetSpkKernel> spk_kernels;
    ggml_tensor *vad_proj_w = nullptr, *vad_proj_b = nullptr;
    ggml_tensor *vad_ctx_w = nullptr, *vad_ctx_b = nullptr;
    ggml_tensor *vad_out_w = nullptr, *vad_out_b = nullptr;
};

// One decoded token: emitted at encoder frame `frame`, lasting `duration` frames.
struct TdtToken {
    int32_t id = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

struct ParakeetModel : transcribe_model {
    ~ParakeetModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    ParakeetHParams hparams;
    ParakeetWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* pw_ctx = nullptr;
    ggml_backend_buffer_t pw_buffer = nullptr;
    std::optional<MelFrontend> frontend;
    HostDecoderWeights decoder;
    // The embedded diarizer, when the file carries one: its folded batch norms and front end.
    std::unique_ptr<sortformer::SortformerEmbedded> diarizer;
    ggml_context* diar_bn_ctx = nullptr;
    ggml_backend_buffer_t diar_bn_buffer = nullptr;
    std::optional<MelFrontend> diar_frontend;
};

struct StreamState;
// The cached streaming chunk graph lives in the scratch context and goes with it.
void forget_chunk_graph(StreamState* stream);

struct ParakeetSession : transcribe_session {
    ~ParakeetSession() override = default;
    void on_scratch_released() override {
        last_enc_out = nullptr;
        forget_chunk_graph(stream.get());
    }

    ggml_tensor* last_enc_out = nullptr;
    std::vector<float> features;
    std::vector<float> pos_buf;
    std::vector<float> inv_freq;
    std::vector<float> mask_buf;
    std::vector<float> enc_out;
    std::vector<TdtToken> raw_tokens;
    sortformer::DiarStreamScratch diar_scratch; // multitalker decoding's diarization
    std::shared_ptr<StreamState> stream; // made by the first stream operation
};

// Hyper-parameters ------------------------------------------------------------------------
transcribe_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp);
void apply_family_invariants(transcribe_model& m);
// Tensors of the model; writes ctc_vocab.
transcribe_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w);

// The embedded diarizer (stt.parakeet.diarizer.*): keys read with their exact types, tensors
// bound in the model's weight context, and after the weights are loaded its batch-norm fold,
// front end and feature bit. Each returns 0 or the refusal's status.
struct DiarizerKeys {
    bool embedded = false;
    std::string prefix = "sortformer.";
};
transcribe_status read_diarizer_keys(const gguf_context* ctx, DiarizerKeys& out);
transcribe_status bind_diarizer(ParakeetModel& m, const gguf_context* ctx, const DiarizerKeys& keys);
transcribe_status finish_diarizer(ParakeetModel& m);

// Dispatch slots --------------------------------------------------------------------------
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);

// Milliseconds per encoder frame.
double ms_per_frame(const ParakeetHParams& hp);

} // namespace transcribe::parakeet
