// Loading a granite_speech_nar file: keys, tokenizer, front end, tensors and folded batch norms.
#include <memory>

#include "api/family_load.h"
#include "api/loader.h"
#include "arch/arch.h"
#include "arch/granite_nar/granite_nar_model.h"
#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "debug/log.h"

namespace transcribe::granite_nar {
namespace {

// Fills a MelConfig from the hyperparameters with fixed choices: no pre-emphasis, f_min 0 and
// f_max at Nyquist, e.g. 8000 Hz at 16000 Hz. It reads the filterbank and window tensors into that
// config and validates it, and only then stores the front end on the model, so a failed check
// leaves m.frontend empty.
transcribe_status build_frontend(const Loader& loader, GraniteNarModel& m) {
    const GraniteNarHParams& hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = uint32_t(hp.num_mels);
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = float(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.log_clamp_min = 0.0f;
    c.global_log_mel_max = 1.5f;
    // There is one row per rfft bin: an n_fft of 512 gives 257 bins, so the filterbank must hold
    // 257 × num_mels floats. A non-positive n_fft gives 0 bins.
    const size_t bins = size_t(hp.n_fft > 0 ? hp.n_fft / 2 + 1 : 0);
    const int fb = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                                                        bins * size_t(hp.num_mels), k_family, c.filterbank);
    const int win = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.window",
                                                         size_t(hp.win_length), k_family, c.window_values);
    // Either read may return 0 or 1 and still pass; any other result fails the load.
    if ((fb != 0 && fb != 1) || (win != 0 && win != 1)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status st = validate_mel_config(c, k_family); st != TRANSCRIBE_STATUS_OK) return st;
    m.frontend.emplace(c);
    return TRANSCRIBE_STATUS_OK;
}

// Frames per audio token group: block / downsample, 3 without a rate; 0 when the keys give none.
uint32_t token_divisor(const GraniteNarHParams& hp) {
    const int32_t B = hp.prj_block_size, R = hp.prj_downsample_rate;
    // Worked through: block 15 with rate 5 gives 3, block 4 with rate 5 gives 0, block 15 with
    // rate 0 gives the default 3, and block 0 gives 0.
    if (B < 1 || (R >= 1 && B < R)) return 0;
    return R >= 1 ? uint32_t(B / R) : 3u;
}

// Sets the decoder budget only when every value it divides by or caps with is positive; otherwise
// decoder_profile is left as it was.
void fill_budget(GraniteNarModel& m) {
    const GraniteNarHParams& hp = m.hparams;
    const uint32_t d = token_divisor(hp);
    if (d == 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.text_max_positions <= 0) return;
    DecoderProfile& b = m.decoder_profile;
    b.has_decoder = true;
    b.max_positions = hp.text_max_positions;
    b.prompt_tokens = 0;
    b.min_token_budget = 256;
    // Milliseconds per audio token: with hop 160, sample rate 16000, block 15 and divisor 3, this
    // is 160 × 2 × 5 × 1000 / 16000 = 100 ms.
    b.ms_per_frame = double(hp.hop_length) * 2.0 * (double(hp.prj_block_size) / d) * 1000.0 / hp.sample_rate;
    // The factor 2 counts one key and one value per KV head, head dimension and layer.
    b.kv_values_per_token = int64_t(hp.text_n_kv_heads) * hp.text_head_dim * hp.text_n_layers * 2;
}

} // namespace

// The fused batch-norm buffer and its context, made by fuse_batch_norms during load, are freed
// before the weight context, storage and plan.
GraniteNarModel::~GraniteNarModel() {
    safe_buffer_free(bn_buffer);
    if (bn_ctx) free_ggml_context(bn_ctx);
    load_common::release_model_parts(weight_ctx, storage, plan);
}

void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= uint64_t(1) << 3;
}

// Reads keys and hyperparameters, checks the tokenizer against them, derives limits, builds the
// front end, loads tensors and fuses batch norms, in that order. The unique_ptr frees the partial
// model on every early return, and only full success hands it to *out.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<GraniteNarModel>();
    GraniteNarModel& m = *model;
    m.arch = &arch;
    transcribe_status st = load_common::read_common_keys(loader, m, m.tok, k_default_variant, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_granite_nar_hparams(loader.ctx, m.hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    GraniteNarHParams& hp = m.hparams;
    // The hyperparameters take the tokenizer's bos and eos ids, so the eos checks below validate
    // the ids the run uses.
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (hp.eos_id < 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar: tokenizer has no eos_token_id");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t n_tokens = int32_t(m.tok.pieces.size());
    if (n_tokens != hp.text_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_tokens,
                hp.text_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The end token fills the slots the language model reads: it must be a row of the embeddings.
    if (hp.eos_id >= hp.text_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar: eos_token_id %d outside the %d-token vocabulary", hp.eos_id,
                hp.text_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The audio limit and the decoder budget derive from the hyperparameters alone, so both are
    // set before any tensor is read.
    m.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
    fill_budget(m);
    if ((st = build_frontend(loader, m)) != TRANSCRIBE_STATUS_OK) return st;
    st = load_common::load_tensors(loader, params, k_family, m, m.weight_ctx, m.plan, m.storage,
                                   [&](ggml_context* ctx) { return build_granite_nar_weights(ctx, hp, m.weights); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Folding runs on the last backend of the plan; its results are owned by bn_ctx and bn_buffer,
    // which the destructor releases.
    st = granite_conformer::fuse_batch_norms(m.weights.enc_blocks, m.plan.backends.back(), k_family, m.bn_ctx,
                                             m.bn_buffer);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The load time covers everything from the key reads to the fused norms.
    m.t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return load_common::new_flash_session<GraniteNarSession>(model, &arch, params, out);
}

} // namespace transcribe::granite_nar
