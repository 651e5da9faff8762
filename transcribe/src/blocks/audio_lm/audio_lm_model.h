#pragma once
// What every audio-language model object (qwen3_asr, moss) holds besides its own keys and
// weights: the tokenizer, the weight memory and back-ends, the packed gate/up copies and the
// log-mel front end. Released together, in load order reversed.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "blocks/audio_lm/load_steps.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/causal_lm_gate_up.h"
#include "blocks/kv_cache.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "weights/gguf_kv.h"
#include "weights/weights.h"

namespace transcribe::audio_lm {

// The "decoder.*" keys both families read into their hyper-parameters.
struct DecoderKeys {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
};

// Logs the formatted line as an error and returns the GGUF load error.
transcribe_status refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// True when every value is at least 1.
bool all_positive(std::initializer_list<int32_t> values);

// Refuses (GGUF load error, "<family>: ..." message) a decoder whose extents are not all
// positive, whose heads do not group over the K/V heads, or whose activation is not SiLU.
transcribe_status check_decoder_keys(const DecoderKeys& hp, const char* family);
// The decoder values no tensor shape bounds, read under "<prefix>decoder.": a block count the
// file's tensors can back, an RMS-norm epsilon and a RoPE base that are finite and above zero.
void check_decoder_values(KeyReader& r, const DecoderKeys& hp, const char* prefix);
// Refuses a tokenizer whose size is not the decoder's vocabulary or that has no end of sequence.
transcribe_status check_tokenizer_vocab(int32_t n_pieces, int32_t dec_vocab_size, int32_t eos_id,
                                        const char* family);

class Model : public transcribe_model {
public:
    ~Model() override;
    const Tokenizer* tokenizer() const override { return &vocab; }
    WeightParts weight_parts() { return {weights_ctx, backend_plan, weight_storage, packed_gate_up}; }

    Tokenizer vocab;
    ggml_context* weights_ctx = nullptr;
    BackendPlan backend_plan;
    load_common::WeightStorage weight_storage;
    causal_lm::PackedGateUpHandles packed_gate_up;
    std::optional<MelFrontend> frontend;
};

// What a session of either family keeps between runs: the decoder's K/V caches (one for single
// runs, one grown for batches), the last log-mel input and the flash-attention choices.
struct Session : transcribe_session {
    ~Session() override;

    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_batched;
    std::vector<float> mel;
    bool encoder_use_flash = true;
    bool decoder_use_flash = true;
};

} // namespace transcribe::audio_lm
