#pragma once
// The canary recogniser: a FastConformer encoder and a pre-norm Transformer decoder that reads
// the encoder through cross-attention and decodes greedily after a task prompt (transcribe or
// translate, source and target language, punctuation, an optional transcript prefix).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/encdec_decoder.h"
#include "blocks/encdec_run.h"
#include "blocks/fastconformer.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe::canary {

constexpr const char* k_family = "canary";
constexpr const char* k_default_variant = "canary";
constexpr int32_t k_min_token_budget = 512;
// The model limit when the file gives no positive decoder length.
constexpr int32_t k_fallback_context = 1024;

// Prompt and control token ids of the file; -1 where the file names none.
struct SpecialTokens {
    int32_t startoftranscript = -1, startofcontext = -1, endoftext = -1, pad = -1, nospeech = -1;
    int32_t pnc = -1, nopnc = -1, itn = -1, noitn = -1, timestamp = -1, notimestamp = -1;
    int32_t diarize = -1, nodiarize = -1, spkchange = -1, audioseparator = -1, transcribe = -1, translate = -1;
};

struct CanaryHParams {
    fastconformer::EncoderHParams encoder; // n_layers .. pos_emb_max_len and use_bias from the file
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t dec_max_position = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool encoder_decoder_proj = false;
    bool single_sp = false;
    // Per-language sub-vocabularies: language i owns ids [offset_i, offset_i + size_i).
    std::vector<std::string> sub_codes;
    std::vector<int32_t> sub_offsets;
    std::vector<int32_t> sub_sizes;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    std::string prompt_format;
    SpecialTokens special;
    // Language-token table: lang_codes[i] is prompted with lang_ids[i].
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_ids;
    std::vector<std::string> translation_pairs; // "src>tgt"
    FrontendKeys fe; // "stt.frontend.*"
};

struct CanaryWeights {
    fastconformer::EncoderWeights enc;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr; // only with encoder_decoder_proj
    encdec::DecoderWeights dec;                       // dec.embed.*, dec.layer.%d.*, dec.norm.*, dec.head.*
};

class CanaryModel : public transcribe_model {
public:
    CanaryModel();
    ~CanaryModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    CanaryHParams hparams;
    CanaryWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* pw_ctx = nullptr;
    ggml_backend_buffer_t pw_buffer = nullptr;
    std::optional<MelFrontend> mel;
};

// The session of the shared encoder-decoder run.
class CanarySession final : public encdec::EncDecSession {};

// Slots of the dispatch table.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);
transcribe_status run_validate(const transcribe_session* session, const transcribe_run_params* params);

void apply_family_invariants(transcribe_model& model);
transcribe_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& hp);
transcribe_status build_canary_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w);
// The duration whose encoder output just fills pos_emb_max_len frames (0: no limit known).
int64_t canary_max_audio_ms(const CanaryHParams& hp);
// Encoder frames of n mel frames after subsampling by `factor`.
int32_t canary_predict_t_enc(int32_t n_mel_frames, int32_t factor);
// Positions of the decoder: the session's request when it is below the model's limit.
int32_t decoder_context(const CanaryHParams& hp, int32_t session_n_ctx);

inline ggml_type kv_cache_type(int32_t kv_option) {
    return kv_option == TRANSCRIBE_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

} // namespace transcribe::canary
