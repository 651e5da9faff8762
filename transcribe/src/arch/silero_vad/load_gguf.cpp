/*
 * Loads the voice-activity model from a GGUF file. Hyperparameters come from the loader's key-only
 * context; the file is then reopened to obtain tensor descriptors in weights_ctx. The named
 * weights are bound, storage is set up, tensor data are streamed in, non-finite weights are
 * rejected and the derived weights are built. Only after all of that is the model published.
 * GgufHandle frees the reopened context on every return path, and the unique_ptr frees the partial
 * model on failure.
 */
#include <memory>

#include "arch/silero_vad/silero_model.h"
#include "ggml.h"
#include "gguf.h"
#include "api/loader.h"
#include "debug/log.h"
#include "weights/model_file.h"

namespace transcribe::silero_vad {
namespace {

constexpr const char* k_default_variant = "silero-vad-v6.2";

// The GGUF reader of the loader has keys only; this second one gives the tensor descriptors.
struct GgufHandle {
    gguf_context* ctx = nullptr;
    // Frees the reopened GGUF context when the load returns, whether it succeeded or not.
    ~GgufHandle() {
        if (ctx) gguf_free(ctx);
    }
};

} // namespace

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    // An empty variant from the loader falls back to the default name.
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    transcribe_status st = read_hparams(loader.ctx, model->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    GgufHandle file;
    file.ctx = open_gguf_file(loader.path.c_str(), true, &model->weights_ctx);
    if (file.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to reopen \"%s\" for tensor data", k_family,
                loader.path.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    st = bind_weights(model->weights_ctx, model->hparams, model->weights);
    if (st == TRANSCRIBE_STATUS_OK) st = init_storage(*model, params, loader.path.c_str(), file.ctx);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::stream_tensor_data(loader.path.c_str(), file.ctx, model->weights_ctx, k_family,
                                             &model->storage);
    // Runs after streaming so that the values checked are the ones actually loaded.
    if (st == TRANSCRIBE_STATUS_OK) st = check_weights_finite(model->weights);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Must come last, since it reads the streamed weights to derive the STFT, conv, bias and
    // recurrent forms.
    st = build_derived_weights(*model);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: derived weight allocation failed", k_family);
        return st;
    }
    model->roles = k_role_vad;
    model->features |= uint64_t(1) << k_feature_bit;
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::silero_vad
