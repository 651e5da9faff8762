// Loading a canary GGUF file into a CanaryModel (capabilities, keys, tokenizer and the ids the
// prompts use, front end, weights and their load-time rewrites), and session creation.
#include <memory>
#include <utility>

#include "api/family_load.h"
#include "api/loader.h"
#include "api/mel_install.h"
#include "arch/canary/canary_model.h"
#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "debug/log.h"

namespace transcribe::canary {
namespace {

// Bits of the model's feature mask that this family sets. The prefix bit is set or cleared per
// file in load.
constexpr uint64_t k_feature_recognition = uint64_t(1) << 3;
constexpr uint64_t k_feature_pnc = uint64_t(1) << 4;
constexpr uint64_t k_feature_prefix = uint64_t(1) << 10;

// Leaves the profile untouched when the file gives no decoder length. kv_values_per_token counts
// one K and one V row of d_model values per layer, so d_model 1024 with 4 layers gives 8192.
// ms_per_frame is 8 × 160 × 1000 / 16000 = 80 ms.
void set_decoder_profile(const CanaryHParams& hp, DecoderProfile& p) {
    if (hp.dec_max_position <= 0) return;
    p.has_decoder = true;
    p.has_cross_kv = true;
    p.max_positions = hp.dec_max_position;
    p.min_token_budget = k_min_token_budget;
    p.prompt_tokens = 0; // the prompt varies with the request
    p.kv_values_per_token = 2 * int64_t(hp.dec_d_model) * hp.dec_n_layers;
    const int32_t S = hp.encoder.subsampling_factor;
    if (S > 0 && hp.fe.hop_length > 0 && hp.fe.sample_rate > 0)
        p.ms_per_frame = double(S) * hp.fe.hop_length * 1000.0 / hp.fe.sample_rate;
}

// Every id the prompts embed or the decoder stops on must name a row of the embedding.
transcribe_status check_token_ids(const CanaryHParams& hp) {
    const SpecialTokens& s = hp.special;
    const std::pair<const char*, int32_t> special[] = {
        {"startoftranscript", s.startoftranscript}, {"startofcontext", s.startofcontext}, {"endoftext", s.endoftext},
        {"pad", s.pad}, {"nospeech", s.nospeech}, {"pnc", s.pnc}, {"nopnc", s.nopnc}, {"itn", s.itn},
        {"noitn", s.noitn}, {"timestamp", s.timestamp}, {"notimestamp", s.notimestamp}, {"diarize", s.diarize},
        {"nodiarize", s.nodiarize}, {"spkchange", s.spkchange}, {"audioseparator", s.audioseparator},
        {"transcribe", s.transcribe}, {"translate", s.translate}};
    const int32_t V = hp.dec_vocab_size;
    for (const auto& [name, id] : special) {
        // -1 is the absent marker from read_special and passes. With V = 1000, 999 passes, while
        // 1000 and -2 fail.
        if (id < V && (id >= 0 || id == -1)) continue;
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: special token %s id %d outside the vocabulary (%d)", name, id, V);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // A stored -1 would pass the loop above, so the three required ids are checked again for being
    // present.
    if (s.startoftranscript < 0 || s.endoftext < 0 || s.pad < 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: required special token ids must not be negative");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Language ids have no absent marker, so each one must lie in [0, V).
    for (size_t i = 0; i < hp.lang_ids.size(); ++i) {
        const int32_t id = hp.lang_ids[i];
        if (id >= 0 && id < V) continue;
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: language %s token id %d outside the vocabulary (%d)",
                hp.lang_codes[i].c_str(), id, V);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Only the upper bound is needed, because check_vocabulary has already rejected a negative
    // eos.
    if (hp.eos_token_id >= V) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: eos id (%d) outside the vocabulary (%d)", hp.eos_token_id, V);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Needs m.tok filled by read_common_keys and the special ids from read_canary_hparams. An empty
// tokenizer skips the size match. Its eos falls back to endoftext.
transcribe_status check_vocabulary(CanaryModel& m) {
    CanaryHParams& hp = m.hparams;
    const int32_t n = int32_t(m.tok.pieces.size());
    if (n >= 1 && n != hp.dec_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n,
                hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id >= 0 ? m.tok.eos_id : hp.special.endoftext;
    if (hp.eos_token_id < 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: GGUF tokenizer has no eos_token_id and no "
                                            "stt.canary.special.endoftext_id \xE2\x80\x94 regenerate GGUF");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return check_token_ids(hp);
}

transcribe_status install_mel(const Loader& loader, CanaryModel& m) {
    const CanaryHParams& hp = m.hparams;
    MelConfig c = frontend_mel_config(hp.fe);
    // These settings are fixed for the family whatever the file's window and normalize keys say,
    // though validate has already required "hann" and "per_feature".
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return install_mel_frontend(loader, c, k_family, m.mel);
}

} // namespace

// The arch pointer is what init_context compares against before its static_cast.
CanaryModel::CanaryModel() { arch = &canary::arch; }

// Each fused or promoted buffer is freed before its context. The weights and storage are released
// after them, and the mel front end last.
CanaryModel::~CanaryModel() {
    safe_buffer_free(bn_buffer);
    if (bn_ctx) free_ggml_context(bn_ctx);
    safe_buffer_free(pw_buffer);
    if (pw_ctx) free_ggml_context(pw_ctx);
    load_common::release_model_parts(weight_ctx, storage, plan);
    mel.reset();
}

// Passed to read_common_keys to set the capabilities every canary file has, whatever its keys say.
void apply_family_invariants(transcribe_model& m) {
    m.caps.sample_rate = 16000;
    m.caps.translate = true;
    m.caps.timestamps = 0;
    m.features |= k_feature_recognition | k_feature_pnc;
}

// Each step needs the ones before it. Hyper-parameters come before the prefix feature and profile,
// the vocabulary check before the front end, and the weights before batch-norm fusion and the
// F16-to-F32 promotion. The unique_ptr frees a partial model on any early return.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out == nullptr || loader.ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<CanaryModel>();
    transcribe_status st = load_common::read_common_keys(loader, *m, m->tok, k_default_variant, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_canary_hparams(loader.ctx, m->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const CanaryHParams& hp = m->hparams;
    // The prefix bit is set only for canary2 files that can encode a prefix, either with one
    // tokenizer or with sub-vocabularies. Otherwise it is cleared, even if the common keys set it.
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.sub_codes.empty()))
        m->features |= k_feature_prefix;
    else
        m->features &= ~k_feature_prefix;
    m->caps.max_audio_ms = canary_max_audio_ms(hp);
    set_decoder_profile(hp, m->decoder_profile);
    st = check_vocabulary(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (hp.fe.sample_rate != 16000) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: front-end sample rate %d is not 16000", hp.fe.sample_rate);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    st = install_mel(loader, *m);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::load_tensors(loader, params, k_family, *m, m->weight_ctx, m->plan, m->storage,
                                       [&](ggml_context* ctx) { return build_canary_weights(ctx, hp, m->weights); });
    if (st == TRANSCRIBE_STATUS_OK)
        st = fastconformer::fuse_batch_norm(m->weights.enc.blocks, hp.encoder.d_model, m->plan.backends.back(),
                                            m->bn_ctx, m->bn_buffer);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::promote_conv_pw_f16_to_f32_on_cpu(
            m->plan, fastconformer::conv_pw_f16_slots(m->weights.enc.blocks), k_family, m->pw_ctx, m->pw_buffer);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // The arch check is what makes the static_cast below valid.
    if (model == nullptr || out == nullptr || model->arch != &canary::arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto& m = static_cast<const CanaryModel&>(*model);
    auto s = std::make_unique<CanarySession>();
    encdec::configure_session(*s, model, m.plan.kind, params);
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::canary
