// Loading a sortformer model file: keys, front end, tensors, back-ends, batch-norm fold.
#include <memory>

#include "api/family_load.h"
#include "api/loader.h"
#include "arch/sortformer/sortformer_model.h"
#include "debug/log.h"

namespace transcribe::sortformer {
namespace {

// The config is checked before the front end is constructed, so on failure `frontend` stays empty.
transcribe_status build_frontend(SortformerModel& m) {
    const MelConfig c = diarizer_mel_config(m.hparams);
    const transcribe_status st = validate_mel_config(c, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.frontend.emplace(c);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Sample rate, sizes, pre-emphasis and normalization come from the keys. The frequency range is
// fixed at 0 to 8000 Hz, which is half the 16 kHz rate that validate requires; padding, window and
// ceil frame counting are also fixed.
MelConfig diarizer_mel_config(const SortformerHParams& hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = static_cast<uint32_t>(hp.num_mels);
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = hp.normalize;
    c.ceil_frames = true;
    return c;
}

// Frees the weight context, storage, fold context, fold buffer and plan through the shared helper.
// Whatever has been set up is released, which includes a load that returned early.
SortformerModel::~SortformerModel() {
    load_common::release_model_weights(weight_ctx, storage, fold_ctx, fold_buffer, plan);
}

// The steps run in order: keys, encoder geometry, front end, tensors, then the batch-norm fold,
// which needs the loaded encoder blocks and the plan's last backend. Any early return drops the
// unique_ptr, and its destructor frees what exists; ownership passes to *out only on success.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<SortformerModel>();
    m->arch = &arch;
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m->backend_name.clear();
    transcribe_status st = read_sortformer_hparams(loader.ctx, m->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->enc_hparams = encoder_geometry(m->hparams);
    st = build_frontend(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = load_common::load_tensors(loader, params, k_family, *m, m->weight_ctx, m->plan, m->storage,
                                   [&](ggml_context* ctx) {
                                       // The prefix is empty because the tensors stand at the root
                                       // of this file. Encoder tensors load first, then
                                       // projection, Transformer and head, and the first failure
                                       // stops the chain.
                                       transcribe_status s = load_conformer_weights(
                                           ctx, m->enc_hparams, m->hparams.num_mels, m->enc_weights, "");
                                       if (s == TRANSCRIBE_STATUS_OK) s = build_sortformer_weights(ctx, m->hparams, m->weights, "");
                                       return s;
                                   });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The fold context and buffer are stored in the model, so the destructor releases them too.
    st = fuse_conformer_bn_core(m->enc_weights.blocks, m->hparams.enc_d_model, m->plan.backends.back(), m->fold_ctx,
                                m->fold_buffer);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->roles = TRANSCRIBE_ROLE_DIARIZE;
    m->features |= uint64_t(1) << 3;
    m->caps.sample_rate = m->hparams.sample_rate;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::sortformer
