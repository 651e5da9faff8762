/*
 * Declares the funasr_nano family's data and the functions between loading and running it.
 * FunAsrNanoHParams groups the encoder, adaptor, decoder and front-end settings. FunAsrNanoWeights
 * holds the tensors bound from the file; its decoder blocks reach the causal-LM code through
 * block_params and block_view. FunAsrNanoModel owns the weight context, backend plan, storage,
 * tokenizer and front end, and FunAsrNanoSession holds two KV caches and host float buffers. The
 * graph structs name the inputs, outputs and dump points of the encoder, adaptor, prefill and step
 * graphs, and prefill and step also have batched forms.
 */
#pragma once
// The funasr_nano family: the SANM encoder over Kaldi filter-bank features, an adaptor into the
// embedding space of a Qwen-style decoder with a tied head, and greedy decoding after a ChatML
// prompt with language, text-normalisation and hot-word parts.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/sensevoice/sanm_family.h"
#include "audio/kaldi_fbank.h"
#include "backend/backend.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_gate_up.h"
#include "blocks/causal_lm_step_loop.h"
#include "blocks/kv_cache.h"
#include "blocks/sanm_encoder.h"
#include "ggml.h"
#include "text/prompting.h"
#include "text/tokenizer.h"
#include "transcribe.h"
#include "weights/weights.h"

namespace transcribe {
class Loader;
struct Arch;
} // namespace transcribe

namespace transcribe::funasr_nano {

inline constexpr const char* k_family = "funasr_nano";
inline constexpr const char* k_default_variant = "fun-asr-nano-2512";
inline constexpr const char* k_itn_variant = "fun-asr-mlt-nano-2512";
// ChatML turn markers; their token ids are kept in ChatTokens as im_start and im_end.
inline constexpr const char* k_im_start = "<|im_start|>";
inline constexpr const char* k_im_end = "<|im_end|>";
// Position counts for prompt text (48) and for generated tokens (256); k_reserve is their sum,
// 304.
inline constexpr int k_prompt_reserve = 48;
inline constexpr int k_generation_reserve = 256;
inline constexpr int k_reserve = k_prompt_reserve + k_generation_reserve;

// Counts default to zero until read_funasr_nano_hparams fills them. Only layer_norm_eps and
// use_low_frame_rate start with nonzero values.
struct AdaptorHParams {
    int32_t n_blocks = 0;
    int32_t encoder_dim = 0;
    int32_t llm_dim = 0;
    int32_t pre_ffn_dim = 0;
    int32_t block_ffn_dim = 0;
    int32_t n_heads = 0;
    int32_t d_head = 0;
    float layer_norm_eps = 1e-5f;
    std::string activation;
    int32_t downsample_rate = 0;
    bool use_low_frame_rate = true;
};

// block_params copies n_heads, n_kv_heads, head_dim, max_position_embeddings (as the original
// context), rms_norm_eps and rope_theta into causal_lm::BlockParams. The remaining fields give
// weight shapes.
struct DecoderHParams {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;
    float rms_norm_eps = 1e-6f;
    float rope_theta = 1e6f;
    // No separate output projection is held: FunAsrNanoWeights has token_embd and output_norm
    // only.
    bool tie_word_embeddings = true;
    std::string activation;
};

struct FunAsrNanoHParams {
    sanm_family::SanmEncoderKeys encoder;
    AdaptorHParams adaptor;
    DecoderHParams decoder;
    sanm_family::KaldiLfrKeys frontend;
    bool apply_cmvn = false;
    // Stays -1 until read from the file.
    int32_t eos_id = -1;
};

struct AdaptorBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// gate and up are bound separately, but block_view hands the causal-LM block only gate_up and
// down.
struct DecBlock {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    ggml_tensor* gate_up = nullptr; // packed at load
};

struct FunAsrNanoWeights {
    sanm::SanmEncoderWeights encoder;
    ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecBlock> layers;
    ggml_tensor* output_norm = nullptr;
};

// Ids of the chat special tokens; -1 marks an id not yet set.
struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// tokenizer() returns the address of tok, so the pointer is valid only while the model lives.
class FunAsrNanoModel : public transcribe_model {
public:
    ~FunAsrNanoModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    FunAsrNanoHParams hparams;
    FunAsrNanoWeights weights;
    // The context that the tensors in weights belong to.
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<KaldiFbankFrontend> frontend;
    ChatTokens chat;
    // Milliseconds of audio per audio token; 0 when the file's sizes leave it undefined.
    double ms_per_audio_token = 0.0;
};

// Holds two separate KV caches, kv and kv_batched, plus host float buffers; flash_enc and
// flash_dec both start as true.
struct FunAsrNanoSession : transcribe_session {
    ~FunAsrNanoSession() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    std::vector<float> features;
    std::vector<float> positions;
    std::vector<float> encoded;
    std::vector<float> adapted;
    bool flash_enc = true;
    bool flash_dec = true;
};

struct FunAsrNanoEncoderGraph {
    ggml_tensor* features = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* embed_out = nullptr;
    sanm::SanmEncoderTaps taps;
    ggml_cgraph* graph = nullptr;
};

struct FunAsrNanoAdaptorGraph {
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* linear1 = nullptr;
    ggml_tensor* linear2 = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Single-prompt prefill with both token ids and audio embeddings as inputs. with_audio,
// block_first, block_last and before_head are intermediate points between token_emb and logits.
struct FunAsrNanoPrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* with_audio = nullptr;
    ggml_tensor* block_first = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* before_head = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Records the n_kv it was built for, since a step graph's shapes are fixed to that KV length.
struct FunAsrNanoStepGraph {
    ggml_tensor* input_id = nullptr;
    ggml_tensor* position = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

// One padded prefill over U prompts of up to T tokens (slots outermost).
struct FunAsrNanoBatchedPrefillGraph {
    ggml_tensor* ids = nullptr;       // I32 [T, U]
    ggml_tensor* audio = nullptr;     // F32 [hidden, T*U], zero outside audio positions
    ggml_tensor* keep = nullptr;      // F32 [1, T*U], 0 at audio positions
    ggml_tensor* positions = nullptr; // I32 [T*U]
    ggml_tensor* mask = nullptr;      // F16 [T, T*U], causal per slot
    ggml_tensor* kv_rows = nullptr;   // I64 [T*U]
    ggml_tensor* last_rows = nullptr; // I32 [1, U]
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
    // Sizes the graph was built for: padded tokens per slot, the largest audio count of any slot,
    // and the slot count.
    int32_t n_tokens = 0;
    int32_t n_audio_max = 0;
    int32_t n_batch = 0;
};

// Inputs and outputs come from causal_lm::StepBatchedIO; n_kv and n_batch are the sizes the graph
// was built for.
struct FunAsrNanoBatchedStepGraph {
    causal_lm::StepBatchedIO io;
    ggml_tensor* logits = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 0;
};

transcribe_status read_funasr_nano_hparams(const gguf_context* ctx, FunAsrNanoHParams& hp);
void apply_family_invariants(transcribe_model& model);
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp);
transcribe_status build_funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w);

FunAsrNanoEncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int n_frames);
FunAsrNanoAdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int n_frames);
int compute_fake_token_len(int n_frames, bool use_low_frame_rate);
FunAsrNanoPrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           const causal_lm::KvCache& cache, int n_prompt, int n_audio, int prefix,
                                           int suffix, bool flash, bool last_only);
FunAsrNanoStepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                     const causal_lm::KvCache& cache, int n_kv, bool flash);

FunAsrNanoBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                          const FunAsrNanoHParams& hp, const causal_lm::KvCache& cache,
                                                          int n_tokens, int n_audio_max, int n_batch, bool flash);
FunAsrNanoBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                    const FunAsrNanoHParams& hp, const causal_lm::KvCache& cache,
                                                    int n_kv, int n_batch, bool flash);

bool resolve_use_itn(const transcribe_model& model, const transcribe_run_params* params);
transcribe_status fit_hotwords(const Tokenizer& tok, const transcribe_run_params* params, int32_t budget,
                               const char* label, prompting::FittedPrompt& out);
transcribe_status encode_with_chat_specials(const Tokenizer& tok, const ChatTokens& chat, const std::string& text,
                                            std::vector<int32_t>& out);
// The user text after the hot-word block: the instruction with its language and ITN parts.
std::string instruction_text(const char* language, bool use_itn);
// Writes the prompt's token ids to out; audio_offset is the out-parameter for where the n_audio
// audio positions start.
transcribe_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatTokens& chat, const std::string& hotwords,
                                           const char* language, bool use_itn, int n_audio, std::vector<int32_t>& out,
                                           int& audio_offset);
// Caller text that would write a chat marker is refused (1) before anything is encoded.
transcribe_status check_caller_text(const transcribe_run_params* params, const char* label);
// Output budget for `n_audio` audio tokens within `room` positions.
int output_budget(const FunAsrNanoModel& m, int n_audio, int room);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
// The utterances one by one through `run`, each result captured with its status.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params);
// Batched counterpart of run_batch_serial over the same arguments: n utterances given as sample
// pointers and counts.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

} // namespace transcribe::funasr_nano
