/*
 * Declares the whisper model's parts and the entry points that fill them. WhisperHParams comes
 * from read_whisper_hparams and sizes every tensor shape in the WhisperWeights catalogue that
 * build_whisper_weights binds, so it must be read first. WhisperModel holds what its sessions
 * share: the tokenizer, hyper-parameters, weights, backend plan and optional mel front end.
 * WhisperSession holds what one session keeps between runs: the encoder output and K/V cache
 * buffers, the scratch size, learnt thread counts, chunk traces and timers.
 */
#pragma once
// The whisper encoder-decoder: hyper-parameters, weight catalogue, the model and session
// classes, and the two run-time buffers (K/V cache and encoder output).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/arch.h"
#include "backend/backend.h"
#include "blocks/audio_lm/encoder_block.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "audio/mel.h"
#include "api/model.h"
#include "runtime/threads.h"
#include "text/tokenizer.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

// Declared only so read_whisper_hparams can take a pointer without including the gguf header.
struct gguf_context;

namespace transcribe::whisper {

// The family name handed to the weight binders in build_whisper_weights.
constexpr const char* k_family = "whisper";

// Counts start at 0 and token ids at -1 until read_whisper_hparams fills them;
// validate_whisper_hparams holds the rules the filled values must meet.
struct WhisperHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t dec_max_target_positions = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    FrontendKeys fe; // "stt.frontend.*"
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;

    // A front-end value below 1 falls back to a fixed default, 480000 samples or 3000 frames, so a
    // file without these keys still gets window sizes.
    int32_t n_samples() const { return fe.n_samples < 1 ? 480000 : fe.n_samples; }
    int32_t nb_max_frames() const { return fe.nb_max_frames < 1 ? 3000 : fe.nb_max_frames; }
};

// The pre-norm block of the whisper-style audio encoder; the key projection has no bias.
using WhisperEncBlock = audio_lm::EncBlock;

// Pointers into the weight context, null until build_whisper_weights binds them.
struct WhisperDecBlock {
    ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_v_w = nullptr,
                *self_v_b = nullptr, *self_out_w = nullptr, *self_out_b = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_v_w = nullptr,
                *cross_v_b = nullptr, *cross_out_w = nullptr, *cross_out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// Every pointer stays null until bound; dec_blocks is resized to dec_n_layers just before its
// blocks are bound.
struct WhisperWeights {
    ggml_tensor* filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor* enc_pos_emb = nullptr;
    ggml_tensor *enc_final_norm_w = nullptr, *enc_final_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc_blocks;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_pos_emb = nullptr;
    ggml_tensor *dec_final_norm_w = nullptr, *dec_final_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec_blocks;
};

// Self- and cross-attention K and V in their own ggml context and backend buffer, released
// together by free(). kv_cache_init and kv_cache_init_batched fill it and report failure with
// false.
struct WhisperKvCache {
    ggml_tensor* self_k = nullptr;
    ggml_tensor* self_v = nullptr;
    ggml_tensor* cross_k = nullptr;
    ggml_tensor* cross_v = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    // Starts at 1; kv_cache_init_batched takes an explicit batch count.
    int32_t n_batch = 1;
    int32_t head = 0;
    int32_t n_used = 0;
    int32_t n_cross = 0;
    int32_t n_cross_pad = 0;
    bool cross_ready = false;

    void free();
};

// The encoder output in its own context and backend buffer, sized by enc_out_init from n_state and
// n_frames and released by free().
struct WhisperEncOut {
    ggml_tensor* tensor = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_state = 0;
    int32_t n_frames = 0;

    void free();
};

class WhisperModel : public transcribe_model {
public:
    WhisperModel();
    ~WhisperModel() override;
    // Returns the address of the tok member, so the pointer is valid only while the model lives.
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    WhisperHParams hparams;
    WhisperWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_token_ids;
    // Empty until install_mel_from_buffers, which takes this optional by reference, builds it.
    std::optional<MelFrontend> mel;

    // The tokenizer's end-of-text id, 50257 when it has none.
    int32_t eot() const { return tok.eos_id >= 0 ? tok.eos_id : 50257; }
    // Multilingual exactly when the inherited caps report language detection.
    bool multilingual() const { return caps.lang_detect; }
};

// Microseconds summed over all timings of one slot, and how many were added.
struct PerfTimer {
    int64_t us = 0;
    int32_t count = 0;
};

// Indices into WhisperSession::perf_timers.
enum PerfSlot : int {
    perf_enc_build, perf_enc_alloc, perf_enc_compute, perf_enc_get,
    perf_cross_build, perf_cross_alloc, perf_cross_compute,
    perf_prompt_build, perf_prompt_alloc, perf_prompt_compute, perf_prompt_get, perf_prompt_cpu,
    perf_step_build, perf_step_alloc, perf_step_compute, perf_step_get, perf_step_cpu,
    perf_prompt_suppress, perf_prompt_ts, perf_prompt_sample, perf_prompt_logprob,
    perf_step_suppress, perf_step_ts, perf_step_sample, perf_step_logprob,
    // Stays last so its value is the number of slots and sizes perf_timers; new slots go before
    // it.
    perf_slot_count
};

class WhisperSession : public transcribe_session {
public:
    ~WhisperSession() override;
    // Zeroing the recorded size when the scratch is released keeps the session from counting a
    // freed context as still present.
    void on_scratch_released() override { compute_ctx_size = 0; }

    // Bytes of the current scratch context, 0 when there is none.
    uint64_t compute_ctx_size = 0;
    WhisperEncOut enc_out;
    std::vector<float> enc_out_host;
    int32_t last_n_audio_ctx = 0;
    std::vector<float> mel_frames;
    WhisperKvCache kv;
    // Thread counts of the decoder's graphs, each learnt from its own times.
    StepThreads step_threads, cross_threads, prompt_threads;
    bool flash_enc = true;
    bool flash_dec = true;
    std::vector<transcribe_whisper_chunk_trace> chunk_traces;
    // One zero-initialised timer per PerfSlot.
    std::array<PerfTimer, perf_slot_count> perf_timers{};
    int32_t n_chunks = 0;
    std::vector<float> sample_probs;
    // The generated tokens of the last run's committed windows, for inspection.
    std::vector<int32_t> last_generated;
};

// Arch slots.
transcribe_status whisper_load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status whisper_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out);
transcribe_status whisper_run(transcribe_session* session, const float* samples, int n,
                              const transcribe_run_params* params);
transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                    const transcribe_run_params* params);
bool whisper_accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);
transcribe_status whisper_run_validate(const transcribe_session* session, const transcribe_run_params* params);

// Must run before build_whisper_weights, whose tensor shapes all come from hp.
transcribe_status read_whisper_hparams(const gguf_context* ctx, WhisperHParams& hp);
// The checks at the end of read_whisper_hparams; 0 or 4 with the broken rule's message.
transcribe_status validate_whisper_hparams(const WhisperHParams& hp);
// w[i] = 0.5 (1 - cos(2 pi i / n)).
std::vector<float> hann_periodic(int n);
// The front end's settings from the hyper-parameters, without its tables.
MelConfig mel_config_of(const WhisperHParams& hp);
transcribe_status install_mel_from_buffers(const WhisperHParams& hp, std::vector<float> filterbank,
                                           std::vector<float> window, std::optional<MelFrontend>& mel);
// Returns INVALID_ARGUMENT for a null context and GGUF_LOAD_ERROR when any tensor fails to bind.
transcribe_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);
void apply_family_invariants(WhisperModel& model);

// Both return false when the cache cannot be made; the batched form also takes a batch count.
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type);
// The cache element type for the session's K/V option.
ggml_type kv_cache_type(const WhisperModel& model, int32_t kv_option);
// Returns false when the buffer cannot be made.
bool enc_out_init(WhisperEncOut& out, ggml_backend_t backend, int32_t n_state, int32_t n_frames);

// The session's scratch context, at least `bytes` large; false when it cannot be made.
bool ensure_compute_ctx(WhisperSession& session, uint64_t bytes);

// The chunk traces of the session's last single run.
const std::vector<transcribe_whisper_chunk_trace>& chunk_traces(const transcribe_session* session);

} // namespace transcribe::whisper
