// Loading a moonshine model file: keys, tokenizer, tensor catalogue, back-ends and weights.
#include <memory>

#include "arch/arch.h"
#include "arch/moonshine/family_load.h"
#include "arch/moonshine/moonshine_model.h"
#include "api/loader.h"

namespace transcribe::moonshine {

// Releases the weight context, its storage and the back-end plan together.
MoonshineModel::~MoonshineModel() { release_model_parts(weight_ctx, storage, plan); }

MoonshineSession::~MoonshineSession() {
    kv.free();
    // The scheduler and scratch context go with the base session.
}

// Sets fixed capabilities whatever the file says: 16 kHz input, no timestamps, no translation, and
// the family's feature bit.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= uint64_t(1) << k_feature_bit;
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<MoonshineModel>();
    model->arch = &arch;
    // Family keys are read only if the common keys succeeded; on either failure the unique_ptr
    // frees the partial model.
    transcribe_status st = read_common_keys(loader, *model, model->tok, k_family, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_moonshine_hparams(loader.ctx, model->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int32_t positions = model->hparams.max_position_embeddings;
    // Each decoder position allows 250 ms of audio: 448 positions give 112000 ms; fewer than one
    // position gives 0.
    model->caps.max_audio_ms = positions < 1 ? 0 : int64_t(positions) * 250;

    // Weights are bound by the callback only after the hyper-parameters passed their checks, since
    // it sizes tensors from them.
    st = load_tensors(loader, params, k_family, *model, model->weight_ctx, model->plan, model->storage,
                      [&](ggml_context* ctx) { return build_moonshine_weights(ctx, model->hparams, model->weights); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moonshine
