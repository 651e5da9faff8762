// Loading a granite_speech file: keys, tokenizer and chat pieces, front end, tensors, folded
// batch norms and the packed gate/up projections of the language model.
#include <memory>

#include "api/family_load.h"
#include "api/loader.h"
#include "api/mel_install.h"
#include "arch/arch.h"
#include "arch/granite/granite_model.h"
#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::granite {
namespace {

transcribe_status read_feature_keys(const gguf_context* ctx, transcribe_model& m) {
    const std::pair<const char*, int> bits[] = {{"stt.capability.speaker_diarization", TRANSCRIBE_FEATURE_DIARIZATION},
                                                {"stt.capability.vocabulary", TRANSCRIBE_FEATURE_VOCABULARY},
                                                {"stt.capability.transcript_prefix", TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX}};
    bool words = false;
    transcribe_status st = read_optional_bool_kv(ctx, "stt.capability.word_timestamps", k_family, false, words);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.caps.timestamps = words ? TRANSCRIBE_TIMESTAMPS_WORD : TRANSCRIBE_TIMESTAMPS_NONE;
    for (const auto& [key, bit] : bits) {
        bool on = false;
        if ((st = read_optional_bool_kv(ctx, key, k_family, false, on)) != TRANSCRIBE_STATUS_OK) return st;
        const uint64_t mask = uint64_t(1) << bit;
        m.features = on ? (m.features | mask) : (m.features & ~mask);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_frontend(const Loader& loader, GraniteModel& m) {
    const GraniteHParams& hp = m.hparams;
    MelConfig c = frontend_mel_config(hp.fe);
    c.window = hp.fe.window;
    c.normalize = hp.fe.normalize;
    c.global_log_mel_max = 1.5f;
    const size_t bins = size_t(hp.fe.n_fft > 0 ? hp.fe.n_fft / 2 + 1 : 0);
    const int fb = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                                                        bins * size_t(hp.fe.num_mels), k_family, c.filterbank);
    const int win = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.window",
                                                         size_t(hp.fe.win_length), k_family, c.window_values);
    if ((fb != 0 && fb != 1) || (win != 0 && win != 1)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status st = validate_mel_config(c, k_family); st != TRANSCRIBE_STATUS_OK) return st;
    m.frontend.emplace(c);
    return TRANSCRIBE_STATUS_OK;
}

void fill_budget(GraniteModel& m) {
    const GraniteHParams& hp = m.hparams;
    const int32_t ratio = window_ratio(hp);
    if (ratio <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 || hp.dec_max_positions <= 0) return;
    DecoderProfile& b = m.decoder_profile;
    b.has_decoder = true;
    b.max_positions = hp.dec_max_positions;
    b.prompt_tokens = 64;
    b.min_token_budget = 256;
    b.ms_per_frame = double(hp.fe.hop_length) * (2.0 * double(hp.window_size) / double(ratio)) * 1000.0 / hp.fe.sample_rate;
    b.kv_values_per_token = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim * hp.dec_n_layers * 2;
    m.ms_per_audio_token = b.ms_per_frame;
}

} // namespace

GraniteModel::~GraniteModel() {
    safe_buffer_free(bn_buffer);
    if (bn_ctx) free_ggml_context(bn_ctx);
    gate_up.free();
    if (weight_ctx) free_ggml_context(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    release_backend_plan(plan);
}

void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = true;
    model.features |= uint64_t(1) << 3;
}

transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
    const std::pair<const char*, int32_t*> required[] = {
        {"<|audio|>", &chat.audio}, {"<|end_of_text|>", &chat.end_of_text}, {"<|pad|>", &chat.pad}};
    for (const auto& [piece, id] : required) {
        *id = tok.find(piece);
        if (*id < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: tokenizer missing required piece \"%s\"", piece);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    chat.start_of_role = tok.find("<|start_of_role|>");
    chat.end_of_role = tok.find("<|end_of_role|>");
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<GraniteModel>();
    GraniteModel& m = *model;
    m.arch = &arch;
    transcribe_status st = load_common::read_common_keys(loader, m, m.tok, "granite-speech", apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_feature_keys(loader.ctx, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    read_string_kv(loader.ctx, "tokenizer.chat_template", m.chat_template);
    if ((st = resolve_chat_tokens(m.tok, m.chat)) != TRANSCRIBE_STATUS_OK) return st;
    if ((st = read_granite_hparams(loader.ctx, m.hparams)) != TRANSCRIBE_STATUS_OK) return st;
    GraniteHParams& hp = m.hparams;
    m.caps.max_audio_ms = granite_max_audio_ms(hp);
    fill_budget(m);
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    hp.pad_id = m.chat.pad;
    hp.tokenizer_vocab = int32_t(m.tok.pieces.size());
    if (hp.tokenizer_vocab != hp.dec_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: tokenizer vocab (%d) != decoder vocab_size (%d)",
                hp.tokenizer_vocab, hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.eos_id < 0 || hp.eos_id >= hp.dec_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: tokenizer has no eos_token_id");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if ((st = build_frontend(loader, m)) != TRANSCRIBE_STATUS_OK) return st;
    st = load_common::load_tensors(loader, params, k_family, m, m.weight_ctx, m.plan, m.storage,
                                   [&](ggml_context* ctx) { return build_granite_weights(ctx, hp, m.weights); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = granite_conformer::fuse_batch_norms(m.weights.enc_blocks, m.plan.backends.back(), k_family, m.bn_ctx,
                                             m.bn_buffer);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = causal_lm::pack_gate_up(m.plan.primary, hp.dec_hidden, hp.dec_intermediate,
                                 audio_lm::gate_up_entries(m.weights.dec_blocks), m.gate_up, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return load_common::new_flash_session<GraniteSession>(model, &arch, params, out);
}

} // namespace transcribe::granite
