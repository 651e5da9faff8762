// Loading a moonshine model file: keys, tokenizer, tensor catalogue, back-ends and weights.
#include <memory>

#include "arch.h"
#include "arch/moonshine/moonshine_model.h"
#include "backend_teardown.h"
#include "gguf.h"
#include "gguf_kv.h"
#include "loader.h"
#include "log.h"

namespace transcribe::moonshine {
namespace {

// The loader's GGUF context has keys only; this one also describes the tensors.
struct GgufHandle {
    gguf_context* ctx = nullptr;
    ~GgufHandle() {
        if (ctx) gguf_free(ctx);
    }
};

} // namespace

MoonshineModel::~MoonshineModel() {
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    release_backend_plan(plan);
}

MoonshineSession::~MoonshineSession() {
    kv.free();
    // The scheduler and scratch context go with the base session.
}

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
    model->variant = loader.variant.empty() ? k_family : loader.variant;
    model->backend_name.clear();
    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;

    transcribe_status st = read_capability_kv(loader.ctx, model->caps);
    if (st == TRANSCRIBE_STATUS_OK) st = read_languages_kv(loader.ctx, *model);
    if (st == TRANSCRIBE_STATUS_OK) st = model->tok.load(loader.ctx);
    if (st == TRANSCRIBE_STATUS_OK) st = read_moonshine_hparams(loader.ctx, model->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int32_t positions = model->hparams.max_position_embeddings;
    model->caps.max_audio_ms = positions < 1 ? 0 : int64_t(positions) * 250;

    GgufHandle file;
    gguf_init_params gp{true, &model->weight_ctx};
    file.ctx = gguf_init_from_file(loader.path.c_str(), gp);
    if (file.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to reopen \"%s\" for its tensors", k_family,
                loader.path.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    st = build_moonshine_weights(model->weight_ctx, model->hparams, model->weights);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = load_common::init_backends(params ? params->backend : 0, params ? params->device : nullptr, k_family,
                                    model->plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->backend = model->plan.primary;
    if (model->plan.primary) model->backend_name = ggml_backend_name(model->plan.primary);
    st = load_common::load_weights(loader.path.c_str(), file.ctx, model->weight_ctx, model->plan, params, k_family,
                                   model->storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moonshine
