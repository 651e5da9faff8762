#pragma once
// Loading steps the audio-language families (qwen3_asr, moss) share: their common front-end
// keys and log-mel front end, and the tensor pass (bind, back-ends, weights, packed gate/up).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/family_load.h"
#include "api/model.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/causal_lm_gate_up.h"
#include "blocks/kv_cache.h"
#include "text/tokenizer.h"
#include "ggml.h"
#include "transcribe.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe {
class Loader;
}

namespace transcribe::audio_lm {

// Reads the shared front-end keys, then pad_mode, center and mel_norm (optional) and the
// optional chunk sizes; the first failure's status.
transcribe_status read_frontend_keys(const gguf_context* ctx, const char* family, FrontendKeys& fe);
// Refuses (4, "<family>: ..." message) a front end the encoder cannot use: a rate other than
// 16000, unusable FFT geometry, or a mel count other than the encoder's.
transcribe_status check_frontend(const FrontendKeys& fe, int32_t encoder_mels, const char* family);
// The model's log-mel front end from the keys and the optional "frontend.mel_filterbank" and
// "frontend.window" tensors.
transcribe_status build_frontend(const Loader& loader, const FrontendKeys& fe, const char* family,
                                 std::optional<MelFrontend>& out);

// The shared first load step (variant, capabilities, languages, tokenizer).
using load_common::read_common_keys;
// Thread count, K/V option and (from records of at least 20 bytes) n_ctx of the session parameters.
void apply_session_params(transcribe_session& s, const transcribe_session_params* params);
// ggml type of a decoder K/V cache for the session's K/V option: F32 for TRANSCRIBE_KV_F32, else F16.
int kv_cache_type(int32_t kv_option);
// The session's n_ctx when it is above 0 and below the model's context, else the model's.
int context_limit(int32_t session_n_ctx, int32_t model_positions);
// Clears a cache that holds at least `positions`, else replaces it by one that does; false when
// the new one cannot be allocated.
bool reuse_or_grow_cache(causal_lm::KvCache& cache, ggml_backend_t backend, int positions, int head_dim,
                         int n_kv_heads, int n_layers, int type);

// A new session's first decoder cache of `positions` rows; false after logging "<family>
// init_context: KV cache allocation failed (n_ctx=..., ...) — out of memory.".
bool first_session_cache(causal_lm::KvCache& cache, ggml_backend_t backend, int positions, int head_dim,
                         int n_kv_heads, int n_layers, int32_t kv_option, const char* family);
// A run's decoder cache of at least `positions` rows, cleared (reuse_or_grow_cache); when it
// cannot be allocated, logs "<family> run: KV cache allocation failed (...)" and returns 7.
transcribe_status run_cache(causal_lm::KvCache& cache, ggml_backend_t backend, int positions, int head_dim,
                            int n_kv_heads, int n_layers, int32_t kv_option, const char* family);

// A token id read from a file must index a row of the vocabulary.
bool id_in_vocab(int32_t id, int32_t vocab);

struct WeightParts {
    ggml_context*& ctx;
    BackendPlan& plan;
    load_common::WeightStorage& storage;
    causal_lm::PackedGateUpHandles& packed;
};

// Reopens the file for its tensor headers, binds them with `bind`, creates the back-ends, loads
// the weights and packs every decoder block's gate and up projections (`gate_up` lists them once
// bound). Sets the model's primary back-end and its name.
transcribe_status load_tensors(const Loader& loader, const transcribe_model_load_params* params, const char* family,
                               transcribe_model& model, WeightParts parts, int n_embd, int n_ff,
                               const std::function<transcribe_status(ggml_context*)>& bind,
                               const std::function<std::vector<causal_lm::GateUpEntry>()>& gate_up);
// Tear-down: packed copies, then weight headers, weight memory and back-ends.
void release_parts(WeightParts parts, transcribe_model& model);

} // namespace transcribe::audio_lm
