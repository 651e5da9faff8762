// Loading a moss model file and creating its sessions.
#include <memory>

#include "api/loader.h"
#include "arch/arch.h"
#include "arch/moss/moss_model.h"
#include "blocks/flash_attention_env.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::moss {
namespace {

// Bit 3 plus the diarization bit, OR-ed into the model's feature mask by apply_family_invariants.
constexpr uint64_t k_feature_bits = (1u << 3) | (1u << TRANSCRIBE_FEATURE_DIARIZATION);
// Number of positions the KV cache is first allocated for in init_context.
constexpr int32_t k_first_cache_positions = 2048;

// If any value it divides by or takes as a bound is non-positive, nothing is written and
// has_decoder stays unset.
void write_decoder_profile(transcribe_model& m, const MossHParams& hp) {
    if (hp.dec_max_position_embeddings < 1 || hp.fe.hop_length < 1 || hp.fe.sample_rate < 1) return;
    DecoderProfile& p = m.decoder_profile;
    p.has_decoder = true;
    p.has_cross_kv = false;
    p.max_positions = hp.dec_max_position_embeddings;
    p.prompt_tokens = int32_t(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
    p.min_token_budget = k_generation_reserve;
    // One audio token spans merge × 2 × hop samples. For example, merge 4, hop 160 and 16000 Hz
    // give 4 × 320 × 1000 / 16000 = 80 ms.
    p.ms_per_frame = double(hp.audio_merge_size) * (2.0 * hp.fe.hop_length) * 1000.0 / double(hp.fe.sample_rate);
    // K and V for every KV head, head dimension and layer. For example, 8 heads × 128 × 28 layers
    // × 2 = 57344 values per token.
    p.kv_values_per_token = 2 * int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim * hp.dec_n_layers;
}

// Every id the prompt builder writes must index a row of the embedding table.
transcribe_status check_prompt_ids(const MossHParams& hp) {
    const int32_t V = hp.dec_vocab_size;
    auto bad = [&](const char* what, int32_t id) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moss: %s id %d outside the vocabulary (%d)", what, id, V);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    };
    if (!audio_lm::id_in_vocab(hp.audio_token_id, V)) return bad("audio token", hp.audio_token_id);
    if (!audio_lm::id_in_vocab(hp.eos_id, V)) return bad("end-of-sequence", hp.eos_id);
    const std::pair<const char*, const std::vector<int32_t>*> lists[] = {
        {"prompt prefix", &hp.prompt_prefix_tokens},
        {"prompt suffix", &hp.prompt_suffix_tokens},
        {"digit", &hp.digit_tokens},
        {"instruction head", &hp.prompt_instruction_head_tokens},
        {"instruction tail", &hp.prompt_instruction_tail_tokens}};
    // The instruction lists may be empty after read_moss_hparams clears them, and an empty list
    // adds no checks.
    for (auto [what, list] : lists)
        for (int32_t id : *list)
            if (!audio_lm::id_in_vocab(id, V)) return bad(what, id);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    model.caps.translate = false;
    model.features |= k_feature_bits;
}

int effective_context(const MossSession& s, const MossHParams& hp) {
    return audio_lm::context_limit(s.n_ctx, hp.dec_max_position_embeddings);
}

// The order matters. The vocabulary from read_common_keys supplies bos and eos, which the
// tokenizer and prompt-id checks need. All key checks pass before the frontend and the tensors are
// built. The unique_ptr frees the model on every early return; only success hands ownership to
// *out.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<MossModel>();
    m->arch = &arch;
    transcribe_status st =
        audio_lm::read_common_keys(loader, *m, m->vocab, k_default_variant, apply_family_invariants);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // A chat template of another type is logged by the reader and otherwise ignored.
    (void)read_optional_string_kv(loader.ctx, "tokenizer.chat_template", k_family, "", m->chat_template);
    MossHParams& hp = m->hparams;
    if ((st = read_moss_hparams(loader.ctx, hp)) != TRANSCRIBE_STATUS_OK) return st;
    hp.bos_id = m->vocab.bos_id;
    hp.eos_id = m->vocab.eos_id;
    hp.tokenizer_vocab_size = static_cast<int32_t>(m->vocab.pieces.size());
    st = audio_lm::check_tokenizer_vocab(hp.tokenizer_vocab_size, hp.dec_vocab_size, hp.eos_id, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if ((st = check_prompt_ids(hp)) != TRANSCRIBE_STATUS_OK) return st;
    // The vocabulary feature bit is set only when moss_supports_hotwords accepts the model, and it
    // is ORed on top of the family bits.
    if (moss_supports_hotwords(*m)) m->features |= uint64_t(1) << TRANSCRIBE_FEATURE_VOCABULARY;
    // The profile is written only after every id and key check has passed.
    write_decoder_profile(*m, hp);
    if ((st = audio_lm::build_frontend(loader, hp.fe, k_family, m->frontend)) != TRANSCRIBE_STATUS_OK) return st;

    MossModel& model = *m;
    st = audio_lm::load_tensors(
        loader, params, k_family, model,
        model.weight_parts(), hp.dec_hidden, hp.dec_intermediate,
        [&](ggml_context* ctx) { return build_moss_weights(ctx, hp, model.weights); },
        [&] { return audio_lm::gate_up_entries(model.weights.dec_blocks); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // The arch pointer comparison rejects models of other families, which the static_cast below
    // relies on.
    if (model == nullptr || out == nullptr || model->arch != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* m = static_cast<MossModel*>(model);
    auto s = std::make_unique<MossSession>();
    s->model = model;
    audio_lm::apply_session_params(*s, params);
    flash::apply_env_overrides(s->encoder_use_flash, s->decoder_use_flash);
    const MossHParams& hp = m->hparams;
    // The cache starts at k_first_cache_positions. If allocation fails, the unique_ptr frees the
    // half-built session.
    if (!causal_lm::kv_init(s->kv_cache, m->backend_plan.primary, k_first_cache_positions, hp.dec_head_dim,
                            hp.dec_n_kv_heads, hp.dec_n_layers, audio_lm::kv_cache_type(s->kv_type))) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moss init_context: KV cache allocation failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moss
