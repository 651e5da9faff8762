// Loading a medasr file: keys, tokenizer, tensors, folded batch norms and the front end.
#include <memory>

#include "api/family_load.h"
#include "api/loader.h"
#include "arch/arch.h"
#include "arch/medasr/medasr_model.h"
#include "debug/log.h"

namespace transcribe::medasr {
namespace {

// The front end takes its filter bank (stored bin-major, mel fastest) and window from the file.
transcribe_status build_frontend(MedAsrModel& m) {
    // Reads the window and filter bank out of the weight tensors, so it must run after
    // load_tensors. Both host buffers match the shapes that build_medasr_weights required of those
    // tensors.
    const MedAsrHParams& hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = static_cast<uint32_t>(hp.num_mels);
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    // Pre-emphasis, padding, window name and normalization are fixed here rather than taken from
    // the window, pad_mode and normalize keys.
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_clamp_min = hp.log_clamp_min;
    c.window_values.resize(static_cast<size_t>(hp.win_length));
    ggml_backend_tensor_get(m.weights.window, c.window_values.data(), 0, c.window_values.size() * sizeof(float));
    const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1), mels = static_cast<size_t>(hp.num_mels);
    std::vector<float> stored(bins * mels);
    ggml_backend_tensor_get(m.weights.mel_filterbank, stored.data(), 0, stored.size() * sizeof(float));
    c.filterbank.resize(stored.size());
    // Transposes to mel-major with bins fastest. With 257 bins and 80 mels, stored[1·80 + 2] (bin
    // 1, mel 2) lands at filterbank[2·257 + 1].
    for (size_t k = 0; k < bins; ++k)
        for (size_t j = 0; j < mels; ++j) c.filterbank[j * bins + k] = stored[k * mels + j];
    // If the config is rejected, frontend stays empty and the load fails.
    if (transcribe_status st = validate_mel_config(c, k_family); st != TRANSCRIBE_STATUS_OK) return st;
    m.frontend.emplace(c);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

MedAsrModel::~MedAsrModel() { load_common::release_model_parts(weight_ctx, storage, plan); }

// Passed to read_common_keys as a callback. It fixes this family's capabilities at 16000 Hz with
// token timestamps and no language detection, translation or streaming, and it sets bit
// k_feature_bit in features.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = false;
    model.caps.translate = false;
    model.caps.streaming = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model.features |= uint64_t(1) << k_feature_bit;
}

// Steps run in order: common keys and tokenizer, medasr keys, max_audio_ms, tensors, batch-norm
// folding, then the front end. Any failure returns early, and the unique_ptr destroys the partial
// model through ~MedAsrModel. Ownership passes to *out only on success.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<MedAsrModel>();
    model->arch = &arch;
    transcribe_status st =
        load_common::read_common_keys(loader, *model, model->tok, k_family, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_medasr_hparams(loader.ctx, model->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->caps.max_audio_ms = medasr_max_audio_ms(model->hparams);

    std::vector<RawBnTensors> raw_bn;
    // The callback binds the weights and fills raw_bn, which lives only for this call and is
    // consumed by fuse_batch_norm.
    st = load_common::load_tensors(loader, params, k_family, *model, model->weight_ctx, model->plan, model->storage,
                                   [&](ggml_context* ctx) {
                                       return build_medasr_weights(ctx, model->hparams, model->weights, raw_bn);
                                   });
    // Folding and the front end both read tensor contents, so they follow load_tensors.
    if (st == TRANSCRIBE_STATUS_OK) st = fuse_batch_norm(model->hparams, raw_bn, model->weights);
    if (st == TRANSCRIBE_STATUS_OK) st = build_frontend(*model);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // Creates a MedAsrSession tied to this family's arch table.
    return load_common::new_session<MedAsrSession>(model, &arch, params, out);
}

} // namespace transcribe::medasr
