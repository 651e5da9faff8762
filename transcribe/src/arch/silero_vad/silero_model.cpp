/*
 * Builds and tears down the voice-activity model and places its weights. The constructor ties the
 * model to this family's dispatch table, the destructor releases weight contexts, storage and
 * derived buffers through the shared loader, init_storage picks the back-ends before allocating
 * weight memory on them, and tensor_values reads a tensor back to the host.
 */
#include "arch/silero_vad/silero_model.h"

#include "arch/arch.h"
#include "ggml-backend.h"

namespace transcribe::silero_vad {

Model::Model() { arch = &silero_vad::arch; }

// Weights go before the back-ends that hold them.
Model::~Model() { load_common::release_model_weights(weights_ctx, storage, derived_ctx, derived_buffer, plan); }

transcribe_status init_storage(Model& model, const transcribe_model_load_params* params, const char* path,
                               const gguf_context* gguf) {
    // With no params, or AUTO and no device, the request becomes CPU; AUTO with an explicit device
    // is passed on unchanged.
    int32_t request = params ? params->backend : TRANSCRIBE_BACKEND_AUTO;
    ggml_backend_dev_t device = params ? params->device : nullptr;
    if (request == TRANSCRIBE_BACKEND_AUTO && device == nullptr) request = TRANSCRIBE_BACKEND_CPU;
    transcribe_status st = load_common::init_backends(request, device, k_family, model.plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model.backend = model.plan.primary;
    // Empty when the plan has no primary back-end.
    model.backend_name = model.plan.primary ? ggml_backend_name(model.plan.primary) : "";
    // A GGUF context lets weights come from the file; without one they are allocated for copying.
    if (gguf != nullptr)
        return load_common::allocate_weights(path, gguf, model.weights_ctx, model.plan, params, k_family,
                                             model.storage);
    return load_common::allocate_copied_weights(model.weights_ctx, model.plan, k_family, model.storage);
}

// Reads ggml_nelements floats, so t must be F32; bind_weights only accepts F32 tensors.
std::vector<float> tensor_values(const ggml_tensor* t) {
    std::vector<float> out(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

} // namespace transcribe::silero_vad
