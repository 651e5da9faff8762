#pragma once
// The voxtral audio-language model: a whisper-style audio encoder over 30-second log-mel
// chunks, a projector that folds groups of encoder frames into decoder-width audio embeddings,
// and a causal language model that reads them in place of placeholder tokens.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/audio_lm/encoder_block.h"
#include "blocks/audio_lm/audio_lm_model.h"
#include "blocks/audio_lm/decoder_weights.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_gate_up.h"
#include "blocks/kv_cache.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe::voxtral {

constexpr const char* k_family = "voxtral";
constexpr const char* k_default_variant = "voxtral-mini-3b-2507";
// Tokens kept free for the transcript after the prompt.
constexpr int32_t k_generation_reserve = 448;
constexpr int32_t k_prompt_reserve = 16;
// Positions of the single-run cache made with the session; it grows on demand.
constexpr int32_t k_initial_cache = 4096;

struct VoxtralHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t proj_downsample = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_positions = 0;
    bool dec_tie_embeddings = false;
    int32_t dec_vocab_size = 0;
    int32_t audio_token_id = -1;
    FrontendKeys fe; // "stt.frontend.*"
    // From the tokenizer.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
};

// How the audio is cut into encoder chunks (all 0 for a model that cannot encode).
struct ChunkGeometry {
    int64_t samples = 0; // per chunk
    int32_t frames = 0;  // mel frames per chunk
    int32_t tokens = 0;  // audio tokens per chunk
    // Chunks for n samples: ceil(n / samples), at least 1.
    int64_t chunks_for(int64_t n) const { return samples > 0 ? std::max<int64_t>(1, (n + samples - 1) / samples) : 1; }
};
ChunkGeometry chunk_geometry(const VoxtralHParams& hp);

// The pre-norm block of the whisper-style audio encoder; the key projection has no bias.
using VoxtralEncBlock = audio_lm::EncBlock;

// The causal-LM block without query/key norms; gate and up are packed at load.
using VoxtralDecBlock = audio_lm::DecBlock;

struct VoxtralWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor* enc_pos_emb = nullptr;
    ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
    std::vector<VoxtralEncBlock> enc_blocks;
    ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* output = nullptr;
    std::vector<VoxtralDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

// BOS, [INST], [BEGIN_AUDIO], [/INST], [TRANSCRIBE], EOS.
struct PromptSpecials {
    int32_t bos = -1;
    int32_t inst = -1;
    int32_t begin_audio = -1;
    int32_t inst_end = -1;
    int32_t transcribe = -1;
    int32_t eos = -1;
};

// The tokenizer, weight memory, back-ends, packed gate/up copies and front end are those of
// every audio-language model.
class VoxtralModel : public audio_lm::Model {
public:
    VoxtralModel();

    VoxtralHParams hparams;
    VoxtralWeights weights;
    PromptSpecials specials;
};

// K/V caches, log-mel input and flash-attention choices as every audio-language session.
class VoxtralSession : public audio_lm::Session {
public:
    std::vector<float> audio_emb; // audio tokens x H
    // The tokens the last single run generated, for inspection.
    std::vector<int32_t> last_tokens;
};

// Slots of the dispatch table.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

void apply_family_invariants(VoxtralModel& model);
transcribe_status read_voxtral_hparams(const gguf_context* ctx, VoxtralHParams& hp);
transcribe_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w);
int64_t voxtral_max_audio_ms(const VoxtralHParams& hp);
// The decoder-budget record other readers find on the model.
void fill_decoder_budget(const VoxtralHParams& hp, DecoderProfile& budget);
transcribe_status resolve_specials(const Tokenizer& tok, const VoxtralHParams& hp, PromptSpecials& specials);

// The language model as the causal-LM blocks take it (untied head).
causal_lm::DecoderView decoder_view(const VoxtralWeights& w, const VoxtralHParams& hp);

using audio_lm::kv_cache_type;

} // namespace transcribe::voxtral
