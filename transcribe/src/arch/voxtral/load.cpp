// Loading a voxtral GGUF file into a VoxtralModel (capabilities, keys, tokenizer and control
// tokens, front end, weights, packed feed-forward), and session creation.
#include <memory>

#include "api/family_load.h"
#include "api/loader.h"
#include "api/mel_install.h"
#include "arch/voxtral/mel_config.h"
#include "arch/voxtral/voxtral_model.h"
#include "blocks/flash_attention_env.h"
#include "debug/log.h"

namespace transcribe::voxtral {
namespace {

// Feature bits 3 and 9 (instructions).
constexpr uint64_t k_feature_bits = (uint64_t(1) << 3) | (uint64_t(1) << TRANSCRIBE_FEATURE_INSTRUCT);

// Logs the message at error level and always returns a GGUF load error, so each check in this file
// can return the call directly.
transcribe_status fail(const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The tokenizer must describe the decoder's embedding rows, and every id the graphs embed
// or stop on must be one of them.
transcribe_status check_vocabulary(VoxtralModel& m) {
    // Copies bos and eos from the tokenizer into the hyperparameters before checking them. A
    // negative bos passes here and is refused later by resolve_specials in load.
    VoxtralHParams& hp = m.hparams;
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    hp.n_vocab = int32_t(m.vocab.pieces.size());
    // The tokenizer must have exactly one piece per decoder embedding row. For example, 131072
    // pieces against a decoder vocab_size of 131000 stops the load.
    if (hp.n_vocab != hp.dec_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab,
                hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // eos is required because decoding stops on it.
    if (hp.eos_id < 0) return fail("voxtral: GGUF tokenizer has no eos_token_id");
    if (hp.eos_id >= hp.n_vocab || hp.bos_id >= hp.n_vocab) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: bos/eos id (%d/%d) outside the vocabulary (%d)", hp.bos_id,
                hp.eos_id, hp.n_vocab);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The audio placeholder id is written into every audio slot of the prompt, so it must index an
    // embedding row.
    if (hp.audio_token_id >= hp.n_vocab) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: audio_token_id (%d) outside the vocabulary (%d)",
                hp.audio_token_id, hp.n_vocab);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Builds the mel configuration from the front-end hyperparameters, so it has to run after
// read_voxtral_hparams has filled them.
transcribe_status install_mel(const Loader& loader, VoxtralModel& m) {
    return install_mel_frontend(loader, mel_config(m.hparams), k_family, m.frontend);
}

} // namespace

// init_context compares this arch pointer to refuse a model of another family.
VoxtralModel::VoxtralModel() { arch = &voxtral::arch; }

// Fixed capabilities of the family. The feature bits are OR'd in, so bits set by the common key
// reader are kept; load passes this as the read_common_keys callback.
void apply_family_invariants(VoxtralModel& m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = 0;
    m.caps.translate = true;
    m.features |= k_feature_bits;
}

// Looks up each control piece by its text. A negative id from find means the piece is absent, and
// the load fails with that piece named. hp is not used.
transcribe_status resolve_specials(const Tokenizer& tok, const VoxtralHParams& hp, PromptSpecials& s) {
    (void)hp;
    const std::pair<const char*, int32_t*> pieces[] = {
        {"[INST]", &s.inst}, {"[BEGIN_AUDIO]", &s.begin_audio}, {"[/INST]", &s.inst_end}, {"[TRANSCRIBE]", &s.transcribe}};
    for (const auto& [piece, slot] : pieces) {
        *slot = tok.find(piece);
        if (*slot < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: control token \"%s\" not in tokenizer", piece);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    s.bos = tok.bos_id;
    s.eos = tok.eos_id;
    if (s.bos < 0 || s.eos < 0) return fail("voxtral: tokenizer missing bos/eos id");
    return TRANSCRIBE_STATUS_OK;
}

// The load steps run in a fixed order: common keys, family hyperparameters, vocabulary check,
// control tokens, mel front end, then tensors. Each step runs only while st is OK. On any failure
// the unique_ptr frees the partly built model and *out is left unchanged.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out == nullptr || loader.ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<VoxtralModel>();
    transcribe_status st = load_common::read_common_keys(
        loader, *m, m->vocab, k_default_variant,
        [](transcribe_model& model) { apply_family_invariants(static_cast<VoxtralModel&>(model)); });
    if (st == TRANSCRIBE_STATUS_OK) st = read_voxtral_hparams(loader.ctx, m->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The audio length cap and the decoder budget follow from the hyperparameters alone, so they
    // are set right after those are read.
    m->caps.max_audio_ms = voxtral_max_audio_ms(m->hparams);
    fill_decoder_budget(m->hparams, m->decoder_profile);
    st = check_vocabulary(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = resolve_specials(m->vocab, m->hparams, m->specials);
    if (st == TRANSCRIBE_STATUS_OK) st = install_mel(loader, *m);
    // load_tensors builds the weight tensors through the first callback. The second callback lists
    // the decoder blocks' gate and up entries for the packed feed-forward.
    if (st == TRANSCRIBE_STATUS_OK)
        st = audio_lm::load_tensors(
            loader, params, k_family, *m, m->weight_parts(), m->hparams.dec_hidden, m->hparams.dec_intermediate,
            [&](ggml_context* ctx) { return build_voxtral_weights(ctx, m->hparams, m->weights); },
            [&] { return audio_lm::gate_up_entries(m->weights.dec_blocks); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The load time counts from before key reading. Ownership passes to the caller only at this
    // point.
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // A model from another family is refused by its arch pointer before the static_cast below.
    if (model == nullptr || out == nullptr || model->arch != &voxtral::arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto& m = static_cast<const VoxtralModel&>(*model);
    const VoxtralHParams& hp = m.hparams;
    auto s = std::make_unique<VoxtralSession>();
    s->model = model;
    audio_lm::apply_session_params(*s, params);
    // Flash attention is on by default for both encoder and decoder; the environment may switch
    // either one.
    s->encoder_use_flash = true;
    s->decoder_use_flash = true;
    flash::apply_env_overrides(s->encoder_use_flash, s->decoder_use_flash);
    // Allocates an initial KV cache of k_initial_cache positions. run reallocates it when a prompt
    // needs more.
    if (!audio_lm::first_session_cache(s->kv_cache, m.backend_plan.primary, k_initial_cache, hp.dec_head_dim,
                                       hp.dec_n_kv_heads, hp.dec_n_layers, s->kv_type, k_family))
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::voxtral
