// Loading a granite_speech5_ctc file: keys, tokenizer, front end, tensors, folded batch norms.
#include <memory>

#include "api/family_load.h"
#include "api/loader.h"
#include "arch/arch.h"
#include "arch/granite5_ctc/granite5_model.h"
#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "debug/log.h"

namespace transcribe::granite5_ctc {
namespace {

// Loads a granite_speech5_ctc model. load runs, in order, the common keys with the family's fixed
// capabilities, the family hyperparameters, the mel front end, the tensors and the folding of the
// conformer batch norms, stopping at the first failure. When a step fails, the unique_ptr deletes
// the partial model through its destructor. build_frontend fills a MelConfig from the
// hyperparameters, fixes the settings the file does not carry, and reads the filterbank and window
// tensors at their expected sizes before validating the config.
transcribe_status build_frontend(const Loader& loader, Granite5CtcModel& m) {
    const Granite5CtcHParams& hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = static_cast<uint32_t>(hp.num_mels);
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // The band runs up to Nyquist, so 16000 Hz audio gives an f_max of 8000 Hz; pre-emphasis,
    // f_min and the log clamp are fixed here rather than read from the file.
    c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.log_clamp_min = 0.0f;
    c.global_log_mel_max = 1.5f;
    // Example: an n_fft of 512 gives 257 bins, so the filterbank must hold 257 * num_mels floats;
    // a non-positive n_fft yields 0 rather than a negative size.
    const size_t bins = size_t(hp.n_fft > 0 ? hp.n_fft / 2 + 1 : 0);
    const std::pair<const char*, std::pair<size_t, std::vector<float>*>> tables[] = {
        {"frontend.mel_filterbank", {bins * size_t(hp.num_mels), &c.filterbank}},
        {"frontend.window", {size_t(hp.win_length), &c.window_values}}};
    for (const auto& [name, want] : tables) {
        const int rc = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), name, want.first, k_family,
                                                            *want.second);
        // Only code 1, a missing tensor, is logged here, but every nonzero code fails the load.
        if (rc == 1) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite5_ctc: missing tensor \"%s\"", name);
        if (rc != 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (transcribe_status st = validate_mel_config(c, k_family); st != TRANSCRIBE_STATUS_OK) return st;
    // The front end is emplaced only after validation, so a model with a frontend has one whose
    // config passed validate_mel_config.
    m.frontend.emplace(c);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// The weight context and storage go first, then the batch-norm buffer and context, and the backend
// plan last.
Granite5CtcModel::~Granite5CtcModel() {
    if (weight_ctx) free_ggml_context(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    safe_buffer_free(bn_buffer);
    if (bn_ctx) free_ggml_context(bn_ctx);
    release_backend_plan(plan);
}

void apply_family_invariants(transcribe_model& model) {
    // Passed to read_common_keys as a callback; none of these values depends on the file's keys.
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.max_audio_ms = 0;
    model.features |= uint64_t(1) << 3;
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Granite5CtcModel>();
    model->arch = &arch;
    transcribe_status st =
        load_common::read_common_keys(loader, *model, model->tok, k_default_variant, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_granite5_ctc_hparams(loader.ctx, model->hparams);
    if (st == TRANSCRIBE_STATUS_OK) st = build_frontend(loader, *model);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::load_tensors(loader, params, k_family, *model, model->weight_ctx, model->plan, model->storage,
                                       [&](ggml_context* ctx) {
                                           return build_granite5_ctc_weights(ctx, model->hparams, model->weights);
                                       });
    if (st == TRANSCRIBE_STATUS_OK)
        st = granite_conformer::fuse_batch_norms(model->weights.blocks, model->plan.backends.back(), k_family,
                                                 model->bn_ctx, model->bn_buffer);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The load time is recorded only when every step has succeeded.
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return load_common::new_session<Granite5CtcSession>(model, &arch, params, out);
}

} // namespace transcribe::granite5_ctc
