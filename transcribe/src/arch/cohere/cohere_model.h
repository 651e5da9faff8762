#pragma once
// The cohere_asr recogniser: a FastConformer encoder projected to the width of a pre-norm
// Transformer decoder, which attends to it through cross-attention and decodes greedily under a
// fixed ten-token task prompt.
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

namespace transcribe::cohere {

constexpr const char* k_family = "cohere";
constexpr const char* k_default_variant = "cohere-asr";
constexpr int32_t k_prompt_tokens = 10;
constexpr int32_t k_min_token_budget = 512;

struct CohereHParams {
    fastconformer::EncoderHParams encoder; // n_layers .. pos_emb_max_len, use_bias
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_inner = 0;
    int32_t dec_max_seq_len = 0;
    std::string dec_activation;
    int32_t vocab_size = 0;
    int32_t decoder_start_token_id = 0;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    bool log_softmax = true;
    bool tied_weights = true;
    FrontendKeys fe; // "stt.frontend.*"
};

struct CohereWeights {
    fastconformer::EncoderWeights enc;
    ggml_tensor *enc_dec_proj_w = nullptr, *enc_dec_proj_b = nullptr;
    encdec::DecoderWeights dec; // the head is the token embedding, tied
};

// A ggml context and the back-end buffer holding its tensors.
struct OwnedTensors {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    void free();
};

class CohereModel : public transcribe_model {
public:
    CohereModel();
    ~CohereModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    CohereHParams hparams;
    CohereWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    OwnedTensors folded_bn, folded_q_bias, promoted_conv;
    std::optional<MelFrontend> mel;
};

// The session of the shared encoder-decoder run.
class CohereSession final : public encdec::EncDecSession {};

// Slots of the dispatch table.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

void apply_family_invariants(transcribe_model& model);
transcribe_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& hp);
transcribe_status build_cohere_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w);
int64_t cohere_max_audio_ms(const CohereHParams& hp);
int32_t cohere_predict_t_enc(int64_t n_mel_frames, int32_t subsampling_factor);
void fill_decoder_profile(const CohereHParams& hp, DecoderProfile& profile);

// Load-time rewrites of the bound weights.
transcribe_status fuse_batch_norm(CohereModel& m);
transcribe_status fuse_encoder_q_bias(CohereModel& m);
transcribe_status promote_conv_pw_to_f32_on_cpu(CohereModel& m);

// The decoder's shape for the shared decoder graphs.
encdec::DecoderShape decoder_shape(const CohereHParams& hp);

// The encoder graph: the shared FastConformer, then the projection to the decoder width.
struct CohereEncoderBuild {
    fastconformer::EncoderBuild enc;
    ggml_tensor* proj_out = nullptr; // "enc_dec_proj.out" [Hd, T]
    ggml_cgraph* graph = nullptr;
};
CohereEncoderBuild build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                       int n_mel_frames, ggml_type attn_type, const char* backend_name, bool flash);

// The ten prompt pieces for `language` ("en" when null); false when the language is not one
// the prompt may carry.
bool prompt_pieces(const CohereModel& m, const char* language, std::vector<std::string>& pieces);
// The prompt ids; 1 (after a log line for a missing piece) when a piece is not in the vocabulary.
transcribe_status prompt_ids(const CohereModel& m, const char* language, const char* label, std::vector<int32_t>& ids);

// Decoder context length of a session: its n_ctx when within the file's limit, else the limit.
int32_t decoder_context(const CohereModel& m, int32_t session_n_ctx);
// Tokens the decoder may produce for T_enc encoder frames (the first token included).
int32_t token_budget(const CohereModel& m, int32_t t_enc, int32_t n_ctx);
// The decoded text of `tokens`, and the same without its one leading space.
void transcript_texts(const CohereModel& m, const std::vector<int32_t>& tokens, std::string& raw, std::string& text);
// The transcript of `tokens` into the session's result (text, second text, one segment).
void write_result(transcribe_session& s, const CohereModel& m, const std::vector<int32_t>& tokens);

inline ggml_type kv_cache_type(int32_t kv_option) {
    return kv_option == TRANSCRIBE_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}
inline ggml_type attention_type(int32_t kv_option) {
    return kv_option == TRANSCRIBE_KV_F32 ? GGML_TYPE_F32 : kv_option == TRANSCRIBE_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_COUNT;
}

} // namespace transcribe::cohere
