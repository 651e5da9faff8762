// Loading a qwen3_asr model file and creating its sessions.
#include <memory>

#include "api/loader.h"
#include "arch/arch.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "blocks/flash_attention_env.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr uint64_t k_feature_bits = (1u << 3) | (1u << TRANSCRIBE_FEATURE_VOCABULARY) |
                                    (1u << TRANSCRIBE_FEATURE_CONTEXT_PROMPT);
// The position count that each session's first cache is created with in init_context.
constexpr int32_t k_first_cache_positions = 2048;

// Each piece must resolve. The first missing one fails the load with a GGUF load error and leaves
// the later ids unset.
transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& ct) {
    const std::pair<const char*, int32_t*> pieces[] = {{"<|im_start|>", &ct.im_start}, {"<|im_end|>", &ct.im_end},
                                                       {"\xC4\x8A", &ct.newline},      {"system", &ct.system},
                                                       {"user", &ct.user},             {"assistant", &ct.assistant}};
    for (auto [piece, id] : pieces) {
        *id = tok.find(piece);
        if (*id < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: chat-template piece \"%s\" not in tokenizer", piece);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// (L - 304) x hop x 8000 / rate: the audio that leaves room for the prompt and the answer.
int64_t max_audio_ms_for(const QwenAsrHParams& hp) {
    const int64_t L = hp.dec_max_position_embeddings;
    // Below 305 positions no audio fits and 0 is returned; otherwise L - 304 is at least 1. With L
    // 65536, hop 160 and 16 kHz: 65232 x 160 x 8000 / 16000 = 5,218,560 ms.
    if (L < 1 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 || L < 305) return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(L - 304) * uint64_t(hp.fe.hop_length) * 8000u /
                                uint64_t(hp.fe.sample_rate));
}

void write_decoder_profile(transcribe_model& m, const QwenAsrHParams& hp) {
    // The profile is left untouched, with has_decoder at its default, when positions, hop or rate
    // are not positive.
    if (hp.dec_max_position_embeddings < 1 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0) return;
    DecoderProfile& p = m.decoder_profile;
    p.has_decoder = true;
    p.has_cross_kv = false;
    p.max_positions = hp.dec_max_position_embeddings;
    p.prompt_tokens = 48;
    p.min_token_budget = k_answer_reserve;
    // One decoder position covers 8 mel frames, from three stride-2 halvings; a hop of 160 at 16
    // kHz gives 80 ms.
    p.ms_per_frame = double(hp.fe.hop_length) * 8.0 * 1000.0 / double(hp.fe.sample_rate);
    // K and V are stored for every layer: 8 kv heads of 128 over 28 layers store 8 x 128 x 28 x 2
    // = 57344 values per token.
    p.kv_values_per_token = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim * hp.dec_n_layers * 2;
}

// Ids the prompt builder writes must index rows of the embedding table.
transcribe_status check_prompt_ids(const QwenAsrHParams& hp) {
    const std::pair<const char*, int32_t> ids[] = {{"audio_token_id", hp.audio_token_id},
                                                   {"audio_start_token_id", hp.audio_start_token_id},
                                                   {"audio_end_token_id", hp.audio_end_token_id}};
    for (auto [name, id] : ids) {
        if (!audio_lm::id_in_vocab(id, hp.dec_vocab_size)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: %s %d outside the vocabulary (%d)", name, id,
                    hp.dec_vocab_size);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Called back by read_common_keys during load.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= k_feature_bits;
}

int context_limit(const QwenAsrSession& s, const QwenAsrHParams& hp) {
    return audio_lm::context_limit(s.n_ctx, hp.dec_max_position_embeddings);
}

// The model stays in a unique_ptr until every step succeeds, so each early return frees it and
// only success hands it to *out. Chat tokens need the tokenizer read by read_common_keys, and
// every later check needs hp read first.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<QwenAsrModel>();
    m->arch = &arch;
    transcribe_status st =
        audio_lm::read_common_keys(loader, *m, m->vocab, k_default_variant, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = resolve_chat_tokens(m->vocab, m->chat_tokens);
    QwenAsrHParams& hp = m->hparams;
    if (st == TRANSCRIBE_STATUS_OK) st = read_qwen3_asr_hparams(loader.ctx, hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->caps.max_audio_ms = max_audio_ms_for(hp);
    write_decoder_profile(*m, hp);

    // The end-of-sequence id comes from the tokenizer, not from the hparams keys, and must also
    // lie in the decoder vocabulary.
    hp.eos_token_id = m->vocab.eos_id;
    const int32_t n_pieces = static_cast<int32_t>(m->vocab.pieces.size());
    st = audio_lm::check_tokenizer_vocab(n_pieces, hp.dec_vocab_size, hp.eos_token_id, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!audio_lm::id_in_vocab(hp.eos_token_id, hp.dec_vocab_size)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: eos_token_id %d outside the vocabulary (%d)",
                hp.eos_token_id, hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if ((st = check_prompt_ids(hp)) != TRANSCRIBE_STATUS_OK) return st;
    if ((st = audio_lm::build_frontend(loader, hp.fe, k_family, m->frontend)) != TRANSCRIBE_STATUS_OK) return st;

    QwenAsrModel& model = *m;
    // Two callbacks are passed: one creates the weight tensors in the given context, and the other
    // lists the decoder blocks' gate/up entries.
    st = audio_lm::load_tensors(
        loader, params, k_family, model, model.weight_parts(), hp.dec_hidden, hp.dec_intermediate,
        [&](ggml_context* ctx) { return build_qwen3_asr_weights(ctx, hp, model.weights); },
        [&] { return audio_lm::gate_up_entries(model.weights.dec_blocks); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // The arch pointer check makes the cast below apply only to models created by this family's
    // load.
    if (model == nullptr || out == nullptr || model->arch != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* m = static_cast<QwenAsrModel*>(model);
    auto s = std::make_unique<QwenAsrSession>();
    s->model = model;
    audio_lm::apply_session_params(*s, params);
    // Runs after the session params, so any flash setting from the environment replaces the one
    // from params.
    flash::apply_env_overrides(s->encoder_use_flash, s->decoder_use_flash);
    const QwenAsrHParams& hp = m->hparams;
    // On failure the unique_ptr frees the session, and nothing is written to *out.
    if (!audio_lm::first_session_cache(s->kv_cache, m->backend_plan.primary, k_first_cache_positions, hp.dec_head_dim,
                                       hp.dec_n_kv_heads, hp.dec_n_layers, s->kv_type, k_family))
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::qwen3_asr
